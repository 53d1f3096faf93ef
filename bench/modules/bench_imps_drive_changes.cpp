// Impedance records while a client changes the channel's drive, through real processes:
// veRodoveSim with the device under test R=1k, veRodove, IMPS/0 enabled (model 0, automatic
// input ranges) at DEMOD/RATE 1800 (1.76 kSa/s), one binary subscriber of IMPS/0/SAMPLE.
// Each case waits until the records read 1 kOhm steadily, then makes N changes of the drive
// one way (tenfold, 0.3 V and 0.03 V peak in turn; the ways of
// tests/e2e/impedance_drive_changes.h), one every --spacing, in MODE 0 (both inputs) or 1
// (current only), on a quiet machine or beside --busy processes that keep a core busy each
// (the enable way waits three times --spacing: enabling starts the input ranges again). Reported
// per case, over the records from the first change to --spacing after the last:
//   wrong          records more than 1 % off 1 kOhm without a flag that doubts their
//                  impedance (overload, underflow, overload unknown, drive changing, open)
//   drive_flagged  records flagged 0x200 (drive changing)
//   doubted        records with any of those flags
//   records        all records of the span
//
// Options (before the benchmark library's own):
//   --changes=N   changes per case (default 20)
//   --spacing=MS  between two changes (default 700)
//   --busy=N      processes beside the server in the busy cases (default 8)
// The clients and the simulated instrument run at the highest priority the system grants.
//
// Side by side with another build (run them in turn, A B A B, at the same time; the cases run
// quiet first, then busy, so filter them to interleave more finely):
//   ./bench_imps_drive_changes --benchmark_counters_tabular=true
//   VERODOVE_BENCH_SERVER=/path/to/other/veRodove ./bench_imps_drive_changes
#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

constexpr const char* kSerial = "4431";

int changes = 20;
std::chrono::milliseconds spacing{700};
int busyCount = 8;

using Records = bench::KeptRecords;

struct Rig : bench::ImpedanceRig {
    std::unique_ptr<Records> records;

    Rig()
        : ImpedanceRig(kSerial, "R=1k", {{"imps/0/freq", "1000"}, {"imps/0/demod/rate", "1800"}}) {
        if (ready) {
            platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
            records = std::make_unique<Records>(subscriber);
        }
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

void BM_ImpsDriveChanges(benchmark::State& state) {
    const DriveWay way = kDriveWays[static_cast<std::size_t>(state.range(0))];
    const std::string mode = std::to_string(state.range(1));
    const bool busy = state.range(2) != 0;
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError(r.why.c_str());
        return;
    }
    std::unique_ptr<bench::BusyProcesses> load;
    if (busy) {
        load = std::make_unique<bench::BusyProcesses>(busyCount);
    }
    DriveChangeTally tally;
    for (auto _ : state) {
        // The channel's own drive, 0.3 x 1 V, in this mode; the ranges and filters settle.
        if (r.ask("imps/0/mode", mode) != mode || r.ask("imps/0/enable", "1") != "1" ||
            r.ask("imps/0/output/range", "1").empty() ||
            r.ask("imps/0/output/amplitude", "0.3").empty()) {
            state.SkipWithError("the channel could not be set up");
            return;
        }
        if (!r.records->steady(1000.0, 200, std::chrono::seconds(30))) {
            state.SkipWithError("the records did not settle on 1 kOhm");
            return;
        }
        r.records->start();
        // Enabling starts the input ranges again: the records come some time after it.
        const auto pause = way == DriveWay::kEnableAfterRange ? 3 * spacing : spacing;
        for (int k = 0; k < changes; ++k) {
            for (const auto& [node, value] : driveWrites(way, k)) {
                if (r.ask(node, value).empty()) {
                    state.SkipWithError(("no answer to " + node).c_str());
                    r.records->stop();
                    return;
                }
            }
            std::this_thread::sleep_for(pause);
        }
        for (const ImpedanceSample& s : r.records->stop()) {
            tally.add(s, {1000.0, 0.0}, 0.01);
        }
    }
    state.counters["wrong"] = static_cast<double>(tally.wrong);
    state.counters["drive_flagged"] = static_cast<double>(tally.driveFlagged);
    state.counters["doubted"] = static_cast<double>(tally.doubted);
    state.counters["records"] = static_cast<double>(tally.records);
}

BENCHMARK(BM_ImpsDriveChanges)
    ->ArgNames({"way", "mode", "busy"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}, {0, 1}})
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
