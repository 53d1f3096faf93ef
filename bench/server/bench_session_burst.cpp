// A burst of clients and what it leaves behind: `clients` clients connect together, each reads
// its greeting and asks /qx/about/version, and once all have their answer they all leave; the
// server's threads and resident memory are read before, at the burst's height, and from the
// last client's leaving on until the session threads' keep-alive + 5 s have passed; then a
// second burst, the same. veRodove and veRodoveSim (one instrument) run in processes of their
// own.
//
// Counters: the server's threads and resident memory (MiB) when idle before the first burst
// (idle_threads, idle_MiB), at the first burst's height (burst_threads), keep-alive + 5 s after
// each burst (after_threads, after_MiB; after2_threads, after2_MiB), and how long after each
// burst they were back within idle threads + the spare and idle memory + 16 MiB for good (back_s,
// back2_s; -1: not within the window); the answers' waits from the request's send in the first
// burst (answer_p50_ms, answer_p99_ms, answer_max_ms) and the second (answer2_...), and the
// clients not greeted or answered within 10 s (failed).
//
// BM_BurstComeAndGo: `clients` clients connect at once (kClientThreads threads connect their
// share, then serve them all together), and each reads its greeting, asks /qx/about/version and
// leaves as soon as it has the answer. Counters: the first answer's wait from the client's
// connect (first_p50_ms, first_p95_ms, first_max_ms), the most threads the server had while the
// burst was served (burst_threads, sampled every 2 ms) and its threads when idle before
// (idle_threads), how long after the last client left its threads and memory were back within
// idle threads + the spare and idle memory + 16 MiB for good (back_s; -1: not within the
// keep-alive + 5 s), and the clients not answered within 10 s (failed).
//
// Options (before the benchmark library's own):
//   --busy=N   runs N processes that spin on a core each beside the server (a busy computer)
// VERODOVE_BENCH_SERVER and VERODOVE_BENCH_SIM name other programs to measure (a baseline
// built from another revision). Run from a Release build:
//   ./bench_session_burst --busy=8 --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/e2e/e2e_process.h"
#include "../support/busy_processes.h"
#include "../support/descriptor_limit.h"
#include "../support/instrument_server.h"
#include "../support/run_benchmarks.h"
#include "../support/wait_figures.h"
#include "server/session/session_threads.h"

namespace {

using namespace trlab;
using namespace trlab::e2e;
using bench::millis;

int busyProcesses = 0;  // set from the command line in main

constexpr int kClientThreads = 16;
constexpr auto kPatience = std::chrono::seconds(10);
constexpr double kMemorySlackMiB = 16;
// How long after a burst the server is watched: the keep-alive of the session threads this
// build has, and 5 s.
constexpr auto kWatch = impl::SessionThreadsImpl::kKeepAlive + std::chrono::seconds(5);

struct ServerFigures {
    long threads = 0;
    double residentMiB = 0;
};

ServerFigures figuresOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    ServerFigures figures;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            figures.threads = std::atol(line.c_str() + 8);
        } else if (line.rfind("VmRSS:", 0) == 0) {
            figures.residentMiB = static_cast<double>(std::atol(line.c_str() + 6)) / 1024.0;
        }
    }
    return figures;
}

// One burst: every client connects, is greeted and answered, and stays until all are; then all
// leave together. Adds the answers' waits; returns the clients that failed.
int burst(std::uint16_t port, int clients, pid_t pid, std::vector<double>& answers,
          ServerFigures& height) {
    std::vector<int> sockets(static_cast<std::size_t>(clients), -1);
    std::atomic<int> failed{0};
    std::mutex lock;
    std::vector<std::thread> threads;
    for (int t = 0; t < kClientThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<double> own;
            for (int i = t; i < clients; i += kClientThreads) {
                const int s = connectLoopback(port);
                sockets[static_cast<std::size_t>(i)] = s;
                std::string greeting;
                if (s < 0 || !readUntil(s, "\r\n", greeting, kPatience)) {
                    ++failed;
                    continue;
                }
                const auto asked = Clock::now();
                sendText(s, "/qx/about/version ?\n");
                std::string answer;
                if (!readUntil(s, "\n", answer, kPatience)) {
                    ++failed;
                    continue;
                }
                own.push_back(millis(asked));
            }
            std::lock_guard<std::mutex> hold(lock);
            answers.insert(answers.end(), own.begin(), own.end());
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    height = figuresOf(pid);
    for (int s : sockets) {
        if (s >= 0) {
            ::close(s);
        }
    }
    return failed.load();
}

// Watches the server for kWatch from now: its figures at the end, and the seconds after which
// it stayed within `threadBound` threads and `residentBound` MiB (-1: it did not).
double watchAfter(pid_t pid, long threadBound, double residentBound, ServerFigures& end) {
    const auto start = Clock::now();
    double backSince = -1;
    while (Clock::now() - start < kWatch) {
        end = figuresOf(pid);
        const bool back = end.threads <= threadBound && end.residentMiB <= residentBound;
        if (!back) {
            backSince = -1;
        } else if (backSince < 0) {
            backSince = millis(start) / 1000.0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return backSince;
}

void BM_Burst(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    bench::InstrumentServer server("4490");
    if (!server.ready) {
        state.SkipWithError("server or simulator did not come up");
        return;
    }
    const pid_t pid = server.server->pid();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // settled
    for (auto _ : state) {
        bench::BusyProcesses busy(busyProcesses);
        const ServerFigures idle = figuresOf(pid);
        const long threadBound = idle.threads + static_cast<long>(impl::SessionThreadsImpl::kSpare);
        const double residentBound = idle.residentMiB + kMemorySlackMiB;
        std::vector<double> answers, answers2;
        ServerFigures height, unused, after, after2;
        const auto start = Clock::now();
        int failed = burst(server.port, clients, pid, answers, height);
        const double back = watchAfter(pid, threadBound, residentBound, after);
        failed += burst(server.port, clients, pid, answers2, unused);
        const double back2 = watchAfter(pid, threadBound, residentBound, after2);
        state.SetIterationTime(millis(start) / 1000.0);
        state.counters["idle_threads"] = static_cast<double>(idle.threads);
        state.counters["idle_MiB"] = idle.residentMiB;
        state.counters["burst_threads"] = static_cast<double>(height.threads);
        state.counters["after_threads"] = static_cast<double>(after.threads);
        state.counters["after_MiB"] = after.residentMiB;
        state.counters["back_s"] = back;
        state.counters["after2_threads"] = static_cast<double>(after2.threads);
        state.counters["after2_MiB"] = after2.residentMiB;
        state.counters["back2_s"] = back2;
        bench::reportWaits(state, "answer", bench::percentiles(answers));
        bench::reportWaits(state, "answer2", bench::percentiles(answers2));
        state.counters["failed"] = failed;
    }
}

// A client of the burst that comes and goes: its socket, when it connected, and what it has
// received of the line it waits for.
struct Comer {
    int socket = -1;
    Clock::time_point connected;
    bool greeted = false;
    std::string received;
};

// One thread's share of the burst: connects each client, then serves them all together until
// each has its answer (then closes it) or the patience runs out. Returns the clients that
// failed; adds the first answers' waits.
int comeAndGo(std::uint16_t port, int count, std::vector<double>& waits) {
    std::vector<Comer> comers(static_cast<std::size_t>(count));
    for (Comer& comer : comers) {
        comer.connected = Clock::now();
        comer.socket = connectLoopback(port);
    }
    int failed = 0;
    int open = 0;
    for (const Comer& comer : comers) {
        if (comer.socket < 0) {
            ++failed;
        } else {
            ++open;
        }
    }
    const auto until = Clock::now() + kPatience;
    char buffer[4096];
    std::vector<pollfd> entries;
    std::vector<Comer*> of;
    while (open > 0 && Clock::now() < until) {
        entries.clear();
        of.clear();
        for (Comer& comer : comers) {
            if (comer.socket >= 0) {
                entries.push_back(pollfd{comer.socket, POLLIN, 0});
                of.push_back(&comer);
            }
        }
        if (::poll(entries.data(), entries.size(), 10) <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].revents == 0) {
                continue;
            }
            Comer& comer = *of[i];
            const ssize_t n = ::recv(comer.socket, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(comer.socket);
                comer.socket = -1;
                ++failed;
                --open;
                continue;
            }
            comer.received.append(buffer, static_cast<std::size_t>(n));
            if (!comer.greeted) {
                const auto end = comer.received.find("\r\n");
                if (end == std::string::npos) {
                    continue;
                }
                comer.greeted = true;
                comer.received.erase(0, end + 2);
                sendText(comer.socket, "/qx/about/version ?\n");
            }
            if (comer.received.find('\n') != std::string::npos) {
                waits.push_back(millis(comer.connected));
                ::close(comer.socket);
                comer.socket = -1;
                --open;
            }
        }
    }
    for (Comer& comer : comers) {
        if (comer.socket >= 0) {
            ::close(comer.socket);
            ++failed;
        }
    }
    return failed;
}

void BM_BurstComeAndGo(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    bench::InstrumentServer server("4490");
    if (!server.ready) {
        state.SkipWithError("server or simulator did not come up");
        return;
    }
    const pid_t pid = server.server->pid();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // settled
    for (auto _ : state) {
        bench::BusyProcesses busy(busyProcesses);
        const ServerFigures idle = figuresOf(pid);
        std::atomic<bool> serving{true};
        std::atomic<long> mostThreads{idle.threads};
        std::thread sampler([&] {
            while (serving.load()) {
                mostThreads = std::max(mostThreads.load(), figuresOf(pid).threads);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        std::vector<double> waits;
        std::mutex lock;
        std::atomic<int> failed{0};
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kClientThreads; ++t) {
            const int count = clients / kClientThreads + (t < clients % kClientThreads ? 1 : 0);
            threads.emplace_back([&, count] {
                std::vector<double> own;
                failed += comeAndGo(server.port, count, own);
                std::lock_guard<std::mutex> hold(lock);
                waits.insert(waits.end(), own.begin(), own.end());
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        state.SetIterationTime(millis(start) / 1000.0);
        serving = false;
        sampler.join();
        ServerFigures after;
        const double back =
            watchAfter(pid, idle.threads + static_cast<long>(impl::SessionThreadsImpl::kSpare),
                       idle.residentMiB + kMemorySlackMiB, after);
        state.counters["idle_threads"] = static_cast<double>(idle.threads);
        state.counters["burst_threads"] = static_cast<double>(mostThreads.load());
        state.counters["back_s"] = back;
        state.counters["first_p50_ms"] = bench::quantile(waits, 0.5);
        state.counters["first_p95_ms"] = bench::quantile(waits, 0.95);
        state.counters["first_max_ms"] = bench::quantile(waits, 1.0);
        state.counters["failed"] = failed.load();
    }
}

BENCHMARK(BM_BurstComeAndGo)
    ->ArgNames({"clients"})
    ->Args({1000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Burst)
    ->ArgNames({"clients"})
    ->Args({1000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // A thousand clients at once: as many descriptors as this program may have.
    trlab::bench::raiseDescriptorLimit();
    return trlab::bench::RunBenchmarks(
        argc, argv, {{"--busy=", [](const char* n) { busyProcesses = std::atoi(n); }}});
}
