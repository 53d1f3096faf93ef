#include "discovery/discovery_request_handler.h"

#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

namespace trlab {
namespace {

class DiscoveryRequestHandlerTest : public ::testing::Test {
  protected:
    DiscoveryRequestHandlerTest() {
        table.addDevice("DEV1234", "KT5LI", "USB", true, "USB", "In use by USB", "MF\nIA");
        table.setDeviceConnected("DEV1234", "USB");
    }

    std::optional<DiscoveryReply> handle(const std::string& datagram) {
        return answerDiscoveryDatagram(datagram, table);
    }

    static boost::property_tree::ptree readJson(const std::string& text) {
        boost::property_tree::ptree tree;
        std::istringstream stream(text);
        boost::property_tree::read_json(stream, tree);
        return tree;
    }

    DiscoveryDeviceTable table{DiscoveryServer{"dataserver", {"127.0.0.1"}, 8005, 1, {}}};
};

TEST_F(DiscoveryRequestHandlerTest, DecidesWhetherToAnswer) {
    struct Case {
        const char* datagram;
        bool answered;
        bool filtered;
    };
    const Case cases[] = {
        {R"({"request": "qx-discovery-request", "version": 3, "id": "1"})", true, false},
        {R"({"request": "qx-discovery-request", "version": 3})", false, false},
        {R"({"request": "qx-discovery-request", "version": 3, "id": ""})", false, false},
        {R"({"request": "qx-discovery-request", "id": "1"})", true, false},  // outdated
        {R"({"request": "qx-discovery-request", "version": 4, "id": "1"})", false, false},
        {R"({"request": "qx-discovery-request", "version": "3", "id": "1"})", true, false},
        {R"({"request": "qx-discovery-request", "version": 3.0, "id": "1"})", false, false},
        {R"({"request": "qx-discovery-request", "version": "x", "id": "1"})", false, false},
        {R"({"request": "qx-discovery-request", "version": -3, "id": "1"})", false, false},
        {R"({"request": "qx-discovery-request", "version": 3, "id": "1",
            "minDiscoveryVersion": "y"})",
         false, false},
        {R"({"request": "QX-DISCOVERY-REQUEST", "version": 3, "id": "1"})", false, false},
        {R"({"request": "qx-discovery-answer", "version": 3, "id": "1"})", false, false},
        {R"({"version": 3, "id": "1"})", false, false},
        {R"({"request": {"a": 1}, "version": 3, "id": "1"})", false, false},
        {R"(["qx-discovery-request", 3, "1"])", false, false},
        {R"("qx-discovery-request")", false, false},
        {R"(42)", false, false},
        {"", false, false},
        {"{", false, false},
        {"{\"request\": \"qx-discovery-request\", \"id\": \"1\"} trailing", false, false},
        // Device filter: "*" first or an empty list turns it off.
        {R"({"request": "qx-discovery-request", "version": 3, "id": "1", "devices": ["*"]})", true,
         false},
        {R"({"request": "qx-discovery-request", "version": 3, "id": "1", "devices": []})", true,
         false},
        {R"({"request": "qx-discovery-request", "version": 3, "id": "1",
            "devices": ["DEV1234"]})",
         true, true},
        {R"({"request": "qx-discovery-request", "version": 3, "id": "1",
            "devices": ["dev1234"]})",
         false, false},
        {R"({"request": "qx-discovery-request", "version": 3, "id": "1",
            "devices": ["X", "*"]})",
         false, false},
        {R"({"request": "qx-discovery-request", "version": 3, "id": "1",
            "devices": "DEV1234"})",
         true, false},
        // The device filter alone does not make an answer without an id.
        {R"({"request": "qx-discovery-request", "version": 3, "devices": ["DEV1234"]})", false,
         false},
    };
    for (const Case& c : cases) {
        const auto reply = handle(c.datagram);
        EXPECT_EQ(reply.has_value(), c.answered) << c.datagram;
        if (reply) {
            EXPECT_EQ(reply->filtered, c.filtered) << c.datagram;
        }
    }
}

TEST_F(DiscoveryRequestHandlerTest, AnswerDescribesServerAndEveryDevice) {
    table.addDevice("DEV99", "KT5IS", "USB", true, "USB", "In use by USB", "");
    const auto reply = handle(
        R"({"request": "qx-discovery-request", "version": 3, "id": "abc", "devices": ["DEV99"]})");
    ASSERT_TRUE(reply);
    const auto tree = readJson(reply->text);
    EXPECT_EQ(tree.get<std::string>("request"), "qx-discovery-answer");
    EXPECT_EQ(tree.get<std::string>("version"), "3");
    EXPECT_EQ(tree.get<std::string>("id"), "abc");
    EXPECT_TRUE(tree.get_child("devices").empty());
    const auto& server = tree.get_child("servers").front().second;
    EXPECT_EQ(server.get<std::string>("type"), "dataserver");
    EXPECT_EQ(server.get<int>("port"), 8005);
    EXPECT_EQ(server.get<int>("apiVersion"), 1);
    std::vector<std::string> serials;
    for (const auto& [key, device] : server.get_child("devices")) {
        serials.push_back(device.get<std::string>("serial"));
    }
    EXPECT_EQ(serials, (std::vector<std::string>{"DEV1234", "DEV99"}));
    EXPECT_EQ(server.get_child("devices").front().second.get<std::string>("options"), "MF\nIA");
}

TEST_F(DiscoveryRequestHandlerTest, LineFeedsInsideStringsAndBetweenMembersAreAccepted) {
    const auto reply = handle(
        "{\n  \"request\": \"qx-discovery-request\",\n  \"version\": 3,\n"
        "  \"id\": \"two\nlines\"\n}\n");
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->text.find("\"id\": \"two\\nlines\""), std::string::npos);
}

TEST_F(DiscoveryRequestHandlerTest, HostileIdCannotInjectMembers) {
    const auto reply = handle(R"({"request": "qx-discovery-request", "version": 3,)"
                              R"( "id": "x\", \"servers\": [], \"y\": \"\\\u0001"})");
    ASSERT_TRUE(reply);
    const auto tree = readJson(reply->text);
    EXPECT_EQ(tree.get<std::string>("id"), "x\", \"servers\": [], \"y\": \"\\\x01");
    EXPECT_EQ(tree.get_child("servers").size(), 1u);
}

TEST_F(DiscoveryRequestHandlerTest, DeepNestingIsRefusedWithoutRecursion) {
    std::string deep = R"({"request": "qx-discovery-request", "version": 3, "id": "1", "x": )";
    deep += std::string(2000, '[') + std::string(2000, ']') + "}";
    EXPECT_FALSE(handle(deep));
    std::string shallow = R"({"request": "qx-discovery-request", "version": 3, "id": "1", "x": )";
    shallow += std::string(10, '[') + std::string(10, ']') + "}";
    EXPECT_TRUE(handle(shallow));
}

// Requests as a careless or hostile sender writes them. Each is answered exactly as the
// well-formed request with the id shown would be, or not at all (id nullptr).
TEST_F(DiscoveryRequestHandlerTest, OddRequestsAreReadByTheirMembersTexts) {
    using namespace std::string_literals;
    const std::string head = R"({"request": "qx-discovery-request", "version": 3, )";
    struct Case {
        std::string datagram;
        const char* id;  // the id answered, nullptr: no answer
        bool filtered = false;
    };
    const Case cases[] = {
        // Members nobody asked for, of any type, are passed over.
        {head + R"("x": {"y": [1, {"z": null}]}, "id": "1", "w": -1.5e-300})", "1"},
        // Every scalar counts as its text: numbers, true and null as written.
        {head + R"("id": 42})", "42"},
        {head + R"("id": -0.5E+7})", "-0.5E+7"},
        {head + R"("id": true})", "true"},
        {head + R"("id": null})", "null"},
        {R"({"request": "qx-discovery-request", "version": "0003", "id": "v"})", "v"},
        // A container has no text: no id.
        {head + R"("id": {"a": "1"}})", nullptr},
        {head + R"("id": ["1"]})", nullptr},
        // A member named twice: the first counts.
        {head + R"("id": "first", "id": "second"})", "first"},
        {R"({"request": "qx-discovery-request", "request": "other", "id": "1"})", "1"},
        {R"({"request": "other", "request": "qx-discovery-request", "id": "1"})", nullptr},
        // Names are compared after their escapes are decoded, and exactly.
        {head + R"("id": "esc"})", "esc"},
        {head + R"("ID": "1"})", nullptr},
        // Versions too large for 32 bits, or not whole, are refused.
        {R"({"request": "qx-discovery-request", "version": 4294967296, "id": "1"})", nullptr},
        {R"({"request": "qx-discovery-request", "version": 99999999999999999999999, "id": "1"})",
         nullptr},
        {R"({"request": "qx-discovery-request", "version": 3e0, "id": "1"})", nullptr},
        {R"({"request": "qx-discovery-request", "minDiscoveryVersion": 1e999, "id": "1"})",
         nullptr},
        {R"({"request": "qx-discovery-request", "minDiscoveryVersion": 4294967295, "id": "1"})",
         "1"},
        // The device list: an object whose names are all empty reads as a list, anything with
        // a name or a nested list matches nothing.
        {head + R"("id": "1", "devices": {"": "DEV1234"}})", "1", true},
        {head + R"("id": "1", "devices": {"a": "DEV1234"}})", "1"},
        {head + R"("id": "1", "devices": [["DEV1234"]]})", nullptr},
        {head + R"("id": "1", "devices": [null, "DEV1234"]})", "1", true},
        // Bytes: a byte-order mark is skipped; text the reader takes as UTF-8 comes back in
        // the answer as UTF-8; NUL and other control bytes inside a string, or trailing the
        // request, refuse it.
        {"\xef\xbb\xbf" + head + R"("id": "bom"})", "bom"},
        {head + "\"id\": \"\xc0\x80\"}", "\xc0\x80"},
        {head + "\"id\": \"\xff\"}", nullptr},
        {head + "\"id\": \"a\0b\"}"s, nullptr},
        {head + "\"id\": \"1\"}\0"s, nullptr},
        {head + "\"id\": \"1\"}\n\r\t ", "1"},
        // Sixteen levels of nesting are read, seventeen are not, and a byte-order mark cannot
        // hide the seventeenth from the count (the first three bytes are skipped whatever
        // they are).
        {head + R"("id": "1", "x": )" + std::string(15, '[') + std::string(15, ']') + "}", "1"},
        {head + R"("id": "1", "x": )" + std::string(16, '[') + std::string(16, ']') + "}",
         nullptr},
        {"\xef\"a" + head + R"("x": )" + std::string(16, '[') + std::string(16, ']') +
             R"(, "id": "1"})",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.datagram);
        const auto reply = handle(c.datagram);
        ASSERT_EQ(reply.has_value(), c.id != nullptr);
        if (reply) {
            EXPECT_EQ(reply->text, table.writeAnswer(c.id));
            EXPECT_EQ(reply->filtered, c.filtered);
        }
    }

    // A datagram cut short anywhere is no request.
    const std::string full = head + R"("id": "cut", "devices": ["DEV1234"]})";
    for (std::size_t length = 1; length < full.size(); ++length) {
        EXPECT_FALSE(handle(full.substr(0, length))) << length;
    }
    EXPECT_TRUE(handle(full));
}

}  // namespace
}  // namespace trlab
