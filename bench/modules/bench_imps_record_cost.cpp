// What an impedance channel's records cost the server's device loop, through real processes:
// veRodoveSim with the device under test R=1k||C=100n, veRodove, IMPS/0 enabled at a set
// DEMOD/RATE (both of its demodulators stream at that rate), one binary subscriber of
// IMPS/0/SAMPLE reading as fast as it can, and a client that gets DEMODS/1/ENABLE every 0.4 s.
// Reported per rate, over the window:
//   dev_cores      CPU of the device loop's thread (DeviceEncFX2), in cores
//   server_cores   CPU of the whole server, in cores
//   set_Sa/s       the rate the demodulators took; rec/s the records the subscriber got a
//                  second; lost the records missing from the gaps between their time stamps;
//                  inst_s/s the instrument's time the records span a second (below 1 when
//                  the simulator falls behind on a loaded machine, or records come later
//                  and later)
//   delay_p50_ms, delay_p99_ms, delay_max_ms
//                  how long after its time stamp a record arrived: the clocks' offset is the
//                  least (arrival - time) of the STATUS/TIME updates a second client gets, so
//                  a record sent as soon as it was measured would read a few ms
//   get_p50_ms, get_max_ms
//                  the round trips of the gets
//   peak_MiB       the server's peak resident memory so far (VmHWM)
//
// BM_ImpsRecordDelaySlow does the same at the slowest rates, each window long enough for eight
// records.
//
// Options (before the benchmark library's own):
//   --window=S   measures S seconds per rate (default 6)
//   --warmup=S   lets the channel run S seconds at the new rate before the window (default 2:
//                the automatic ranges settle and the first records come)
// The clients, like the simulated instrument, run at the highest priority the system grants.
//
// Side by side with another build (run them in turn, A B A B, on the same machine at the same
// time of day): VERODOVE_BENCH_SERVER names the other veRodove, VERODOVE_BENCH_SIM a simulator
// (this build's is used otherwise; use one simulator for all the builds compared):
//   ./bench_imps_record_cost --benchmark_counters_tabular=true
//   VERODOVE_BENCH_SERVER=/path/to/other/veRodove ./bench_imps_record_cost --window=6
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/e2e/e2e_process.h"
#include "../../tests/e2e/impedance_sample_reader.h"
#include "../../tests/e2e/status_time_clock.h"
#include "../support/run_benchmarks.h"
#include "../support/wait_figures.h"
#include "impedance_rig.h"
#include "platform/thread_priority.h"
#include "record_thread.h"

namespace {

using namespace trlab;
using namespace trlab::e2e;

constexpr const char* kSerial = "4430";
constexpr const char* kDevice = "/dev4430";
constexpr double kTicksPerSecond = 210e6;

std::chrono::milliseconds window = std::chrono::seconds(6);
std::chrono::milliseconds warmUp = std::chrono::seconds(2);

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// utime + stime of a /proc stat text, in seconds.
double statSeconds(const std::string& stat) {
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0.0;
    }
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
        if (i >= 14) {
            ticks += std::atof(field.c_str());
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of the whole process and of its threads named `thread`.
std::pair<double, double> cpuSeconds(pid_t pid, const std::string& thread) {
    const std::string base = "/proc/" + std::to_string(pid);
    double named = 0.0;
    if (DIR* tasks = ::opendir((base + "/task").c_str())) {
        while (dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            const std::string task = base + "/task/" + entry->d_name;
            std::string name = readText(task + "/comm");
            while (!name.empty() && name.back() == '\n') {
                name.pop_back();
            }
            if (name == thread) {
                named += statSeconds(readText(task + "/stat"));
            }
        }
        ::closedir(tasks);
    }
    return {statSeconds(readText(base + "/stat")), named};
}

double peakResidentMiB(pid_t pid) {
    const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? 0.0 : std::atof(status.c_str() + at + 6) / 1024.0;
}

// Reads the records of IMPS/0/SAMPLE on its own thread, all the time; while timing, keeps
// each record's (arrival - time stamp) in ns and counts the records and those missing.
class RecordReader {
  public:
    explicit RecordReader(int socket)
        : thread_(socket, [this](const std::vector<ImpedanceSample>& got) { take(got); }) {}

    void startTiming(std::uint64_t period) {
        std::lock_guard guard(lock_);
        offsets_.clear();
        records_ = 0;
        lost_ = 0;
        period_ = period;
        first_ = 0;
        last_ = 0;
        timing_ = true;
    }
    // The offsets kept since startTiming, the records, the missing ones and the instrument's
    // time they span (ticks).
    std::vector<double> stopTiming(std::uint64_t& records, std::uint64_t& lost,
                                   std::uint64_t& span) {
        std::lock_guard guard(lock_);
        timing_ = false;
        records = records_;
        lost = lost_;
        span = last_ - first_;
        return std::move(offsets_);
    }

  private:
    void take(const std::vector<ImpedanceSample>& got) {
        const std::int64_t at = nowNs();
        std::lock_guard guard(lock_);
        if (!timing_) {
            return;
        }
        for (const ImpedanceSample& s : got) {
            offsets_.push_back(static_cast<double>(at) -
                               static_cast<double>(s.timeStamp) * (1e9 / kTicksPerSecond));
            const std::uint64_t step = s.timeStamp - last_;
            if (last_ != 0 && step * 2 >= period_ * 3 && step < period_ * 1000000) {
                lost_ += (step + period_ / 2) / period_ - 1;
            }
            first_ = first_ == 0 ? s.timeStamp : first_;
            last_ = s.timeStamp;
        }
        records_ += got.size();
    }

    std::mutex lock_;
    bool timing_ = false;
    std::vector<double> offsets_;
    std::uint64_t records_ = 0;
    std::uint64_t lost_ = 0;
    std::uint64_t period_ = 1;
    std::uint64_t first_ = 0;
    std::uint64_t last_ = 0;
    bench::RecordThread thread_;  // last: reads into the members above
};

// Gets DEMODS/1/ENABLE every 0.4 s and times the answers.
class Gets {
  public:
    explicit Gets(int socket) : socket_(socket) {
        thread_ = std::thread([this] { run(); });
    }
    Gets(const Gets&) = delete;
    Gets& operator=(const Gets&) = delete;
    ~Gets() {
        stop_ = true;
        thread_.join();
    }
    std::vector<double> times() {
        std::lock_guard guard(lock_);
        return times_;
    }
    std::size_t unanswered() const { return unanswered_; }

  private:
    void run() {
        platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
        const std::string prefix = "/DEV4430/DEMODS/1/ENABLE: ";
        std::string received;
        while (!stop_) {
            sendText(socket_, std::string(kDevice) + "/demods/1/enable ?\n");
            const auto start = Clock::now();
            bool answered = false;
            while (!answered && readUntil(socket_, "\n", received, std::chrono::seconds(10))) {
                const std::size_t end = received.find('\n');
                answered = received.compare(0, prefix.size(), prefix) == 0;
                received.erase(0, end + 1);
            }
            if (!answered) {
                ++unanswered_;
                return;
            }
            {
                std::lock_guard guard(lock_);
                times_.push_back(bench::millis(start));
            }
            const auto next = start + std::chrono::milliseconds(400);
            while (!stop_ && Clock::now() < next) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }

    int socket_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> unanswered_{0};
    std::mutex lock_;
    std::vector<double> times_;
};

struct Rig : bench::ImpedanceRig {
    int status = -1;
    std::unique_ptr<RecordReader> reader;
    std::unique_ptr<StatusTimeClock> clock;

    Rig() : ImpedanceRig(kSerial, "R=1k||C=100n", {}) {
        if (!ready) {
            return;
        }
        status = connect();
        if (status < 0) {
            why = "a client could not connect";
            ready = false;
            return;
        }
        reader = std::make_unique<RecordReader>(subscriber);
        clock = std::make_unique<StatusTimeClock>(status, kDevice);
    }
    ~Rig() {
        reader.reset();
        clock.reset();
        if (status >= 0) {
            ::close(status);
        }
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

// One window at `rate` Sa/s; at least `records` records long.
void measureRecords(benchmark::State& state, double rate, double records) {
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError(r.why.c_str());
        return;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", rate);
    const std::string answer = r.ask("imps/0/demod/rate", text);
    // The demodulators take the nearest rate of their grid, 210 MHz / (114 x 2^k), once the
    // server has written it to them.
    double grid = kTicksPerSecond / 114.0;
    while (grid / 2.0 >= rate || grid - rate > rate - grid / 2.0) {
        grid /= 2.0;
    }
    double taken = 0.0;
    const bool took = !answer.empty() && waitFor([&]() {
        taken = std::atof(r.ask("demods/0/rate", "?").c_str());
        return std::abs(taken - grid) <= 1e-3 * grid;
    });
    if (!took) {
        state.SkipWithError(("the channel did not take the rate: " + answer + ", " +
                             std::to_string(taken) + " instead of " + std::to_string(grid))
                                .c_str());
        return;
    }
    const auto period = static_cast<std::uint64_t>(std::llround(kTicksPerSecond / taken));
    // Two records' time at least: at a slow rate the first record waits for its sample.
    const auto twoRecords = std::chrono::milliseconds(static_cast<std::int64_t>(2000.0 / taken));
    std::this_thread::sleep_for(std::max(warmUp, twoRecords));
    const std::chrono::milliseconds span = std::max(
        window, std::chrono::milliseconds(static_cast<std::int64_t>(1000.0 * records / taken)));
    for (auto _ : state) {
        const auto [server0, device0] = cpuSeconds(r.server->pid(), "DeviceEncFX2");
        const auto start = Clock::now();
        r.reader->startTiming(period);
        std::vector<double> gets;
        std::size_t unanswered = 0;
        {
            const int s = r.connect();
            Gets getter(s);
            std::this_thread::sleep_for(span);
            gets = getter.times();
            unanswered = getter.unanswered();
            ::close(s);
        }
        std::uint64_t records = 0;
        std::uint64_t lost = 0;
        std::uint64_t span = 0;
        std::vector<double> offsets = r.reader->stopTiming(records, lost, span);
        const auto [server1, device1] = cpuSeconds(r.server->pid(), "DeviceEncFX2");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        const double offset = r.clock->offsetNs();
        for (double& o : offsets) {
            o = (o - offset) / 1e6;
        }
        const bench::Percentiles delay = bench::percentiles(std::move(offsets));
        std::sort(gets.begin(), gets.end());
        const bench::Percentiles get = bench::percentiles(gets);
        state.counters["set_Sa/s"] = taken;
        state.counters["rec/s"] = static_cast<double>(records) / seconds;
        state.counters["lost"] = static_cast<double>(lost);
        state.counters["inst_s/s"] = static_cast<double>(span) / kTicksPerSecond / seconds;
        state.counters["dev_cores"] = (device1 - device0) / seconds;
        state.counters["server_cores"] = (server1 - server0) / seconds;
        state.counters["delay_p50_ms"] = delay.median;
        state.counters["delay_p99_ms"] = delay.p99;
        state.counters["delay_max_ms"] = delay.max;
        state.counters["get_p50_ms"] = get.median;
        state.counters["get_max_ms"] = get.max;
        state.counters["get_unanswered"] = static_cast<double>(unanswered);
        state.counters["peak_MiB"] = peakResidentMiB(r.server->pid());
    }
}

void BM_ImpsRecordCost(benchmark::State& state) {
    measureRecords(state, static_cast<double>(state.range(0)), 0.0);
}

// The slowest rates (the argument in mSa/s), each over at least eight records: a record must
// come when its status blocks do, not with the next sample seconds later.
void BM_ImpsRecordDelaySlow(benchmark::State& state) {
    measureRecords(state, static_cast<double>(state.range(0)) / 1000.0, 8.0);
}

// The rates (the channel takes 57566, 115132 and 230263 Sa/s of the demodulators'
// grid), then up to the full rate.
BENCHMARK(BM_ImpsRecordCost)
    ->ArgName("rate")
    ->Arg(57600)
    ->Arg(115000)
    ->Arg(230000)
    ->Arg(460000)
    ->Arg(921000)
    ->Arg(1842105)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 3.51, 1.76, 0.88, 0.44 and 0.22 Sa/s.
BENCHMARK(BM_ImpsRecordDelaySlow)
    ->ArgName("mSa/s")
    ->Arg(3513)
    ->Arg(1757)
    ->Arg(878)
    ->Arg(439)
    ->Arg(220)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--window=", 9) == 0) {
            window = std::chrono::milliseconds(
                static_cast<std::int64_t>(std::atof(argv[i] + 9) * 1000.0));
        } else if (std::strncmp(argv[i], "--warmup=", 9) == 0) {
            warmUp = std::chrono::milliseconds(
                static_cast<std::int64_t>(std::atof(argv[i] + 9) * 1000.0));
        } else {
            rest.push_back(argv[i]);
        }
    }
    return trlab::bench::RunBenchmarks(rest);
}
