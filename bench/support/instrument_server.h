// The veRodove program and one simulated instrument, each in a process of its own, for the
// benchmarks that measure the server as a lab's client sees it. VERODOVE_BENCH_SERVER and
// VERODOVE_BENCH_SIM name other programs to start (to measure another build with the same
// client); otherwise this build's are used.
//
// Ownership: owns both processes and the folder they run in.
// Lifetime: usually one for a whole benchmark program, built on first use; the destructor ends
// the server with SIGTERM and waits for it, then stops the simulator.
// Thread-safety: connect() may be called from any thread; the rest from the building thread.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../tests/e2e/e2e_process.h"

namespace trlab::bench {

class InstrumentServer {
  public:
    // Starts the simulated instrument with `serial` (and `count` - 1 more with the serials
    // after it), then the server on a free port, and waits until the server announces every
    // instrument on /QX/TREES (they show in "ls /" earlier, while their node groups are still
    // being built); `ready` tells whether it did. `environment` holds "NAME=value" entries for
    // the server only.
    explicit InstrumentServer(const std::string& serial, int count = 1,
                              std::vector<std::string> environment = {}) {
        const auto control = folder.path / "sim.ctl";
        // The instrument stands in for hardware, which the computer's load does not slow down:
        // it runs at the highest priority the system grants (nice runs it unchanged when it
        // may not raise it).
        sim = std::make_unique<e2e::Process>(
            "/usr/bin/nice",
            std::vector<std::string>{"-n", "-20", program("VERODOVE_BENCH_SIM", VERODOVE_SIM_PATH),
                                     "--serial", serial, "--count", std::to_string(count),
                                     "--control", control.string()},
            folder, "sim");
        e2e::waitFor([&]() { return e2e::listening(control); });
        port = e2e::freePort();
        server = std::make_unique<e2e::Process>(
            program("VERODOVE_BENCH_SERVER", VERODOVE_SERVER_PATH),
            std::vector<std::string>{"--port", std::to_string(port)}, folder, "server",
            e2e::ProcessOptions{std::move(environment)});
        const int s = connect();
        if (s >= 0) {
            e2e::sendText(s, "subs /qx/trees\n");
            std::string events;
            ready = true;
            for (int i = 0; i < count && ready; ++i) {
                ready = e2e::readUntil(
                    s, "/QX/TREES: add DEV" + std::to_string(std::stoi(serial) + i) + "\r\n",
                    events, std::chrono::seconds(60));
            }
            ::close(s);
        }
    }
    ~InstrumentServer() {
        if (server) {
            server->signal(SIGTERM);
            server->waitExit();
        }
    }
    InstrumentServer(const InstrumentServer&) = delete;
    InstrumentServer& operator=(const InstrumentServer&) = delete;

    // A client connection with its greeting read (within `greetingLimit`: the listener may
    // take its time with many clients), or -1. `receiveBuffer` > 0 sets SO_RCVBUF first.
    int connect(std::chrono::milliseconds greetingLimit = std::chrono::seconds(60),
                int receiveBuffer = 0) const {
        const int s = e2e::connectWhenListening(port, *server, receiveBuffer);
        if (s >= 0) {
            std::string greeting;
            e2e::readUntil(s, "\r\n", greeting, greetingLimit);
        }
        return s;
    }

    e2e::TestFolder folder;
    std::unique_ptr<e2e::Process> sim;
    std::unique_ptr<e2e::Process> server;
    std::uint16_t port = 0;
    bool ready = false;

  private:
    static std::string program(const char* variable, const char* built) {
        const char* text = std::getenv(variable);
        return text != nullptr && *text != '\0' ? text : built;
    }
};

}  // namespace trlab::bench
