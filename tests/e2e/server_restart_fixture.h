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
#include "device_values.h"

namespace trlab::e2e {

class ServerRestartE2E : public DeviceSessionE2E {
  protected:
    // A second connection in the binary protocol; -1 on failure.
    int openBinary() { return openBinaryClient(port_, *server_); }

    // Every setting of the device (binary listing with the settings flag, full paths, all
    // levels) with the value a get answers, as value type and bytes.
    std::map<std::string, std::string> snapshot() {
        const int s = openBinary();
        EXPECT_GE(s, 0);
        if (s < 0) {
            return {};
        }
        std::map<std::string, std::string> values = deviceValues(s, dev(), 8);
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
