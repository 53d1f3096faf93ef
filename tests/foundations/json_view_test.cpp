// The in-place JSON view: the grammar it accepts and refuses (that of the property-tree
// reader it replaced), and what a walk sees of names, scalars and containers.
#include "foundations/json_view.h"

#include <gtest/gtest.h>

#include <string>

namespace trlab {
namespace {

// A walk of the whole value as text: (scalar|<name>child<name>child...).
std::string dump(const JsonView& v) {
    std::string s = "(" + v.data() + "|";
    v.forEach([&](const std::string& name, const JsonView& child) {
        s += "<" + name + ">" + dump(child);
    });
    return s + ")";
}

TEST(JsonView, WalksNamesScalarsAndContainersInDocumentOrder) {
    const JsonView root = JsonView::check(
        "\xef\xbb\xbf {\"a\": [1, -0.5e+3, \"x\\u00e9\\ud83d\\ude00\\n\\\"\", true, null],"
        " \"a\": {}, \"\\u0062\": []}\n",
        16);
    EXPECT_EQ(dump(root),
              "(|<a>(|<>(1|)<>(-0.5e+3|)<>(x\xc3\xa9\xf0\x9f\x98\x80\n\"|)<>(true|)<>(null|))"
              "<a>(|)<b>(|))");
    EXPECT_EQ(root.size(), 3u);
    EXPECT_FALSE(root.empty());
    for (const char* text : {"{ }", "[\n]", "\"\"", "0"}) {
        EXPECT_TRUE(JsonView::check(text, 16).empty()) << text;
    }
    EXPECT_FALSE(JsonView::check("[[]]", 16).empty());
    int numbers = 0;
    root.forEach([&](const std::string&, const JsonView& member) {
        member.forEach([&](const std::string&, const JsonView& v) { numbers += v.isNumber(); });
    });
    EXPECT_EQ(numbers, 2);
    EXPECT_EQ(JsonView::check(" \"7\" ", 16).data(), "7");
    EXPECT_FALSE(JsonView::check("\"7\"", 16).isNumber());
}

TEST(JsonView, RefusesWhatIsNotStrictJson) {
    const char* const refused[] = {
        "",           "{",          "[1,]",        "{\"a\" 1}",  "{a: 1}",     "01",
        "1.",         "1e",         "-",           "+1",         "tru",        "nul",
        "NaN",        "[1] x",      "\"\\x\"",     "\"\\u12\"",  "\"\\udc00\"", "\"\\ud800\"",
        "\"\\ud800\\u0041\"", "\"a\nb\"", "\"\xff\"", "\"\xc3\"", "\"\x80\"", "[[[1]]]",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_THROW(JsonView::check(text, 2), JsonSyntaxError);
    }
    EXPECT_NO_THROW(JsonView::check("[[1]]", 2));
}

// The line and the reason, as the property-tree reader reported them: its lines start after
// a byte-order mark (three bytes skipped whatever they are), and a control byte inside a
// string stands on the line it would end.
TEST(JsonView, NamesTheLineAndReasonOfAFault) {
    struct Case {
        const char* text;
        int line;
        const char* reason;
    };
    const Case cases[] = {
        {"{\n\"a\": [1,\n 2,]}", 3, "expected value"},
        {"\xef\n\n{\n]", 2, "expected key string"},
        {"[\"a\nb\"]", 1, "invalid code sequence"},
        {"\n[\"a\\", 2, "invalid escape sequence"},
        {"\n\n\"\\u12", 3, "invalid escape sequence"},
        {"[1]\n\nx", 3, "garbage after data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            JsonView::check(c.text, 16);
            ADD_FAILURE();
        } catch (const JsonSyntaxError& e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(e.reason(), c.reason);
            EXPECT_EQ(e.what(), "JSON line " + std::to_string(c.line) + ": " + c.reason);
        }
    }
}

TEST(JsonView, FindsTheFirstChildOfAName) {
    const JsonView root =
        JsonView::check(R"({"a": 1, "\u0062": {"c": 2}, "a": 3, "": [4, 5]})", 16);
    ASSERT_TRUE(root.find("a"));
    EXPECT_EQ(root.find("a")->data(), "1");
    ASSERT_TRUE(root.find("b"));
    EXPECT_EQ(root.find("b")->find("c")->data(), "2");
    EXPECT_FALSE(root.find("c"));
    EXPECT_FALSE(root.find("A"));
    EXPECT_EQ(root.find("")->find("")->data(), "4");
    EXPECT_FALSE(root.find("a")->find(""));
}

}  // namespace
}  // namespace trlab
