// The rig of the impedance benchmarks: the server and one simulated instrument with a device
// under test, a control connection that writes and reads the instrument's nodes, and a binary
// subscriber of IMPS/0/SAMPLE with the channel enabled (model 0).
//
// Ownership: owns the processes (through InstrumentServer) and both connections.
// Lifetime: one for a whole benchmark program, built on first use.
// Thread-safety: ask() from one thread at a time; the subscriber is read by one thread.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../tests/e2e/e2e_process.h"
#include "../support/instrument_server.h"

namespace trlab::bench {

class ImpedanceRig : public InstrumentServer {
  public:
    // Brings up the instrument `serial` with the device under test `dut` (the simulator's
    // network, e.g. "R=1k"), writes each of `settings` (node below the device, value), then
    // enables the channel and subscribes to its records. `ready` tells whether all of it
    // worked; `why` what did not.
    ImpedanceRig(const std::string& serial, const std::string& dut,
                 const std::vector<std::pair<std::string, std::string>>& settings)
        : InstrumentServer(serial), device_("/dev" + serial) {
        if (!ready) {
            why = "server or simulator did not come up";
            return;
        }
        const std::string added =
            e2e::simControl(folder.path / "sim.ctl", "dut kt5-" + serial + " " + dut);
        if (added.find("OK") == std::string::npos) {
            why = "the simulator took no device under test: " + added;
            ready = false;
            return;
        }
        control = connect();
        subscriber = connect();
        if (control < 0 || subscriber < 0) {
            why = "a client could not connect";
            ready = false;
            return;
        }
        // The instrument's gain-range tables come through its command channel after it is
        // announced: the channel is enabled once they are surely in.
        if (ask("imps/0/freq", "?").empty()) {
            why = "the impedance channel did not answer";
            ready = false;
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        e2e::sendText(subscriber, "proto bin\n");
        bool set = true;
        for (const auto& [node, value] : settings) {
            set = set && !ask(node, value).empty();
        }
        std::string hello;
        if (!set || ask("imps/0/model", "0") != "0" || ask("imps/0/enable", "1") != "1" ||
            !e2e::readBytes(subscriber, 18, hello)) {
            why = "the channel could not be enabled";
            ready = false;
            return;
        }
        e2e::sendText(subscriber,
                      e2e::binaryRequest(11, 1, e2e::pathArgument(device_ + "/imps/0/sample")));
    }
    ~ImpedanceRig() {
        for (int s : {control, subscriber}) {
            if (s >= 0) {
                ::close(s);
            }
        }
    }

    // Writes `value` to `node` (below the device), or reads it when `value` is "?", on the
    // control connection; the value answered, or "" without an answer.
    std::string ask(const std::string& node, const std::string& value) {
        const std::string path = device_ + "/" + node;
        e2e::sendText(control, path + " " + value + "\n");
        std::string prefix = path + ": ";
        std::transform(prefix.begin(), prefix.end(), prefix.begin(), ::toupper);
        std::string text;
        while (e2e::readUntil(control, "\n", text, std::chrono::seconds(10))) {
            const std::size_t end = text.find('\n');
            std::string answer = text.substr(0, end);
            text.erase(0, end + 1);
            if (answer.compare(0, prefix.size(), prefix) == 0) {
                answer.erase(0, prefix.size());
                while (!answer.empty() && answer.back() == '\r') {
                    answer.pop_back();
                }
                return answer;
            }
        }
        return "";
    }

    int control = -1;
    int subscriber = -1;
    std::string why;  // what did not come up

  private:
    std::string device_;
};

}  // namespace trlab::bench
