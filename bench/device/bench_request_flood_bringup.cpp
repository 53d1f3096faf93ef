// A flood at an instrument that is brought up again, and what it costs the bring-up and the
// other clients. veRodoveSim runs two instruments; `flooders` ASCII clients send pipelined
// wildcard reads of the 64 user registers of CPU 0 of the first and read the answers as they
// come. Once the flood runs, the first instrument reads its feature list again (the simulator
// spoils an IN packet), while a bystander reads /qx/about/version and a setting of the second
// instrument, one request at a time. With no flooder: the same bring-up alone (the control).
//
// Reported: bringup_ms (from the spoiled packet to the instrument's "change" on /QX/TREES); the
// bystander's waits for the server's node (qx_*) and for the other instrument (other_*) while
// the bring-up runs: median, 99th percentile and maximum in milliseconds, and how many
// (bystander_reads); and whether the flood was still answered when the bring-up ended
// (flood_answers, counted over the whole run).
//
// BM_QxBesideRestartsUnderChurn: both instruments stream four demodulators each to an ASCII
// reader (the dispatcher's passes are long), `churners` clients connect, subscribe to both
// instruments whole, read for half a second, unsubscribe and leave, again and again, and the
// two instruments are brought up again in turn (`restarts` times in all; with --seconds=S one
// every 4 s for S seconds instead), while a bystander reads /qx/about/version one request at a
// time. Reported: the bystander's waits (qx_* as above, over the whole run, and qx_over_1s,
// those over a second), the bring-ups' mean and longest (bringup_mean_ms, bringup_max_ms), the
// churners' rounds (churn_rounds) and how long their subscriptions to both took (subs_p50_ms,
// subs_p99_ms, subs_over_1s: from sending them to the answer of a /qx read sent behind them),
// the subscriptions that timed out in the server ("Can't get exclusive access", timeouts),
// and how many bring-ups ended within 120 s (bringups_done; the run ends at the first that does
// not). With no churner: the restarts beside the streams alone.
//
// Options (before the benchmark library's own):
//   --busy=N     runs N processes that spin on a core each beside the server while a case runs
//   --seconds=S  the churn case brings the instruments up again every 4 s for S seconds
//
// Run from a Release build:
//   ./bench_request_flood_bringup --benchmark_counters_tabular=true
//   ./bench_request_flood_bringup --busy=8 --seconds=90
//   --benchmark_filter='Churn/churners:12/restarts:6'
//   --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/e2e/demod_stream_client.h"
#include "../../tests/e2e/e2e_process.h"
#include "../support/busy_processes.h"
#include "../support/instrument_server.h"
#include "../support/run_benchmarks.h"
#include "../support/wait_figures.h"

namespace {

using namespace trlab;
using namespace trlab::e2e;

constexpr const char* kSerial = "4431";  // flooded and brought up again; 4432 beside it
constexpr std::size_t kReads = 4000;     // per flooder: more than a bring-up lasts
constexpr auto kRestartEvery = std::chrono::seconds(4);  // with --seconds

// Set from the command line in main.
int busyProcesses = 0;
std::chrono::seconds churnSeconds{0};  // 0: `restarts` bring-ups

struct Rig : bench::InstrumentServer {
    Rig() : InstrumentServer(kSerial, 2) { std::this_thread::sleep_for(std::chrono::seconds(3)); }
};

Rig& rig() {
    static Rig instance;
    return instance;
}

using bench::millis;
using bench::Percentiles;
using bench::percentiles;

// One pipelining client: sends its reads from one thread and drains the answers in another,
// counting the answer lines, until stopped.
struct Flooder {
    int socket = -1;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> answers{0};
    std::thread sender, reader;

    void start(const std::string& text) {
        sender = std::thread([this, text] { sendText(socket, text); });
        reader = std::thread([this] {
            std::string pending;
            while (!stop && receiveSome(socket, pending, std::chrono::milliseconds(20))) {
                answers +=
                    static_cast<std::size_t>(std::count(pending.begin(), pending.end(), '\n'));
                pending.clear();
            }
        });
    }
    void end() {
        stop = true;
        ::shutdown(socket, SHUT_RDWR);  // lets the sender go
        sender.join();
        reader.join();
        ::close(socket);
    }
};

void BM_FloodAtAnInstrumentBroughtUpAgain(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError("server or simulator did not come up");
        return;
    }
    const auto flooders = static_cast<std::size_t>(state.range(0));
    bench::BusyProcesses busy(busyProcesses);
    const std::string serial = kSerial;
    const std::string other = std::to_string(std::stoi(serial) + 1);

    const int trees = r.connect();
    sendText(trees, "subs /qx/trees\n");
    const int bystander = r.connect();

    std::string request;
    for (std::size_t i = 0; i < kReads; ++i) {
        request += "/dev" + serial + "/cpus/0/userregs/* ?\n";
    }
    std::vector<std::unique_ptr<Flooder>> flood;
    for (std::size_t i = 0; i < flooders; ++i) {
        flood.push_back(std::make_unique<Flooder>());
        flood.back()->socket = r.connect();
    }

    double bringUp = 0;
    std::vector<double> qxWaits, otherWaits;
    std::size_t answersAtEnd = 0;
    for (auto _ : state) {
        for (auto& f : flood) {
            f->start(request);
        }
        // The flood is under way once every flooder has answers.
        waitFor([&] {
            return std::all_of(flood.begin(), flood.end(),
                               [](const auto& f) { return f->answers.load() > 0; });
        });
        std::atomic<bool> bringingUp{true};
        std::thread reads([&] {
            const std::string qx = "/qx/about/version ?\n";
            const std::string dev = "/dev" + other + "/demods/0/order ?\n";
            for (int i = 0; bringingUp; ++i) {
                const bool isQx = i % 2 == 0;
                std::string answer;
                const auto start = Clock::now();
                sendText(bystander, isQx ? qx : dev);
                // A byte array's answer line ends in "\n" alone.
                if (!readUntil(bystander, "\n", answer, std::chrono::seconds(60))) {
                    break;
                }
                (isQx ? qxWaits : otherWaits).push_back(millis(start));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::string events;
        receiveSome(trees, events, std::chrono::milliseconds(0));
        events.clear();
        const auto start = Clock::now();
        simControl(r.folder.path / "sim.ctl", "fault kt5-" + serial + " address");
        const bool changed = readUntil(trees, "/QX/TREES: change DEV" + serial + "\r\n", events,
                                       std::chrono::seconds(120));
        bringUp = millis(start);
        bringingUp = false;
        reads.join();
        for (auto& f : flood) {
            answersAtEnd += f->answers.load();
        }
        if (!changed) {
            state.SkipWithError("the instrument was not brought up again");
        }
        state.SetIterationTime(bringUp / 1000.0);
    }
    for (auto& f : flood) {
        f->end();
    }
    ::close(bystander);
    ::close(trees);
    // The instrument settles before the next case.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const Percentiles qx = percentiles(qxWaits);
    const Percentiles dev = percentiles(otherWaits);
    state.counters["bringup_ms"] = bringUp;
    state.counters["qx_p50_ms"] = qx.median;
    state.counters["qx_p99_ms"] = qx.p99;
    state.counters["qx_max_ms"] = qx.max;
    state.counters["other_p50_ms"] = dev.median;
    state.counters["other_p99_ms"] = dev.p99;
    state.counters["other_max_ms"] = dev.max;
    state.counters["bystander_reads"] = static_cast<double>(qxWaits.size() + otherWaits.size());
    state.counters["flood_answers"] = static_cast<double>(answersAtEnd);
}

BENCHMARK(BM_FloodAtAnInstrumentBroughtUpAgain)
    ->ArgNames({"flooders"})
    ->Args({0})
    ->Args({1})
    ->Args({2})
    ->Args({4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// How long the churners' subscriptions took, in milliseconds.
struct SubscriptionTimes {
    std::mutex lock;
    std::vector<double> ms;
};

// Connects, subscribes to both instruments whole, reads for half a second, unsubscribes and
// leaves, until stopped. The subscriptions are timed to the answer of a /qx read sent behind
// them (the session carries out a client's requests one at a time).
void churn(Rig& r, const std::string& serial, const std::string& other, std::atomic<bool>& stop,
           std::atomic<std::size_t>& rounds, SubscriptionTimes& times) {
    const std::string answer = "/QX/ABOUT/VERSION: ";
    while (!stop) {
        const int s = r.connect(std::chrono::seconds(60));
        if (s < 0) {
            continue;
        }
        const auto start = Clock::now();
        sendText(s, "subs /dev" + serial + "\nsubs /dev" + other + "\n/qx/about/version ?\n");
        std::string received;
        bool answered = false;
        const auto until = start + std::chrono::milliseconds(500);
        while (!stop && (!answered || Clock::now() < until) &&
               receiveSome(s, received, std::chrono::milliseconds(20))) {
            if (!answered && received.find(answer) != std::string::npos) {
                answered = true;
                std::lock_guard guard(times.lock);
                times.ms.push_back(millis(start));
            }
            // What may hold the start of the answer's line stays for the next look.
            received.erase(0,
                           received.size() > answer.size() ? received.size() - answer.size() : 0);
        }
        sendText(s, "unsubs /dev" + serial + "\nunsubs /dev" + other + "\n");
        receiveSome(s, received, std::chrono::milliseconds(20));
        ::close(s);
        ++rounds;
    }
}

void BM_QxBesideRestartsUnderChurn(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError("server or simulator did not come up");
        return;
    }
    const auto churners = static_cast<std::size_t>(state.range(0));
    const int restarts = static_cast<int>(state.range(1));
    const std::string serials[] = {kSerial, std::to_string(std::stoi(kSerial) + 1)};

    const int trees = r.connect();
    sendText(trees, "subs /qx/trees\n");
    const int bystander = r.connect();
    // The streams, read as text as fast as they come; subscribed again now and then, since a
    // bring-up ends the subscriptions to its instrument.
    const int streams = r.connect();
    for (const std::string& serial : serials) {
        sendText(streams, "/dev" + serial + "/demods/0/rate 100000\n/dev" + serial +
                              "/demods/1/rate 100000\n/dev" + serial +
                              "/demods/2/rate 100000\n/dev" + serial + "/demods/3/rate 100000\n");
    }
    std::atomic<bool> stop{false};
    std::thread streamReader([&] {
        std::string received;
        auto resubscribed = Clock::time_point{};
        while (!stop) {
            if (Clock::now() - resubscribed > std::chrono::milliseconds(500)) {
                for (const std::string& serial : serials) {
                    sendText(streams, "subs /dev" + serial + "/demods/*/sample\n");
                }
                resubscribed = Clock::now();
            }
            if (!receiveSome(streams, received, std::chrono::milliseconds(20))) {
                break;
            }
            received.clear();
        }
    });
    bench::BusyProcesses busy(busyProcesses);
    const std::size_t logFrom = r.server->log().size();
    std::atomic<std::size_t> rounds{0};
    SubscriptionTimes subscriptions;
    std::vector<std::thread> churning;
    for (std::size_t i = 0; i < churners; ++i) {
        churning.emplace_back(
            [&] { churn(r, serials[0], serials[1], stop, rounds, subscriptions); });
    }
    std::vector<double> qxWaits;
    std::thread reads([&] {
        const std::string qx = "/qx/about/version ?\n";
        while (!stop) {
            std::string answer;
            const auto start = Clock::now();
            sendText(bystander, qx);
            const bool answered = readUntil(bystander, "\n", answer, std::chrono::seconds(120));
            qxWaits.push_back(millis(start));  // also a wait that ran out
            if (!answered) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    std::vector<double> bringUps;
    bool allChanged = true;
    for (auto _ : state) {
        // The churn and the streams under way first.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto runStart = Clock::now();
        const auto more = [&](int i) {
            return churnSeconds.count() > 0 ? Clock::now() - runStart < churnSeconds : i < restarts;
        };
        for (int i = 0; more(i) && allChanged; ++i) {
            const std::string& serial = serials[i % 2];
            const auto restartStart = Clock::now();
            std::string events;
            receiveSome(trees, events, std::chrono::milliseconds(0));
            events.clear();
            const auto start = Clock::now();
            simControl(r.folder.path / "sim.ctl", "fault kt5-" + serial + " address");
            allChanged = readUntil(trees, "/QX/TREES: change DEV" + serial + "\r\n", events,
                                   std::chrono::seconds(120));
            bringUps.push_back(millis(start));
            if (churnSeconds.count() > 0) {
                std::this_thread::sleep_until(restartStart + kRestartEvery);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        }
        state.SetIterationTime(millis(runStart) / 1000.0);
    }
    stop = true;
    ::shutdown(bystander, SHUT_RDWR);
    ::shutdown(streams, SHUT_RDWR);
    reads.join();
    streamReader.join();
    for (auto& t : churning) {
        t.join();
    }
    for (const std::string& serial : serials) {
        const int s = r.connect();
        sendText(s, "/dev" + serial + "/demods/*/enable 0\n");
        std::string answer;
        readUntil(s, "\n", answer, std::chrono::seconds(30));
        ::close(s);
    }
    ::close(bystander);
    ::close(streams);
    ::close(trees);
    // A bring-up that did not end within its limit ends the run; the figures stand, with
    // bringups_done telling how many ended.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const std::string log = r.server->log();
    std::size_t timeouts = 0;
    for (std::size_t at = log.find("Can't get exclusive access", logFrom); at != std::string::npos;
         at = log.find("Can't get exclusive access", at + 1)) {
        ++timeouts;
    }
    const Percentiles qx = percentiles(qxWaits);
    const Percentiles subs = percentiles(subscriptions.ms);
    const auto overASecond = [](const std::vector<double>& ms) {
        return static_cast<double>(
            std::count_if(ms.begin(), ms.end(), [](double m) { return m > 1000.0; }));
    };
    double sum = 0, longest = 0;
    for (double b : bringUps) {
        sum += b;
        longest = std::max(longest, b);
    }
    state.counters["qx_p50_ms"] = qx.median;
    state.counters["qx_p99_ms"] = qx.p99;
    state.counters["qx_max_ms"] = qx.max;
    state.counters["qx_reads"] = static_cast<double>(qxWaits.size());
    state.counters["qx_over_1s"] = overASecond(qxWaits);
    state.counters["subs_p50_ms"] = subs.median;
    state.counters["subs_p99_ms"] = subs.p99;
    state.counters["subs_over_1s"] = overASecond(subscriptions.ms);
    state.counters["timeouts"] = static_cast<double>(timeouts);
    state.counters["bringup_mean_ms"] = bringUps.empty() ? 0 : sum / bringUps.size();
    state.counters["bringup_max_ms"] = longest;
    state.counters["churn_rounds"] = static_cast<double>(rounds.load());
    state.counters["bringups_done"] =
        static_cast<double>(allChanged ? bringUps.size() : bringUps.size() - 1);
}

BENCHMARK(BM_QxBesideRestartsUnderChurn)
    ->ArgNames({"churners", "restarts"})
    ->Args({0, 6})
    ->Args({12, 6})
    ->Args({12, 16})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Takes this program's own options out before the benchmark library sees the rest.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--busy=", 7) == 0) {
            busyProcesses = std::atoi(argv[i] + 7);
        } else if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            churnSeconds = std::chrono::seconds(std::atoi(argv[i] + 10));
        } else {
            rest.push_back(argv[i]);
        }
    }
    return trlab::bench::RunBenchmarks(rest);
}
