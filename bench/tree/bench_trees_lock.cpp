// The trees lock under load, beside std::timed_mutex: 16 threads, one taking it again and
// again as the dispatcher does pass after pass (holding it 20 us each time), ten plain holders
// and five timed waiters (1 ms deadline) that each hold it 2 us and then pause 50 us.
// Reported: acquisitions a second over all threads (acq/s), the plain holders' and the timed
// waiters' waits (lock_p50_us, lock_p99_us, lock_max_us), the repeating thread's
// (pass_p50_us), its share of the holds (pass_share) and the timed waiters that gave up
// (timed_out).
//
// Run from a Release build:
//   ./bench_trees_lock --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "tree/dispatch_state.h"

namespace {

using Clock = std::chrono::steady_clock;
using TreesMutex = std::remove_reference_t<decltype(trlab::treesLock())>;

constexpr int kPlainHolders = 10;
constexpr int kTimedWaiters = 5;
constexpr auto kPassHold = std::chrono::microseconds(20);
constexpr auto kHold = std::chrono::microseconds(2);
constexpr auto kPause = std::chrono::microseconds(50);
constexpr auto kRun = std::chrono::seconds(2);

void spinFor(std::chrono::nanoseconds time) {
    for (const auto until = Clock::now() + time; Clock::now() < until;) {
    }
}

template <class Mutex>
void lockForPass(Mutex& mutex) {
    if constexpr (requires { mutex.lockForPass(); }) {
        mutex.lockForPass();
    } else {
        mutex.lock();
    }
}

double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double>& values, double share) {
    if (values.empty()) {
        return 0;
    }
    const auto at = std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at),
                     values.end());
    return values[at];
}

template <class Mutex>
void BM_TreesLockStress(benchmark::State& state) {
    for (auto _ : state) {
        Mutex mutex;
        std::atomic<bool> stop{false};
        std::atomic<long> passes{0}, holds{0}, timedOut{0};
        std::vector<std::vector<double>> waits(1 + kPlainHolders + kTimedWaiters);
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            while (!stop) {
                const auto asked = Clock::now();
                lockForPass(mutex);
                waits[0].push_back(microseconds(Clock::now() - asked));
                spinFor(kPassHold);
                mutex.unlock();
                ++passes;
            }
        });
        for (int t = 1; t <= kPlainHolders + kTimedWaiters; ++t) {
            threads.emplace_back([&, t] {
                const bool timed = t > kPlainHolders;
                while (!stop) {
                    const auto asked = Clock::now();
                    bool taken = true;
                    if (timed) {
                        taken = mutex.try_lock_for(std::chrono::milliseconds(1));
                    } else {
                        mutex.lock();
                    }
                    waits[static_cast<std::size_t>(t)].push_back(
                        microseconds(Clock::now() - asked));
                    if (taken) {
                        spinFor(kHold);
                        mutex.unlock();
                        ++holds;
                    } else {
                        ++timedOut;
                    }
                    spinFor(kPause);
                }
            });
        }
        const auto start = Clock::now();
        std::this_thread::sleep_for(kRun);
        stop = true;
        for (auto& thread : threads) {
            thread.join();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        std::vector<double> others;
        for (std::size_t t = 1; t < waits.size(); ++t) {
            others.insert(others.end(), waits[t].begin(), waits[t].end());
        }
        const double total = static_cast<double>(passes + holds);
        state.counters["acq/s"] = total / seconds;
        state.counters["pass_share"] = total > 0 ? static_cast<double>(passes) / total : 0;
        state.counters["pass_p50_us"] = percentile(waits[0], 0.5);
        state.counters["lock_p50_us"] = percentile(others, 0.5);
        state.counters["lock_p99_us"] = percentile(others, 0.99);
        state.counters["lock_max_us"] = percentile(others, 1.0);
        state.counters["timed_out"] = static_cast<double>(timedOut);
    }
}

BENCHMARK_TEMPLATE(BM_TreesLockStress, TreesMutex)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_TreesLockStress, std::timed_mutex)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
