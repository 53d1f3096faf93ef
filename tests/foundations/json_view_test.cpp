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
    try {
        JsonView::check("{\n\"a\": [1,\n 2,]}", 16);
        ADD_FAILURE();
    } catch (const JsonSyntaxError& e) {
        EXPECT_STREQ(e.what(), "JSON line 3: expected value");
    }
    EXPECT_NO_THROW(JsonView::check("[[1]]", 2));
}

}  // namespace
}  // namespace trlab
