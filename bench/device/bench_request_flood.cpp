// A flood of wildcard reads through real processes, and what it costs the other clients of
// the same instrument: veRodoveSim streams demodulator 0 at the full rate to one binary
// subscriber, two bystanders set and read back a demodulator setting in a loop (one round trip
// at a time), and `flooders` clients each send their wildcard reads of the 64 user registers of
// CPU 0 in one go and read the answers as they come. With no flooder the same clients run for
// 5 s: the stream's loss and the round trips that the machine itself costs.
//
// Reported: answers_per_s (all flooders' answers over the time from the first request to the
// last answer), answered and expected; the bystanders' round trips of a set (set_*) and of a get
// (get_*) while the flood runs: median, 99th percentile and maximum in milliseconds, and how
// many (bystander_trips); the subscriber's samples and lost samples (gaps between time stamps)
// over the flood; and the server's log lines that would tell of trouble (overflow lines,
// "Can't get stats", bring-ups of the instrument).
//
// Run from a Release build:
//   ./bench_request_flood --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/e2e/demod_stream_client.h"
#include "../../tests/e2e/e2e_process.h"
#include "../support/instrument_server.h"
#include "../support/wait_figures.h"

namespace {

using namespace trlab;
using namespace trlab::e2e;

constexpr std::size_t kUserRegs = 64;
constexpr std::uint64_t kFullRatePeriod = 114;  // clock periods between samples

struct Rig : bench::InstrumentServer {
    Rig() : InstrumentServer("4421") {
        // The bring-up's first statistics and LED animation are over before anything counts.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
};

Rig& rig() {
    static Rig instance;
    return instance;
}

// The binary subscriber of demodulator 0, counting samples and gaps until stopped.
struct StreamReader {
    int socket = -1;
    std::atomic<bool> counting{false};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> samples{0};
    std::atomic<std::uint64_t> lost{0};
    std::thread thread;

    void run() {
        BinarySampleReader reader(socket);
        reader.reserve(17u << 20);
        std::vector<QXDemodSample> got;
        std::uint64_t last = 0;
        while (!stop) {
            got.clear();
            if (!reader.read(got, std::chrono::milliseconds(20))) {
                return;
            }
            reader.others.clear();
            for (const QXDemodSample& s : got) {
                const std::uint64_t step = s.timeStamp - last;
                if (counting && last != 0 && step * 2 >= kFullRatePeriod * 3 &&
                    step < kFullRatePeriod * 1000000) {
                    lost += (step + kFullRatePeriod / 2) / kFullRatePeriod - 1;
                }
                last = s.timeStamp;
            }
            if (counting) {
                samples += got.size();
            }
        }
    }
};

using bench::millis;
using bench::Percentiles;
using bench::percentiles;

// Counts the answer lines of the user registers until `count` came or nothing came for 30 s.
std::size_t readAnswers(int socket, std::size_t count) {
    const std::string prefix = "/DEV4421/CPUS/0/USERREGS/";
    std::string pending;
    std::size_t answered = 0;
    auto until = Clock::now() + std::chrono::seconds(30);
    while (answered < count && Clock::now() < until) {
        const std::size_t before = pending.size();
        if (!receiveSome(socket, pending, std::chrono::milliseconds(50))) {
            break;
        }
        if (pending.size() != before) {
            until = Clock::now() + std::chrono::seconds(30);
        }
        std::size_t at = 0;
        for (std::size_t end; (end = pending.find('\n', at)) != std::string::npos; at = end + 1) {
            answered += pending.compare(at, prefix.size(), prefix) == 0 ? 1 : 0;
        }
        pending.erase(0, at);
    }
    return answered;
}

void BM_WildcardFlood(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError("server or simulator did not come up");
        return;
    }
    const auto flooders = static_cast<std::size_t>(state.range(0));
    const auto reads = static_cast<std::size_t>(state.range(1));

    StreamReader stream;
    stream.socket = r.connect();
    sendText(stream.socket, "/dev4421/demods/0/rate " + std::to_string(210e6 / 114.0) + "\n");
    std::string echo;
    readUntil(stream.socket, "\r\n", echo, std::chrono::seconds(10));
    sendText(stream.socket, "proto bin\n");
    std::string hello;
    readBytes(stream.socket, 18, hello);
    sendText(stream.socket, binaryRequest(11, 1, pathArgument("/dev4421/demods/0/sample")));
    stream.thread = std::thread([&] { stream.run(); });
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::vector<int> floodSockets;
    for (std::size_t i = 0; i < flooders; ++i) {
        floodSockets.push_back(r.connect());
    }
    std::vector<int> bystanders{r.connect(), r.connect()};
    const std::string logBefore = r.server->log();

    std::string request;
    for (std::size_t i = 0; i < reads; ++i) {
        request += "/dev4421/cpus/0/userregs/* ?\n";
    }
    std::atomic<bool> flooding{true};
    std::vector<double> setTrips, getTrips;
    std::mutex tripsLock;
    std::vector<std::thread> threads;
    for (std::size_t b = 0; b < bystanders.size(); ++b) {
        threads.emplace_back([&, b] {
            const int s = bystanders[b];
            const std::string node = "/dev4421/demods/" + std::to_string(2 + b) + "/order";
            std::vector<double> sets, gets;
            for (int i = 0; flooding; ++i) {
                std::string answer;
                auto start = Clock::now();
                sendText(s, node + " " + std::to_string(1 + i % 8) + "\n");
                if (!readUntil(s, "\r\n", answer, std::chrono::seconds(30))) {
                    break;
                }
                sets.push_back(millis(start));
                answer.clear();
                start = Clock::now();
                sendText(s, node + " ?\n");
                if (!readUntil(s, "\r\n", answer, std::chrono::seconds(30))) {
                    break;
                }
                gets.push_back(millis(start));
            }
            std::lock_guard guard(tripsLock);
            setTrips.insert(setTrips.end(), sets.begin(), sets.end());
            getTrips.insert(getTrips.end(), gets.begin(), gets.end());
        });
    }

    std::size_t answered = 0;
    double seconds = 0;
    for (auto _ : state) {
        stream.counting = true;
        const auto start = Clock::now();
        std::vector<std::thread> senders, readers;
        std::vector<std::size_t> counts(flooders);
        if (flooders == 0) {
            // The same clients without a flood: what the machine costs the stream and the
            // bystanders anyway.
            std::this_thread::sleep_for(std::chrono::seconds(5));
        }
        for (std::size_t i = 0; i < flooders; ++i) {
            senders.emplace_back([&, i] { sendText(floodSockets[i], request); });
            readers.emplace_back(
                [&, i] { counts[i] = readAnswers(floodSockets[i], reads * kUserRegs); });
        }
        for (auto& t : readers) {
            t.join();
        }
        seconds = millis(start) / 1000.0;
        stream.counting = false;
        for (auto& t : senders) {
            t.join();
        }
        for (std::size_t c : counts) {
            answered += c;
        }
        state.SetIterationTime(seconds);
    }
    flooding = false;
    for (auto& t : threads) {
        t.join();
    }
    stream.stop = true;
    stream.thread.join();
    for (int s : floodSockets) {
        ::close(s);
    }
    for (int s : bystanders) {
        ::close(s);
    }
    sendText(stream.socket, binaryRequest(13, 2, pathArgument("/dev4421/demods/0/sample")));
    ::close(stream.socket);

    const std::string log = r.server->log().substr(logBefore.size());
    const Percentiles set = percentiles(setTrips);
    const Percentiles get = percentiles(getTrips);
    state.counters["answered"] = static_cast<double>(answered);
    state.counters["expected"] = static_cast<double>(flooders * reads * kUserRegs);
    state.counters["answers_per_s"] = seconds > 0 ? static_cast<double>(answered) / seconds : 0;
    state.counters["set_p50_ms"] = set.median;
    state.counters["set_p99_ms"] = set.p99;
    state.counters["set_max_ms"] = set.max;
    state.counters["get_p50_ms"] = get.median;
    state.counters["get_p99_ms"] = get.p99;
    state.counters["get_max_ms"] = get.max;
    state.counters["bystander_trips"] = static_cast<double>(setTrips.size() + getTrips.size());
    state.counters["samples"] = static_cast<double>(stream.samples);
    state.counters["lost"] = static_cast<double>(stream.lost);
    state.counters["overflow_lines"] = static_cast<double>(occurrences(log, "OVERFLOW"));
    state.counters["stats_failures"] = static_cast<double>(occurrences(log, "Can't get stats"));
    state.counters["bring_ups"] = static_cast<double>(occurrences(log, "Got QXSerial"));
}

BENCHMARK(BM_WildcardFlood)
    ->ArgNames({"flooders", "reads"})
    ->Args({0, 0})
    ->Args({1, 2000})
    ->Args({4, 400})
    ->Args({4, 2000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One client pipelines 3,000 wildcard reads of the 64 user registers in one go: how soon the
// first answer comes (first_answer_ms, from the send to the first answer line or binary reply
// 6) and the longest time nothing came while the answers were due (max_silence_ms). The
// binary client (binary=1) is also subscribed to demodulator 0 at 460 kSa/s: its own samples
// and the ones lost over the run.
void BM_PipelinedReads(benchmark::State& state) {
    Rig& r = rig();
    if (!r.ready) {
        state.SkipWithError("server or simulator did not come up");
        return;
    }
    constexpr std::size_t kReads = 3000;
    constexpr std::uint64_t kPeriod = kFullRatePeriod * 4;  // 460 kSa/s
    const bool binary = state.range(0) != 0;
    const int s = r.connect();
    std::string request;
    if (binary) {
        sendText(s, "/dev4421/demods/0/rate " + std::to_string(210e6 / kPeriod) + "\n");
        std::string echo;
        readUntil(s, "\r\n", echo, std::chrono::seconds(10));
        sendText(s, "proto bin\n");
        std::string hello;
        readBytes(s, 18, hello);
        sendText(s, binaryRequest(11, 1, pathArgument("/dev4421/demods/0/sample")));
        for (std::size_t i = 0; i < kReads; ++i) {
            request += binaryRequest(4, static_cast<std::uint16_t>(i + 2),
                                     pathArgument("/dev4421/cpus/0/userregs/*"));
        }
    } else {
        for (std::size_t i = 0; i < kReads; ++i) {
            request += "/dev4421/cpus/0/userregs/* ?\n";
        }
    }
    BinarySampleReader samples(s);
    samples.reserve(17u << 20);
    std::vector<QXDemodSample> got;
    if (binary) {
        // The stream runs before the flood starts.
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (got.size() < 100000 && Clock::now() < until) {
            samples.read(got, std::chrono::milliseconds(20));
        }
        samples.others.clear();
        got.clear();
    }

    double firstAnswer = 0, maxSilence = 0, seconds = 0;
    std::size_t answered = 0;
    std::uint64_t lost = 0, streamed = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::thread sender([&] { sendText(s, request); });
        auto lastData = Clock::now();
        std::string pending;
        const std::size_t expected = kReads * kUserRegs;
        const auto until = Clock::now() + std::chrono::seconds(120);
        while (answered < expected && Clock::now() < until) {
            std::size_t now = 0;
            if (binary) {
                const std::size_t before = got.size();
                if (!samples.read(got, std::chrono::milliseconds(5))) {
                    break;
                }
                for (const std::string& m : samples.others) {
                    const auto type = le<std::uint16_t>(m, 0);
                    if (type == 6 && firstAnswer == 0) {
                        firstAnswer = millis(start);
                    }
                    now += type == 15 ? 1 : 0;
                }
                if (got.size() != before || !samples.others.empty()) {
                    maxSilence = std::max(maxSilence, millis(lastData));
                    lastData = Clock::now();
                }
                samples.others.clear();
            } else {
                const std::size_t before = pending.size();
                if (!receiveSome(s, pending, std::chrono::milliseconds(5))) {
                    break;
                }
                if (pending.size() != before) {
                    if (firstAnswer == 0) {
                        firstAnswer = millis(start);
                    }
                    maxSilence = std::max(maxSilence, millis(lastData));
                    lastData = Clock::now();
                }
                now = static_cast<std::size_t>(std::count(pending.begin(), pending.end(), '\n'));
                pending.erase(
                    0, pending.rfind('\n') == std::string::npos ? 0 : pending.rfind('\n') + 1);
            }
            answered += now;
        }
        seconds = millis(start) / 1000.0;
        sender.join();
        state.SetIterationTime(seconds);
    }
    if (binary) {
        lost = lostSamples(got, kPeriod);
        streamed = got.size();
        sendText(s, binaryRequest(13, 1, pathArgument("/dev4421/demods/0/sample")));
    }
    ::close(s);
    state.counters["first_answer_ms"] = firstAnswer;
    state.counters["max_silence_ms"] = maxSilence;
    state.counters["answered"] = static_cast<double>(answered);
    state.counters["expected"] = static_cast<double>(kReads * kUserRegs);
    state.counters["samples"] = static_cast<double>(streamed);
    state.counters["lost"] = static_cast<double>(lost);
}

BENCHMARK(BM_PipelinedReads)
    ->ArgNames({"binary"})
    ->Args({0})
    ->Args({1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
