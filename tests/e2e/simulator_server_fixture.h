// The fixture the instrument end-to-end tests share: a simulated instrument in its own
// process with its control socket, the veRodove program on a free port, and one client
// connection. TearDown closes the client and expects the server to end cleanly on SIGTERM.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e_process.h"

namespace trlab::e2e {

class SimulatorServerE2E : public ::testing::Test {
  protected:
    // Starts the simulator with `simArgs` and its control socket; waits until the socket
    // takes connections.
    void startSimulator(std::vector<std::string> simArgs) {
        control_ = folder_.path / "sim.ctl";
        simArgs.insert(simArgs.end(), {"--control", control_.string()});
        sim_ = std::make_unique<Process>(VERODOVE_SIM_PATH, simArgs, folder_, "sim");
        ASSERT_TRUE(waitFor([&]() { return listening(control_); })) << sim_->log();
    }
    // Starts the server on a free port, with `extraArgs` after the port option.
    void startServer(const std::vector<std::string>& extraArgs = {},
                     const ProcessOptions& options = {}) {
        port_ = freePort();
        std::vector<std::string> args{"--port", std::to_string(port_)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        server_ = std::make_unique<Process>(VERODOVE_SERVER_PATH, args, folder_, "server", options);
    }
    // Connects the client as soon as the server listens and reads its greeting.
    void connectClient() {
        client_ = connectWhenListening(port_, *server_);
        ASSERT_GE(client_, 0) << server_->log();
        std::string greeting;
        ASSERT_TRUE(readUntil(client_, "\r\n", greeting));
    }
    // Waits until the server (started with "--debug 1") has announced the device `serial`:
    // its bring-up has ended.
    bool deviceAnnounced(const std::string& serial) {
        return waitFor(
            [&]() {
                return server_->log().find("PushDeviceMessage: 'DEV" + serial + "', 1.") !=
                       std::string::npos;
            },
            std::chrono::seconds(40));
    }
    // Waits until the client's listing of the root shows the device `serial`.
    bool rootListsDevice(const std::string& serial) {
        return waitFor([&]() {
            std::string received;
            sendText(client_, "ls /\n");
            readUntil(client_, "\n", received, std::chrono::milliseconds(500));
            return received.find("DEV" + serial) != std::string::npos;
        });
    }
    // Waits until the device `serial`'s demodulators answer: the device is listed before its
    // groups are built.
    bool demodulatorsAnswer(const std::string& serial) {
        const std::string device = "DEV" + serial;
        std::string lower = device;
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return waitFor([&]() {
            std::string received;
            sendText(client_, "/" + lower + "/demods/0/order ?\n");
            readUntil(client_, "\n", received, std::chrono::milliseconds(500));
            return received.find("/" + device + "/DEMODS/0/ORDER: ") != std::string::npos;
        });
    }
    void TearDown() override {
        if (client_ >= 0) {
            ::close(client_);
        }
        if (server_) {
            server_->signal(SIGTERM);
            EXPECT_EQ(server_->waitExit(), 0) << server_->log();
        }
    }

    TestFolder folder_;
    std::filesystem::path control_;
    std::unique_ptr<Process> sim_;
    std::unique_ptr<Process> server_;
    std::uint16_t port_ = 0;
    int client_ = -1;
};

}  // namespace trlab::e2e
