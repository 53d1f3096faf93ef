// How truthfully the impedance records' 0x200 flag (drive changing) follows a client's drive
// changes, through real processes: veRodoveSim with a device under test, veRodove, IMPS/0 at
// 1 kHz and DEMOD/RATE 1800 (1.76 kSa/s), one binary subscriber of IMPS/0/SAMPLE. Each case
// waits until the records read the device's closed form steadily, then makes --changes changes
// one way, one every --spacing (the enable way three times that: enabling starts the input
// ranges again), on a quiet machine or beside --busy processes that keep a core busy each.
// The ways:
//   chain_range      MODE 1, R=1k: a 0 Hz bias episode (APPLICATION 1, BIAS/VALUE writes),
//                    back to 1 kHz (APPLICATION 0), then IMPS/0/OUTPUT/RANGE 0.1 <-> 1
//   imps_range       MODE 1, R=1k: IMPS/0/OUTPUT/RANGE 0.1 <-> 1
//   sigouts_range    MODE 1, R=1k: SIGOUTS/0/RANGE 0.1 <-> 1
//   bias             MODE 1, R=1k at 0 Hz: BIAS/VALUE 0.25 <-> 0.025
//   mode0_r_range    MODE 0, R=1k: IMPS/0/OUTPUT/RANGE 0.1 <-> 1
//   mode0_rc_range   MODE 0, R=1k||C=100n: IMPS/0/OUTPUT/RANGE 0.1 <-> 1
//   enable           MODE 1, R=1k: ENABLE 0, SIGOUTS/0/RANGE 0.1, ENABLE 1
//   sigouts_on       MODE 1, R=1k: SIGOUTS/0/ON 0 <-> 1
//   range_then_amp   MODE 1, R=1k: SIGOUTS/0/RANGE 0.1 <-> 1, and 30 ms later
//                    SIGOUTS/0/AMPLITUDES/0 0.25 <-> 0.3 (a change while another settles)
// Reported per case, over the records from the first change to --spacing after the last:
//   flagged_pct  share of the records flagged 0x200, %
//   wrong        records more than 1 % off the closed form without a flag that doubts them
//   records      all records of the span
//
// Options (before the benchmark library's own):
//   --changes=N   changes per case (default 6)
//   --spacing=MS  between two changes (default 700)
//   --busy=N      processes beside the server in the busy cases (default 8)
//
// Side by side with another build (the same client and simulator, the other server):
//   ./bench_imps_drive_flags --benchmark_counters_tabular=true
//   VERODOVE_BENCH_SERVER=/path/to/other/veRodove ./bench_imps_drive_flags
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../tests/e2e/e2e_process.h"
#include "../../tests/e2e/impedance_drive_changes.h"
#include "../../tests/e2e/impedance_sample_reader.h"
#include "../support/busy_processes.h"
#include "../support/run_benchmarks.h"
#include "impedance_rig.h"
#include "kept_records.h"
#include "platform/thread_priority.h"
#include "record_thread.h"

namespace {

using namespace trlab;
using namespace trlab::e2e;
using Complex = std::complex<double>;

constexpr const char* kSerial = "4432";

int changes = 6;
std::chrono::milliseconds spacing{700};
int busyCount = 8;

enum Way {
    kChainRange,
    kImpsRange,
    kSigoutsRange,
    kBias,
    kMode0R,
    kMode0Rc,
    kEnable,
    kSigoutsOn,
    kRangeThenAmplitude
};

const char* const kWayNames[] = {"chain_range", "imps_range",     "sigouts_range", "bias",
                                 "mode0_r_range", "mode0_rc_range", "enable",      "sigouts_on",
                                 "range_then_amp"};

// 1 kOhm, and 1 kOhm || 100 nF at 1 kHz.
const Complex kResistor{1000.0, 0.0};
Complex parallelRc() {
    const double wrc = 2 * std::numbers::pi * 1000.0 * 1000.0 * 100e-9;
    return 1000.0 / Complex(1.0, wrc);
}

using Records = bench::KeptRecords;

struct Rig : bench::ImpedanceRig {
    std::unique_ptr<Records> records;
    std::string dut = "R=1k";

    Rig()
        : ImpedanceRig(kSerial, "R=1k", {{"imps/0/freq", "1000"}, {"imps/0/demod/rate", "1800"}}) {
        if (ready) {
            platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
            records = std::make_unique<Records>(subscriber);
        }
    }
    bool useDut(const std::string& network) {
        if (network == dut) {
            return true;
        }
        const std::string added =
            simControl(folder.path / "sim.ctl", std::string("dut kt5-") + kSerial + " " + network);
        dut = network;
        return added.find("OK") != std::string::npos;
    }
    // Writes each (node, value); false when one is not answered.
    // An empty node stands for a pause of `value` ms.
    bool writeAll(const std::vector<std::pair<std::string, std::string>>& writes) {
        for (const auto& [node, value] : writes) {
            if (node.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value.c_str())));
            } else if (ask(node, value).empty()) {
                return false;
            }
        }
        return true;
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

// The writes of change `k` made `way`.
std::vector<std::pair<std::string, std::string>> writesOf(Way way, int k) {
    const bool low = k % 2 == 0;
    switch (way) {
        case kChainRange:
        case kImpsRange:
        case kMode0R:
        case kMode0Rc:
            return {{"imps/0/output/range", low ? "0.1" : "1"}};
        case kSigoutsRange:
            return {{"sigouts/0/range", low ? "0.1" : "1"}};
        case kBias:
            return {{"imps/0/bias/value", low ? "0.025" : "0.25"}};
        case kEnable:
            return {{"imps/0/enable", "0"}, {"sigouts/0/range", "0.1"}, {"imps/0/enable", "1"}};
        case kSigoutsOn:
            return {{"sigouts/0/on", low ? "0" : "1"}};
        case kRangeThenAmplitude:
            return {{"sigouts/0/range", low ? "0.1" : "1"},
                    {"", "30"},
                    {"sigouts/0/amplitudes/0", low ? "0.25" : "0.3"}};
    }
    return {};
}

void BM_ImpsDriveFlags(benchmark::State& state) {
    const auto way = static_cast<Way>(state.range(0));
    const bool busy = state.range(1) != 0;
    state.SetLabel(kWayNames[way]);
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError(r.why.c_str());
        return;
    }
    std::unique_ptr<bench::BusyProcesses> load;
    if (busy) {
        load = std::make_unique<bench::BusyProcesses>(busyCount);
    }
    const bool rc = way == kMode0Rc;
    const Complex want = rc ? parallelRc() : kResistor;
    const std::string mode = way == kMode0R || way == kMode0Rc ? "0" : "1";
    DriveChangeTally tally;
    for (auto _ : state) {
        // The channel's own drive, 0.3 x 1 V at 1 kHz, in this mode; ranges and filters settle.
        if (!r.useDut(rc ? "R=1k||C=100n" : "R=1k") ||
            !r.writeAll({{"imps/0/application", "0"},
                         {"imps/0/freq", "1000"},
                         {"imps/0/mode", mode},
                         {"imps/0/enable", "1"},
                         {"sigouts/0/on", "1"},
                         {"imps/0/output/range", "1"},
                         {"imps/0/output/amplitude", "0.3"}})) {
            state.SkipWithError("the channel could not be set up");
            return;
        }
        if (way == kChainRange) {
            // The 0 Hz bias episode, then back at 1 kHz.
            if (!r.writeAll({{"imps/0/application", "1"}, {"imps/0/bias/value", "0.25"}})) {
                state.SkipWithError("no bias");
                return;
            }
            for (const char* v : {"0.025", "0.25", "0.025", "0.25"}) {
                std::this_thread::sleep_for(spacing);
                r.ask("imps/0/bias/value", v);
            }
            std::this_thread::sleep_for(spacing);
            r.writeAll({{"imps/0/application", "0"},
                        {"imps/0/output/range", "1"},
                        {"imps/0/output/amplitude", "0.3"}});
        }
        if (way == kBias && !r.writeAll({{"imps/0/application", "1"}, {"imps/0/bias/value", "0.25"}})) {
            state.SkipWithError("no bias");
            return;
        }
        if (!r.records->steady(want, 200, std::chrono::seconds(30))) {
            state.SkipWithError("the records did not settle on the closed form");
            return;
        }
        r.records->start();
        const auto pause = way == kEnable ? 3 * spacing : spacing;
        for (int k = 0; k < changes; ++k) {
            if (!r.writeAll(writesOf(way, k))) {
                state.SkipWithError("a write was not answered");
                r.records->stop();
                return;
            }
            std::this_thread::sleep_for(pause);
        }
        for (const ImpedanceSample& s : r.records->stop()) {
            tally.add(s, want, 0.01);
        }
    }
    r.writeAll({{"imps/0/application", "0"}, {"sigouts/0/on", "1"}});
    state.counters["flagged_pct"] =
        tally.records == 0 ? 0.0 : 100.0 * static_cast<double>(tally.driveFlagged) /
                                       static_cast<double>(tally.records);
    state.counters["wrong"] = static_cast<double>(tally.wrong);
    state.counters["records"] = static_cast<double>(tally.records);
}

BENCHMARK(BM_ImpsDriveFlags)
    ->ArgNames({"way", "busy"})
    ->ArgsProduct({{kChainRange, kImpsRange, kSigoutsRange, kBias, kMode0R, kMode0Rc, kEnable,
                    kSigoutsOn, kRangeThenAmplitude},
                   {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return trlab::bench::RunBenchmarks(
        argc, argv,
        {{"--changes=", [](const char* n) { changes = std::max(1, std::atoi(n)); }},
         {"--spacing=",
          [](const char* ms) { spacing = std::chrono::milliseconds(std::max(1, std::atoi(ms))); }},
         {"--busy=", [](const char* n) { busyCount = std::max(0, std::atoi(n)); }}});
}
