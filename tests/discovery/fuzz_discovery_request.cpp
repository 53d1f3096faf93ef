// Fuzz entry for the handling of one received discovery datagram: whatever arrives, nothing
// may crash, and every answer must be well-formed JSON that returns the request's id intact.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "discovery/discovery_device_table.h"
#include "discovery/discovery_messages.h"
#include "discovery/discovery_request_handler.h"

namespace {

const trlab::DiscoveryDeviceTable& table() {
    static trlab::DiscoveryDeviceTable* const instance = [] {
        auto* t = new trlab::DiscoveryDeviceTable(
            trlab::DiscoveryServer{"dataserver", {"127.0.0.1"}, 8005, 1, {}});
        t->addDevice("DEV1234", "KT5LI", "USB", true, "USB", "In use by USB", "MF\n\"IA\"\\");
        t->addDevice("dev9", "KT5IS", "USB", true, "USB", "In use by USB", "");
        return t;
    }();
    return *instance;
}

boost::property_tree::ptree readJson(const std::string& text) {
    boost::property_tree::ptree tree;
    std::istringstream stream(text);
    boost::property_tree::read_json(stream, tree);
    return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > trlab::discoveryReceiveBufferSize) {
        return 0;  // the responder refuses these before they reach the reader
    }
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const auto reply = trlab::answerDiscoveryDatagram(datagram, table());
    if (!reply) {
        return 0;
    }
    // An answer exists only for a request that parsed; both must agree on the id.
    const auto request = readJson(trlab::escapeNewlinesInStrings(datagram));
    try {
        const auto answer = readJson(reply->text);
        if (answer.get<std::string>("id") != request.get<std::string>("id") ||
            answer.get_child("servers").size() != 1) {
            std::abort();
        }
    } catch (const std::exception&) {
        std::abort();
    }
    return 0;
}
