// The fixture of the tests that restart the server alone against a running simulated
// instrument: every setting of the device as a get answers it, pipelined over a binary
// connection; the server's restart with the instrument's write trace cleared; and the registers
// that bring-up writes without touching a setting. Owned by gtest per test; single-threaded.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "device_session_fixture.h"

namespace trlab::e2e {

class ServerRestartE2E : public DeviceSessionE2E {
  protected:
    // A second connection in the binary protocol; -1 on failure.
    int openBinary() {
        const int s = connectWhenListening(port_, *server_);
        std::string text;
        if (s < 0 || !readUntil(s, "\r\n", text)) {
            return -1;
        }
        sendText(s, "proto bin\n");
        std::string message;
        while (readMessage(s, message)) {
            if (le<std::uint16_t>(message, 0) == 1) {
                return s;
            }
        }
        ::close(s);
        return -1;
    }

    // Every setting of the device (binary listing with the settings flag, full paths, all
    // levels) with the value a get answers, as value type and bytes.
    std::map<std::string, std::string> snapshot() {
        std::map<std::string, std::string> values;
        const int s = openBinary();
        EXPECT_GE(s, 0);
        if (s < 0) {
            return values;
        }
        const std::uint32_t flags = 1 | 2 | 8;
        sendText(s, binaryRequest(2, 1, pathArgument(dev()) + bytes<std::uint32_t>(flags)));
        std::string message;
        while (readMessage(s, message) && le<std::uint16_t>(message, 0) != 3) {
        }
        std::vector<std::string> paths;
        std::istringstream lines(message.substr(12));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) {
                paths.push_back(line);
            }
        }
        EXPECT_GT(paths.size(), 100u);
        // All gets at once; each reply counts the value messages that follow it.
        std::string requests;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            requests += binaryRequest(4, static_cast<std::uint16_t>(i + 2), pathArgument(paths[i]));
        }
        sendText(s, requests);
        std::size_t replies = 0;
        std::size_t expected = 0;
        std::size_t received = 0;
        while ((replies < paths.size() || received < expected) && readMessage(s, message)) {
            const std::uint16_t type = le<std::uint16_t>(message, 0);
            if (type == 6) {
                ++replies;
                expected += le<std::uint32_t>(message, 12);
            } else if (type == 15 && le<std::uint16_t>(message, 8) != 0) {
                ++received;
                const std::size_t pathLength = le<std::uint16_t>(message, 18);
                values[message.substr(20, pathLength)] =
                    std::to_string(le<std::uint16_t>(message, 12)) + ":" +
                    hexOf(message.substr(20 + pathLength));
            }
        }
        EXPECT_EQ(replies, paths.size());
        ::close(s);
        return values;
    }

    // The impedance channel's and the modulators' settings are kept by the server's modules,
    // not by the instrument: a new server starts them afresh.
    static bool keptByTheServer(const std::string& path) {
        return path.find("/IMPS/") != std::string::npos || path.find("/MODS/") != std::string::npos;
    }

    // Registers that bring-up writes without touching a setting: the device command channel
    // (the gain-range tables and the image digest are asked for through it), the signal
    // inputs' LEDs that blink when a server takes the instrument, and the PID update strobe.
    static bool notASetting(std::uint32_t address) {
        const bool commandChannel =
            address >= kCommandChannel && address < kCommandChannel + 0x2000;
        const bool inputLed = address == kSigIns + 16 || address == kSigIns + kSigInStride + 16;
        return commandChannel || inputLed || address == kPidUpdate;
    }
    // Fails for every register the instrument was told since restartServer() that holds a
    // setting: bring-up writes nothing the instrument already holds.
    void expectNoSettingWritten() {
        const std::string trace = simControl(control_, "trace " + sim());
        std::istringstream lines(trace);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("W ", 0) == 0) {
                EXPECT_TRUE(notASetting(std::stoul(line.substr(2, 10), nullptr, 16)))
                    << "written during bring-up: " << line;
            }
        }
    }
    static constexpr std::uint32_t kCommandChannel = 0x08004000;
    static constexpr std::uint32_t kSigIns = 0x08200000;
    static constexpr std::uint32_t kSigInStride = 0x40;
    static constexpr std::uint32_t kPidUpdate = 0x08150000;

    static std::string hexOf(const std::string& raw) {
        std::string text;
        for (unsigned char c : raw) {
            text += hexBytes(c, 1);
        }
        return text;
    }

    // Stops the server, forgets what the instrument was told so far, and starts a new server
    // against the same running instrument.
    void restartServer() {
        ::close(client_);
        client_ = -1;
        server_->signal(SIGTERM);
        ASSERT_EQ(server_->waitExit(), 0) << server_->log();
        server_.reset();
        ASSERT_EQ(simControl(control_, "cleartrace " + sim()), "OK\n");
        startServer({"--debug", "1"});
        ASSERT_NO_FATAL_FAILURE(connectClient());
        ASSERT_TRUE(deviceAnnounced(serial_)) << server_->log();
    }
};

}  // namespace trlab::e2e
