// Fuzz entry for the handling of one received discovery datagram: whatever arrives, nothing
// may crash, and every answer must be well-formed JSON that returns the request's id intact,
// except that each byte which does not belong to well-formed UTF-8 comes back as U+FFFD (the
// answer is JSON text, which is UTF-8).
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

// Length of the well-formed UTF-8 sequence at `i` (the byte ranges of the Unicode standard's
// table of well-formed sequences), 0 when there is none.
std::size_t wellFormedLength(const std::string& text, std::size_t i) {
    struct Form {
        unsigned char leadLow, leadHigh, secondLow, secondHigh;
        std::size_t length;
    };
    static constexpr Form forms[] = {
        {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
        {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
        {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4}};
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (at(i) < 0x80) {
        return 1;
    }
    for (const Form& form : forms) {
        if (at(i) < form.leadLow || at(i) > form.leadHigh) {
            continue;
        }
        if (i + form.length > text.size() || at(i + 1) < form.secondLow ||
            at(i + 1) > form.secondHigh) {
            return 0;
        }
        for (std::size_t k = 2; k < form.length; ++k) {
            if ((at(i + k) & 0xC0) != 0x80) {
                return 0;
            }
        }
        return form.length;
    }
    return 0;
}

std::string withReplacementCharacters(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = wellFormedLength(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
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
        if (answer.get<std::string>("id") !=
                withReplacementCharacters(request.get<std::string>("id")) ||
            answer.get_child("servers").size() != 1) {
            std::abort();
        }
    } catch (const std::exception&) {
        std::abort();
    }
    return 0;
}
