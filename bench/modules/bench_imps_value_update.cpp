// How long after the answer to a write of IMPS/0/OUTPUT/AMPLITUDE the channel's drive write
// comes to a subscriber of SIGOUTS/0/AMPLITUDES/0 as a value update (docs/clients.md, "Impedance
// channels: what they set on the instrument"), through real processes: veRodoveSim with R=1k,
// veRodove, IMPS/0 enabled at 1 kHz, a control client that writes and an ASCII subscriber whose
// own thread stamps each update line as it arrives. --writes writes, the amplitude 0.25 and 0.3
// in turn, one every --spacing plus up to half as much again (so that the writes meet the
// channel's periodic update at every phase), on a quiet machine or beside --busy processes
// that keep a core busy each. Reported per case (ms from the answer's arrival to the update's):
//   min_ms, median_ms, max_ms
//   missing   writes whose update did not come within 5 s
//
// Options (before the benchmark library's own):
//   --writes=N    writes per case (default 30)
//   --spacing=MS  the least time between two writes (default 400)
//   --busy=N      processes beside the server in the busy case (default 8)
//
// Side by side with another build (the same client and simulator, the other server):
//   ./bench_imps_value_update --benchmark_counters_tabular=true
//   VERODOVE_BENCH_SERVER=/path/to/other/veRodove ./bench_imps_value_update
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../tests/e2e/e2e_process.h"
#include "../support/busy_processes.h"
#include "../support/run_benchmarks.h"
#include "impedance_rig.h"
#include "platform/thread_priority.h"

namespace {

using namespace trlab;
using Clock = std::chrono::steady_clock;

constexpr const char* kSerial = "4433";

int writes = 30;
std::chrono::milliseconds spacing{400};
int busyCount = 8;

// The update lines of one ASCII subscription, each with the time its read returned.
class UpdateLines {
  public:
    explicit UpdateLines(int socket) : socket_(socket) {
        thread_ = std::thread([this] { run(); });
    }
    ~UpdateLines() {
        stop_ = true;
        thread_.join();
    }
    // Waits (at most `limit`) for the next line whose value lies within 1e-3 of `value`; the
    // time it came.
    std::optional<Clock::time_point> next(double value, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        const auto end = Clock::now() + limit;
        for (;;) {
            while (!lines_.empty()) {
                auto [at, line] = std::move(lines_.front());
                lines_.pop_front();
                const std::size_t colon = line.rfind(": ");
                if (colon != std::string::npos &&
                    std::abs(std::strtod(line.c_str() + colon + 2, nullptr) - value) < 1e-3) {
                    return at;
                }
            }
            if (cv_.wait_until(lock, end) == std::cv_status::timeout) {
                return std::nullopt;
            }
        }
    }
    // Forgets the lines that came so far.
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    void run() {
        platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
        std::string text;
        while (!stop_) {
            if (!e2e::readUntil(socket_, "\n", text, std::chrono::milliseconds(20))) {
                continue;
            }
            const auto at = Clock::now();
            std::lock_guard lock(mutex_);
            for (std::size_t end; (end = text.find('\n')) != std::string::npos;) {
                std::string line = text.substr(0, end);
                text.erase(0, end + 1);
                while (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                lines_.emplace_back(at, std::move(line));
            }
            cv_.notify_all();
        }
    }

    int socket_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<Clock::time_point, std::string>> lines_;
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: reads into the members above
};

struct Rig : bench::ImpedanceRig {
    int watcher = -1;
    std::unique_ptr<UpdateLines> updates;

    Rig()
        : ImpedanceRig(kSerial, "R=1k", {{"imps/0/freq", "1000"}, {"imps/0/demod/rate", "1800"}}) {
        if (!ready) {
            return;
        }
        platform::setCurrentThreadPriority(platform::ThreadPriority::timeCritical);
        watcher = connect();
        if (watcher < 0) {
            why = "the subscriber could not connect";
            ready = false;
            return;
        }
        e2e::sendText(watcher, std::string("subs /dev") + kSerial + "/sigouts/0/amplitudes/0\n");
        updates = std::make_unique<UpdateLines>(watcher);
    }
    ~Rig() {
        updates.reset();
        if (watcher >= 0) {
            ::close(watcher);
        }
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

void BM_ImpsValueUpdate(benchmark::State& state) {
    const bool busy = state.range(0) != 0;
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError(r.why.c_str());
        return;
    }
    std::unique_ptr<bench::BusyProcesses> load;
    if (busy) {
        load = std::make_unique<bench::BusyProcesses>(busyCount);
    }
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> extra(0, static_cast<int>(spacing.count() / 2));
    std::vector<double> delays;
    int missing = 0;
    for (auto _ : state) {
        r.ask("imps/0/output/amplitude", "0.3");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        r.updates->clear();
        for (int k = 0; k < writes; ++k) {
            std::this_thread::sleep_for(spacing + std::chrono::milliseconds(extra(random)));
            const char* value = k % 2 == 0 ? "0.25" : "0.3";
            if (r.ask("imps/0/output/amplitude", value).empty()) {
                state.SkipWithError("a write was not answered");
                return;
            }
            const auto answered = Clock::now();
            // The update carries the amplitude as the register holds it (0.25 becomes
            // 0.2500019...).
            const auto updated = r.updates->next(k % 2 == 0 ? 0.25 : 0.3, std::chrono::seconds(5));
            if (!updated) {
                ++missing;
                continue;
            }
            delays.push_back(
                std::chrono::duration<double, std::milli>(*updated - answered).count());
        }
    }
    std::sort(delays.begin(), delays.end());
    state.counters["min_ms"] = delays.empty() ? 0.0 : delays.front();
    state.counters["median_ms"] = delays.empty() ? 0.0 : delays[delays.size() / 2];
    state.counters["max_ms"] = delays.empty() ? 0.0 : delays.back();
    state.counters["missing"] = missing;
}

BENCHMARK(BM_ImpsValueUpdate)
    ->ArgNames({"busy"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return trlab::bench::RunBenchmarks(
        argc, argv,
        {{"--writes=", [](const char* n) { writes = std::max(1, std::atoi(n)); }},
         {"--spacing=",
          [](const char* ms) { spacing = std::chrono::milliseconds(std::max(1, std::atoi(ms))); }},
         {"--busy=", [](const char* n) { busyCount = std::max(0, std::atoi(n)); }}});
}
