// How truthfully the impedance records' 0x200 flag (drive changing) follows a client's drive
// changes, through real processes: veRodoveSim with a device under test, veRodove, IMPS/0 at
// 1 kHz and DEMOD/RATE 1800 (1.76 kSa/s), one binary subscriber of IMPS/0/SAMPLE. Each case
// waits until the records read the device's closed form steadily, then makes --changes changes
// one way, one every --spacing (the enable way three times that: enabling starts the input
// ranges again; the slow filter its own --slow-changes every --slow-spacing), on a quiet machine
// or beside --busy processes that keep a core busy each. The ways:
//   chain_range      MODE 1, R=1k: a 0 Hz bias episode (APPLICATION 1, BIAS/VALUE writes),
//                    back to 1 kHz (APPLICATION 0), then IMPS/0/OUTPUT/RANGE 0.1 <-> 1
//   imps_range       MODE 1, R=1k: IMPS/0/OUTPUT/RANGE 0.1 <-> 1
//   sigouts_range    MODE 1, R=1k: SIGOUTS/0/RANGE 0.1 <-> 1
//   bias             MODE 1, R=1k at 0 Hz: BIAS/VALUE 0.25 <-> 0.025
//   mode0_r_range    MODE 0, R=1k: IMPS/0/OUTPUT/RANGE 0.1 <-> 1
//   mode0_rc_range   MODE 0, R=1k||C=100n: IMPS/0/OUTPUT/RANGE 0.1 <-> 1
//   enable           MODE 1, R=1k: ENABLE 0, IMPS/0/OUTPUT/RANGE 0.1 <-> 1 (kept while the
//                    channel is off), ENABLE 1, which applies it
//   sigouts_on       MODE 1, R=1k: SIGOUTS/0/ON 0 <-> 1
//   range_then_amp   MODE 1, R=1k: SIGOUTS/0/RANGE 0.1 <-> 1, and 30 ms later
//                    SIGOUTS/0/AMPLITUDES/0 0.25 <-> 0.3 (a change while another settles)
//   slow_filter      MODE 1, R=1k at 2 Hz, AUTO/BW 1 (TC 0.156 s, order 8):
//                    SIGOUTS/0/AMPLITUDES/0 0.03 <-> 0.3
//   swap_sigouts_amp MODE 1: SIGOUTS/0/AMPLITUDES/0 0.03 <-> 0.3, and at its echo the device
//                    under test R=100 <-> R=1k (the simulator's control), so that the current
//                    stays where it was
//   swap_imps_amp    the same through IMPS/0/OUTPUT/AMPLITUDE
//   swap_sigouts_range, swap_imps_range   the same through SIGOUTS/0/RANGE, IMPS/0/OUTPUT/RANGE
//                    0.1 <-> 1
//   bias_after_mode0 R=1k at 0 Hz: --changes BIAS/VALUE writes in MODE 0, MODE 1 right after
//                    the last, then the measured ones in MODE 1
//   bias_after_mode1 the same from MODE 1 to MODE 0
//   pid_center       MODE 1, R=1k: PID 0 drives SIGOUTS/0/AMPLITUDES/0 (no gain, RANGE 0),
//                    its CENTER 0.0212 <-> 0.212 V rms (0.03 <-> 0.3 of the 1 V range): a
//                    change the instrument makes itself and reports
//   mode0_sigouts_on MODE 0, R=1k: SIGOUTS/0/ON 0 <-> 1
//   mode0_bias       MODE 0, R=1k at 0 Hz: BIAS/VALUE 0.25 <-> 0.025
// Reported per case, over the records from the first change to --spacing after the last:
//   flagged_pct  share of the records flagged 0x200, %
//   wrong        records more than 1 % off the closed form without a flag that doubts them
//                (the swap ways: those stamped later than 0.2 s after the instrument's time
//                at their change's echo, more than 1 % off the |Z| of the device then)
//   records      all records of the span
//   wrong10_max_pct  of the change with the most: share of its records (those stamped from the
//                instrument's time at its echo to that at the next one's) more than 10 % off
//                without a flag that doubts them, %
//   late_wrong_max   of the change with the most: records stamped later than 0.2 s after the
//                instrument's time at its echo more than 1 % off the device's |Z| without a
//                flag (the swap ways; the device's own step takes a dozen records to settle)
// The instrument's time at an echo is the host's time less the least (arrival - instrument
// time) of the STATUS/TIME updates a second client gets: a bound below it, a few ms short.
//
// Options (before the benchmark library's own):
//   --changes=N        changes per case (default 6)
//   --spacing=MS       between two changes (default 700)
//   --slow-changes=N   changes of the slow filter (default 4)
//   --slow-spacing=MS  between two of them (default 8000)
//   --busy=N           processes beside the server in the busy cases (default 8)
//
// Side by side with another build (the same client and simulator, the other server):
//   ./bench_imps_drive_flags --benchmark_counters_tabular=true
//   VERODOVE_BENCH_SERVER=/path/to/other/veRodove ./bench_imps_drive_flags
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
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
#include "../../tests/e2e/status_time_clock.h"
#include "../support/busy_processes.h"
#include "../support/run_benchmarks.h"
#include "foundations/device_clock.h"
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
int slowChanges = 4;
std::chrono::milliseconds slowSpacing{8000};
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
    kRangeThenAmplitude,
    kSlowFilter,
    kSwapSigoutsAmplitude,
    kSwapImpsAmplitude,
    kSwapSigoutsRange,
    kSwapImpsRange,
    kBiasAfterMode0,
    kBiasAfterMode1,
    kPidCenter,
    kMode0SigoutsOn,
    kMode0Bias,
};

const char* const kWayNames[] = {
    "chain_range",        "imps_range",       "sigouts_range",    "bias",
    "mode0_r_range",      "mode0_rc_range",   "enable",           "sigouts_on",
    "range_then_amp",     "slow_filter",      "swap_sigouts_amp", "swap_imps_amp",
    "swap_sigouts_range", "swap_imps_range",  "bias_after_mode0", "bias_after_mode1",
    "pid_center",         "mode0_sigouts_on", "mode0_bias"};

bool swaps(Way way) {
    return way == kSwapSigoutsAmplitude || way == kSwapImpsAmplitude || way == kSwapSigoutsRange ||
           way == kSwapImpsRange;
}

// 1 kOhm, and 1 kOhm || 100 nF at 1 kHz.
const Complex kResistor{1000.0, 0.0};
Complex parallelRc() {
    const double wrc = 2 * std::numbers::pi * 1000.0 * 1000.0 * 100e-9;
    return 1000.0 / Complex(1.0, wrc);
}

using Records = bench::KeptRecords;

struct Rig : bench::ImpedanceRig {
    std::unique_ptr<Records> records;
    int status = -1;
    std::unique_ptr<StatusTimeClock> clock;
    std::string dut = "R=1k";

    Rig()
        : ImpedanceRig(kSerial, "R=1k", {{"imps/0/freq", "1000"}, {"imps/0/demod/rate", "1800"}}) {
        if (!ready) {
            return;
        }
        platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
        records = std::make_unique<Records>(subscriber);
        status = connect();
        if (status < 0) {
            why = "a client could not connect";
            ready = false;
            return;
        }
        clock = std::make_unique<StatusTimeClock>(status, std::string("/dev") + kSerial);
    }
    ~Rig() {
        clock.reset();
        if (status >= 0) {
            ::close(status);
        }
    }
    // The instrument's time it has surely reached now (the newest record kept while the
    // status updates have told nothing yet).
    std::uint64_t instrumentNow() {
        const std::uint64_t ticks = clock->ticksAt(StatusTimeClock::hostNs());
        return ticks != 0 ? ticks : records->newest();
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
        case kSwapImpsRange:
            return {{"imps/0/output/range", low ? "0.1" : "1"}};
        case kSigoutsRange:
        case kSwapSigoutsRange:
            return {{"sigouts/0/range", low ? "0.1" : "1"}};
        case kBias:
        case kMode0Bias:
        case kBiasAfterMode0:
        case kBiasAfterMode1:
            return {{"imps/0/bias/value", low ? "0.025" : "0.25"}};
        case kEnable:
            return {{"imps/0/enable", "0"},
                    {"imps/0/output/range", low ? "0.1" : "1"},
                    {"imps/0/enable", "1"}};
        case kSigoutsOn:
        case kMode0SigoutsOn:
            return {{"sigouts/0/on", low ? "0" : "1"}};
        case kRangeThenAmplitude:
            return {{"sigouts/0/range", low ? "0.1" : "1"},
                    {"", "30"},
                    {"sigouts/0/amplitudes/0", low ? "0.25" : "0.3"}};
        case kSlowFilter:
        case kSwapSigoutsAmplitude:
            return {{"sigouts/0/amplitudes/0", low ? "0.03" : "0.3"}};
        case kSwapImpsAmplitude:
            return {{"imps/0/output/amplitude", low ? "0.03" : "0.3"}};
        case kPidCenter:
            return {{"pids/0/center", low ? "0.0212132" : "0.212132"}};
    }
    return {};
}

// The channel's own drive, 0.3 x 1 V at `freq`, in `mode`, on `dut`.
bool setUp(Rig& r, const std::string& dut, const std::string& mode, const std::string& freq) {
    return r.useDut(dut) && r.writeAll({{"imps/0/application", "0"},
                                        {"imps/0/freq", freq},
                                        {"imps/0/mode", mode},
                                        {"imps/0/enable", "1"},
                                        {"sigouts/0/on", "1"},
                                        {"imps/0/output/range", "1"},
                                        {"imps/0/output/amplitude", "0.3"}});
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
    const bool mode0 = way == kMode0R || way == kMode0Rc || way == kBiasAfterMode1 ||
                       way == kMode0SigoutsOn || way == kMode0Bias;
    const bool zeroHertz =
        way == kBias || way == kMode0Bias || way == kBiasAfterMode0 || way == kBiasAfterMode1;
    const int count = way == kSlowFilter ? slowChanges : changes;
    const auto pause = way == kEnable ? 3 * spacing : (way == kSlowFilter ? slowSpacing : spacing);
    DriveChangeTally tally;
    double wrong10MaxPct = 0.0;
    std::uint64_t lateWrongMax = 0;
    std::uint64_t lateWrong = 0;
    for (auto _ : state) {
        if (!setUp(r, rc ? "R=1k||C=100n" : "R=1k", mode0 ? "0" : "1",
                   way == kSlowFilter ? "2" : "1000")) {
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
        if (zeroHertz && !r.writeAll({{"imps/0/application", "1"},
                                      {"imps/0/mode", mode0 ? "0" : "1"},
                                      {"imps/0/bias/value", "0.25"}})) {
            state.SkipWithError("no bias");
            return;
        }
        if (way == kSlowFilter && !r.writeAll({{"imps/0/auto/bw", "1"}})) {
            state.SkipWithError("no automatic bandwidth");
            return;
        }
        if (way == kPidCenter && !r.writeAll({{"pids/0/input", "0"},
                                              {"pids/0/inputchannel", "0"},
                                              {"pids/0/output", "0"},
                                              {"pids/0/outputchannel", "0"},
                                              {"pids/0/p", "0"},
                                              {"pids/0/i", "0"},
                                              {"pids/0/d", "0"},
                                              {"pids/0/range", "0"},
                                              {"pids/0/center", "0.212132"},
                                              {"pids/0/enable", "1"}})) {
            state.SkipWithError("no PID");
            return;
        }
        if (!r.records->steady(want, 200, std::chrono::seconds(way == kSlowFilter ? 60 : 30))) {
            state.SkipWithError("the records did not settle on the closed form");
            return;
        }
        if (way == kBiasAfterMode0 || way == kBiasAfterMode1) {
            // A run in the other mode; the mode changes right after its last write.
            for (int k = 0; k < changes; ++k) {
                r.writeAll(writesOf(way, k));
                std::this_thread::sleep_for(k + 1 < changes ? spacing
                                                            : std::chrono::milliseconds(0));
            }
            r.ask("imps/0/mode", mode0 ? "1" : "0");
        }
        r.records->start();
        // Per change: the instrument's time at its echo (a bound below it, as the status
        // updates tell it) and the device's |Z| after it; the first mark stands for the records
        // before the changes.
        std::vector<std::pair<std::uint64_t, double>> marks{{0, std::abs(want)}};
        for (int k = 0; k < count; ++k) {
            if (!r.writeAll(writesOf(way, k))) {
                state.SkipWithError("a write was not answered");
                r.records->stop();
                return;
            }
            const bool low = k % 2 == 0;
            marks.emplace_back(r.instrumentNow(), swaps(way) && low ? 100.0 : std::abs(want));
            if (swaps(way) && !r.useDut(low ? "R=100" : "R=1k")) {
                state.SkipWithError("the device under test could not be swapped");
                r.records->stop();
                return;
            }
            std::this_thread::sleep_for(pause);
        }
        const std::vector<ImpedanceSample> kept = r.records->stop();
        std::vector<std::uint64_t> perChange(marks.size(), 0), wrong10(marks.size(), 0),
            late(marks.size(), 0);
        for (const ImpedanceSample& s : kept) {
            // The change whose echo the record follows (0: before the first).
            std::size_t k = 0;
            while (k + 1 < marks.size() && marks[k + 1].first <= s.timeStamp) {
                ++k;
            }
            const double z = std::abs(Complex(s.realZ, s.imagZ));
            const double magnitude = marks[k].second;
            tally.add(s, swaps(way) ? Complex(magnitude, 0.0) : want, 0.01);
            const bool doubted = (s.flags & kImpedanceDoubts) != 0;
            ++perChange[k];
            wrong10[k] += !doubted && !(std::abs(z - magnitude) <= 0.1 * magnitude) ? 1 : 0;
            if (s.timeStamp > marks[k].first + trlab::kDeviceClockHz / 5) {
                late[k] += !doubted && !(std::abs(z - magnitude) <= 0.01 * magnitude) ? 1 : 0;
            }
        }
        for (std::size_t k = 1; k < marks.size(); ++k) {
            if (perChange[k] > 0) {
                wrong10MaxPct = std::max(wrong10MaxPct, 100.0 * static_cast<double>(wrong10[k]) /
                                                            static_cast<double>(perChange[k]));
            }
            lateWrongMax = std::max(lateWrongMax, late[k]);
            lateWrong += late[k];
        }
    }
    r.writeAll({{"pids/0/enable", "0"}, {"imps/0/application", "0"}, {"sigouts/0/on", "1"}});
    r.useDut("R=1k");
    state.counters["flagged_pct"] =
        tally.records == 0
            ? 0.0
            : 100.0 * static_cast<double>(tally.driveFlagged) / static_cast<double>(tally.records);
    // With the device under test swapped, a record before the swap reads the old device: only
    // those stamped well after the write count.
    state.counters["wrong"] = static_cast<double>(swaps(way) ? lateWrong : tally.wrong);
    state.counters["records"] = static_cast<double>(tally.records);
    state.counters["wrong10_max_pct"] = wrong10MaxPct;
    state.counters["late_wrong_max"] = static_cast<double>(lateWrongMax);
}

BENCHMARK(BM_ImpsDriveFlags)
    ->ArgNames({"way", "busy"})
    ->ArgsProduct({{kChainRange, kImpsRange, kSigoutsRange, kBias, kMode0R, kMode0Rc, kEnable,
                    kSigoutsOn, kRangeThenAmplitude, kSlowFilter, kSwapSigoutsAmplitude,
                    kSwapImpsAmplitude, kSwapSigoutsRange, kSwapImpsRange, kBiasAfterMode0,
                    kBiasAfterMode1, kPidCenter, kMode0SigoutsOn, kMode0Bias},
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
         {"--slow-changes=", [](const char* n) { slowChanges = std::max(1, std::atoi(n)); }},
         {"--slow-spacing=",
          [](const char* ms) {
              slowSpacing = std::chrono::milliseconds(std::max(1, std::atoi(ms)));
          }},
         {"--busy=", [](const char* n) { busyCount = std::max(0, std::atoi(n)); }}});
}
