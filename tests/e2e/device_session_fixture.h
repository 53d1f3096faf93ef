// The fixture the settings end-to-end tests share: one simulated instrument with the server
// logging at debug level 1, and an ASCII client that lists, gets and sets nodes below the
// device and checks the register words the instrument's trace shows. Owned by gtest per test;
// single-threaded like the tests themselves.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "simulator_server_fixture.h"

namespace trlab::e2e {

// A register address as the simulator's trace and push commands write it.
inline std::string hexAddress(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", address);
    return text;
}

// The little-endian hex form of a word of `size` bytes, as the trace and push write bytes.
inline std::string hexBytes(std::uint64_t word, int size) {
    std::string text;
    char byte[4];
    for (int i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>((word >> (8 * i)) & 0xFF));
        text += byte;
    }
    return text;
}

// The little-endian hex form of a 32-bit word.
inline std::string hexWord(std::uint32_t word) { return hexBytes(word, 4); }

class DeviceSessionE2E : public SimulatorServerE2E {
  protected:
    // Starts the instrument `serial` (with `simArgs`), the server and the client, and waits
    // until the server has announced the device.
    void start(const std::string& serial, std::vector<std::string> simArgs = {}) {
        serial_ = serial;
        simArgs.insert(simArgs.begin(), {"--serial", serial});
        ASSERT_NO_FATAL_FAILURE(startSimulator(simArgs));
        startServer({"--debug", "1"});
        ASSERT_NO_FATAL_FAILURE(connectClient());
        ASSERT_TRUE(deviceAnnounced(serial)) << server_->log();
    }

    std::string dev() const { return "/dev" + serial_; }
    std::string DEV() const { return "/DEV" + serial_; }
    std::string sim() const { return "kt5-" + serial_; }

    // The names an ls of `path` (below the device) lists.
    std::vector<std::string> list(const std::string& path) {
        std::string received;
        sendText(client_, "ls " + dev() + "/" + path + "\n");
        readUntil(client_, "\n", received, std::chrono::seconds(2));
        readUntil(client_, "\n\n\n", received, std::chrono::milliseconds(150));
        std::vector<std::string> names;
        std::size_t at = 0;
        for (std::size_t end; (end = received.find('\n', at)) != std::string::npos; at = end + 1) {
            if (end > at) {
                names.push_back(received.substr(at, end - at));
            }
        }
        return names;
    }

    // The value text of the one line that `command` on `node` (below the device) answers.
    std::string ask(const std::string& node, const std::string& command) {
        std::string received;
        sendText(client_, dev() + "/" + node + " " + command + "\n");
        const std::string prefix = DEV() + "/" + upper(node) + ": ";
        if (!readUntil(client_, "\r\n", received) || received.rfind(prefix, 0) != 0) {
            ADD_FAILURE() << node << " " << command << " -> " << received << "\n"
                          << server_->log();
            return {};
        }
        return received.substr(prefix.size(), received.size() - prefix.size() - 2);
    }
    std::string get(const std::string& node) { return ask(node, "?"); }
    // Sets `node` and returns the echo's value text.
    std::string set(const std::string& node, const std::string& value) { return ask(node, value); }

    // Waits until the instrument has seen a write of `bytes` (little-endian hex) at `address`.
    bool written(std::uint32_t address, const std::string& bytes) {
        const std::string line = "W " + hexAddress(address) + " " + bytes + "\n";
        return waitFor([&]() {
            return simControl(control_, "trace " + sim()).find(line) != std::string::npos;
        });
    }

    static std::string upper(std::string text) {
        for (char& c : text) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return text;
    }

    std::string serial_;
};

}  // namespace trlab::e2e
