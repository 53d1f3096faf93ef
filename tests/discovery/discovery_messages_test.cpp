/*
 * Checks both directions of the discovery messages: line feed escaping, the nesting limit and
 * number parsing for what comes in, quoting and layout for what goes out. Requests pass through
 * JsonView::check and then parseDiscoveryRequest. Answers are built from server and device records
 * and compared either as exact text or after Boost's JSON reader has read them back, so a mistake
 * in the writer cannot be hidden by the same mistake in the project's own reader.
 */
#include "discovery/discovery_messages.h"

#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

namespace trlab {
namespace {

// Requests are read as the handler reads them.
DiscoveryRequest parseRequest(const std::string& text) {
    return parseDiscoveryRequest(JsonView::check(text, discoveryMaxNestingDepth));
}

// Answers are read back with an independent JSON reader.
boost::property_tree::ptree readJson(const std::string& text) {
    boost::property_tree::ptree tree;
    std::istringstream stream(text);
    boost::property_tree::read_json(stream, tree);
    return tree;
}

// JSON allows a raw line feed between members but not inside a string, so only those between two
// quotes become a backslash and an n.
TEST(DiscoveryMessagesTest, EscapeNewlinesOnlyInsideQuotedSpans) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"{\n\"a\": \"x\ny\"\n}", "{\n\"a\": \"x\\ny\"\n}"},
        {"\"one\n\" \n \"two\n\"", "\"one\\n\" \n \"two\\n\""},
        // A backslash does not protect a quote: the escaped quote ends the span.
        {"\"a\\\"\n\"", "\"a\\\"\n\""},
        // A quote without a partner ends nothing.
        {"\"open\n", "\"open\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escapeNewlinesInStrings(c.in), c.out) << c.in;
    }
}

TEST(DiscoveryMessagesTest, NestingDepthCountsOnlyOutsideStrings) {
    // The limit itself is allowed: the object and its array make 2 levels here, while the next
    // line has 3.
    EXPECT_FALSE(exceedsNestingDepth(R"({"devices": ["a", "b"]})", 2));
    EXPECT_TRUE(exceedsNestingDepth(R"({"a": [[1]]})", 2));
    // An escaped quote does not end the string here, unlike in escapeNewlinesInStrings. If it did,
    // the three brackets after it would count and go over the limit of 1.
    EXPECT_FALSE(exceedsNestingDepth(R"({"a": "[[[[[\"[[["})", 1));
    EXPECT_TRUE(exceedsNestingDepth(std::string(5000, '['), discoveryMaxNestingDepth));
}

TEST(DiscoveryMessagesTest, ParsesUnsignedDecimalStrictly) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t value;
    };
    // 4294967295 is the largest 32-bit value; one more is refused and not wrapped around. A sign,
    // a point or a leading space is refused too, even where the number would fit.
    const Case cases[] = {
        {"3", true, 3},           {"0", true, 0},   {"4294967295", true, 4294967295u},
        {"4294967296", false, 0}, {"-1", false, 0}, {"3.0", false, 0},
        {"x", false, 0},          {"", false, 0},   {" 3", false, 0},
        {"+3", false, 0}};
    for (const Case& c : cases) {
        std::uint32_t value = 0;
        EXPECT_EQ(parseUnsigned32(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(DiscoveryMessagesTest, ReadsRequestMembersWithDefaults) {
    const auto full = parseRequest(
        R"({"request": "qx-discovery-request", "version": "3", "id": "abc",
            "minDiscoveryVersion": 2, "devices": ["DEV1", "dev2"], "servers": ["s"],
            "other": {"x": 1}})");
    EXPECT_EQ(full.request, "qx-discovery-request");
    EXPECT_EQ(full.version, 3u);
    EXPECT_EQ(full.id, "abc");
    EXPECT_EQ(full.minDiscoveryVersion, 2u);
    EXPECT_EQ(full.devices, (std::vector<std::string>{"DEV1", "dev2"}));
    EXPECT_EQ(full.servers, (std::vector<std::string>{"s"}));

    // A list member of the wrong shape gives an empty list and not an error, and a missing version
    // reads as 0.
    const auto bare = parseRequest(R"({"devices": "DEV1", "servers": {"a": 1}})");
    EXPECT_EQ(bare.version, 0u);
    EXPECT_EQ(bare.id, "");
    EXPECT_TRUE(bare.devices.empty());
    EXPECT_TRUE(bare.servers.empty());
}

TEST(DiscoveryMessagesTest, InvalidVersionThrowsWithTheValue) {
    // The text decides, not the numeric value: 3.0 equals 3 but has a point. An array is refused
    // as well, although a missing version is not.
    for (const char* json : {R"({"version": 3.0})", R"({"version": "x"})",
                             R"({"minDiscoveryVersion": -1})", R"({"version": [3]})"}) {
        EXPECT_THROW(parseRequest(json), DiscoveryVersionError) << json;
    }
    try {
        parseRequest(R"({"version": "x"})");
    } catch (const DiscoveryVersionError& e) {
        EXPECT_EQ(e.value(), "x");
    }
}

TEST(DiscoveryMessagesTest, QuoteTextEscapesEverythingThatCouldLeaveTheString) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The text with a NUL needs its length given, since a plain literal would end there. Each byte
    // that is not part of valid UTF-8 becomes one replacement character, so the three-byte
    // surrogate gives three. One literal is split before its b because the hex escape would
    // otherwise take in that letter.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\nb", "\"a\\nb\""},
        {"\", \"injected\": \"x", "\"\\\", \\\"injected\\\": \\\"x\""},
        {"back\\slash", "\"back\\\\slash\""},
        {std::string("\r\t\b\f\x01\x1f", 6), "\"\\r\\t\\b\\f\\u0001\\u001f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        // Stray continuation, overlong form, surrogate, cut-off sequence.
        {"a\x80"
         "b",
         "\"a\\ufffdb\""},
        {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
        {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"x\xE2\x82", "\"x\\ufffd\\ufffd\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quoteText(c.in), c.out);
    }
}

TEST(DiscoveryMessagesTest, HostileTextsRoundTripThroughTheAnswer) {
    DiscoveryDevice device{
        "DEV1", "KT5LI", "", {"USB"}, "USB", true, "USB", "In use", "opt\"}]\\\nNEXT\x02"};
    DiscoveryAnswer answer;
    // Tries to close its own string and add a second request member.
    answer.id = "id\", \"request\": \"evil";
    answer.servers.push_back(DiscoveryServer{"dataserver", {"127.0.0.1"}, 8005, 1, {device}});
    const auto tree = readJson(writeDiscoveryAnswer(answer));
    EXPECT_EQ(tree.get<std::string>("request"), "qx-discovery-answer");
    // This comparison would show a leak: an id that ended its string early would read back as just
    // "id".
    EXPECT_EQ(tree.get<std::string>("id"), answer.id);
    // Boost keeps array elements as children with empty keys, so the second of the first child is
    // the server object.
    const auto& server = tree.get_child("servers").front().second;
    EXPECT_EQ(server.get_child("devices").front().second.get<std::string>("options"),
              device.options);
}

TEST(DiscoveryMessagesTest, WritesTheAnswerLayoutExactly) {
    DiscoveryAnswer answer;
    answer.id = "42";
    DiscoveryDevice device{"DEV1234", "KT5LI",         "", {"USB"}, "USB", true,
                           "USB",     "In use by USB", ""};
    answer.servers.push_back(
        DiscoveryServer{"dataserver", {"192.168.1.10", "10.0.0.5"}, 8005, 1, {device}});
    // version is written as quoted text, while port, apiVersion and available are bare numbers.
    // The devices sit inside the server entry; the outer devices list is empty and still takes a
    // blank line.
    EXPECT_EQ(writeDiscoveryAnswer(answer),
              "{\n"
              "\"request\": \"qx-discovery-answer\",\n"
              "\"version\": \"3\",\n"
              "\"id\": \"42\",\n"
              "\"devices\": [\n"
              "\n"
              " ],\n"
              "\"servers\": [ {\n"
              " \"type\": \"dataserver\",\n"
              " \"addresses\": [ \"192.168.1.10\", \"10.0.0.5\" ],\n"
              " \"port\": 8005,\n"
              " \"apiVersion\": 1,\n"
              " \"devices\": [\n"
              "  {\n"
              "   \"serial\": \"DEV1234\",\n"
              "   \"type\": \"KT5LI\",\n"
              "   \"address\": \"\",\n"
              "   \"interfaces\": [ \"USB\" ],\n"
              "   \"connected\": \"USB\",\n"
              "   \"available\": 1,\n"
              "   \"owner\": \"USB\",\n"
              "   \"status\": \"In use by USB\",\n"
              "   \"options\": \"\"\n"
              "  }\n"
              " ]\n"
              "\n"
              "}\n"
              " ]\n"
              "}");
}

TEST(DiscoveryMessagesTest, ServerWithoutApiVersionOrDevices) {
    // An apiVersion of 0 leaves that member out, while empty addresses and devices are still
    // written as empty lists.
    const DiscoveryServer server{"dataserver", {}, 8005, 0, {}};
    EXPECT_EQ(writeDiscoveryServer(server),
              "{\n"
              " \"type\": \"dataserver\",\n"
              " \"addresses\": [  ],\n"
              " \"port\": 8005,\n"
              " \"devices\": [\n"
              "\n"
              " ]\n"
              "\n"
              "}");
    DiscoveryDevice a{"A", "KT5", "", {}, "", false, "", "", "x\ny"};
    DiscoveryDevice b = a;
    b.serial = "B";
    const auto text = writeDiscoveryServer(DiscoveryServer{"dataserver", {}, 1, 0, {a, b}});
    // The comma between two devices directly follows the closing brace of the first.
    EXPECT_NE(text.find("  },\n  {\n   \"serial\": \"B\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"options\": \"x\\ny\""), std::string::npos);
    EXPECT_NE(text.find("\"available\": 0"), std::string::npos);
}

}  // namespace
}  // namespace trlab
