// New clients beside clients that come and go, full-rate streams and idle clients, as a lab's
// clients see the server: how soon a new client is greeted and answered, how soon one is taken
// in when the sessions' memory is full, and how soon the server stops. veRodove and veRodoveSim
// (three instruments) run in processes of their own.
//
// BM_FirstAnswerUnderChurn: the three instruments stream demodulators 0 to 2 each at the full
// rate, nine binary clients read one stream each at 300 kB/s, and `churners` clients come and
// go for --seconds: each connects, reads its greeting, asks /qx/about/version once, stays up
// to 0.2 s and leaves (every third with a reset), again and again. Reported: the greeting's
// wait from the connect (greeting_p50_ms), the answer's wait from the request's send
// (answer_p50_ms, answer_p95_ms, answer_max_ms), the connections completed and those whose
// greeting or answer did not come within 10 s (unanswered).
//
// BM_AdmissionUnderChurn: the server at the smallest budget (VERODOVE_SESSION_MEMORY=16). Quiet
// clients (greeted, asking nothing) and `idle` clients that pipelined 200 listings of the whole
// tree (4 KiB receive buffers) and never read them fill the room for the sessions' bases;
// `idle_s` seconds later (130: past the 2 minutes after which a client that has taken nothing
// may be ended) `newcomers` new clients try to get in, each again 0.1 s after it was turned
// away, and stay. Reported: each
// newcomer's wait from its first try to its greeting (admit_p50_ms, admit_max_ms), how many were
// let in on the first try (first_try) and in all (admitted), and how far the sessions the server
// holds (its client sockets, less those of newcomers still waiting for their first line) went past
// those it held with the budget full (cap; over_cap_max), sampled every 5 ms, with the time spent
// past it (over_cap_ms).
//
// BM_AdmissionBesideSlowReaders: at the smallest budget with one instrument, slow readers of
// large answers (1 KiB every 200 ms with the default receive buffer, with 1 MiB, with 1 MiB on
// 1400-byte segments; 8 KiB every 200 ms; 40 wildcard reads taken in 2 KiB sips) and `idle`
// clients that asked as much and never read, then quiet clients until one is turned away;
// `idle_s` seconds later a newcomer every 1.5 s for 30 s, the first a slow reader itself.
// Reported: the readers ended (readers_ended: none may be), the idle clients ended
// (idle_ended), the newcomers let in and turned away (admitted, refused) and the longest wait
// for the greeting or the refusal (admit_max_ms, refusal_max_ms).
//
// BM_StopUnderChurn: the streams and readers of the first case, `churners` clients coming and
// going; after --seconds the server gets SIGTERM while they go on. Reported: the time from the
// signal to the server's exit (stop_ms; 60,000 when it did not end within a minute).
//
// Options (before the benchmark library's own):
//   --busy=N      runs N processes that spin on a core each beside the server while a case is
//                 measured (a lab computer busy with other programs)
//   --seconds=S   how long the clients come and go (default 30 for the first case, 5 for the
//                 stop)
// VERODOVE_BENCH_SERVER and VERODOVE_BENCH_SIM name other programs to measure (a baseline
// built from another revision). Run from a Release build:
//   ./bench_session_churn --busy=8 --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/e2e/demod_stream_client.h"
#include "../../tests/e2e/e2e_process.h"
#include "../support/busy_processes.h"
#include "../support/descriptor_limit.h"
#include "../support/instrument_server.h"
#include "../support/run_benchmarks.h"
#include "../support/wait_figures.h"

namespace {

using namespace trlab;
using namespace trlab::e2e;
using bench::millis;
using bench::quantile;

// Set from the command line in main.
int busyProcesses = 0;
double churnSeconds = 0;  // 0: each case's own

constexpr int kInstruments = 3;
constexpr int kStreamsPerInstrument = 3;
constexpr double kFullRate = 210e6 / 114.0;
constexpr std::size_t kReaderBytesPerSecond = 300000;
constexpr auto kPatience = std::chrono::seconds(10);

double seconds(double caseDefault) {
    return churnSeconds > 0 ? churnSeconds : caseDefault;
}

std::string serial(int instrument) {
    return std::to_string(4470 + instrument);
}

// A reset instead of an orderly close, as a client that is killed or a port probe leaves.
void resetAndClose(int socket) {
    linger hard{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(socket);
}

// The three instruments with demodulators 0 to 2 streaming at the full rate, and a binary reader
// on each stream taking 300 kB/s, until destroyed.
class StreamingRig {
  public:
    StreamingRig() : server_(serial(0), kInstruments) {
        if (!server_.ready) {
            return;
        }
        const int control = server_.connect();
        for (int i = 0; i < kInstruments && control >= 0; ++i) {
            for (int d = 0; d < kStreamsPerInstrument; ++d) {
                sendText(control, "/dev" + serial(i) + "/demods/" + std::to_string(d) + "/rate " +
                                      std::to_string(kFullRate) + "\n");
                std::string echo;
                readUntil(control, "\r\n", echo, std::chrono::seconds(30));
            }
        }
        ::close(control);
        for (int i = 0; i < kInstruments; ++i) {
            for (int d = 0; d < kStreamsPerInstrument; ++d) {
                const int s = server_.connect();
                if (s < 0) {
                    continue;
                }
                sendText(s, "proto bin\n");
                std::string hello;
                readBytes(s, 18, hello);
                sendText(s, binaryRequest(11, 1,
                                          pathArgument("/dev" + serial(i) + "/demods/" +
                                                       std::to_string(d) + "/sample")));
                readers_.emplace_back([this, s] { read(s); });
                sockets_.push_back(s);
            }
        }
        ready_ = sockets_.size() == kInstruments * kStreamsPerInstrument;
    }
    ~StreamingRig() {
        stop_ = true;
        for (auto& t : readers_) {
            t.join();
        }
        for (int s : sockets_) {
            ::close(s);
        }
    }

    bool ready() const { return ready_; }
    bench::InstrumentServer& server() { return server_; }

  private:
    // Takes the stream at kReaderBytesPerSecond, in 10 ms steps.
    void read(int socket) {
        std::vector<char> buffer(kReaderBytesPerSecond / 100);
        auto next = Clock::now();
        while (!stop_) {
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
            if (::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT) == 0) {
                return;
            }
        }
    }

    bench::InstrumentServer server_;
    std::vector<std::thread> readers_;
    std::vector<int> sockets_;
    std::atomic<bool> stop_{false};
    bool ready_ = false;
};

// Clients that come and go until stopped: each connects, reads its greeting, asks
// /qx/about/version, stays up to 0.2 s and leaves, every third with a reset.
class Churn {
  public:
    Churn(std::uint16_t port, int clients) {
        for (int i = 0; i < clients; ++i) {
            threads_.emplace_back([this, port, i] { churn(port, static_cast<unsigned>(i)); });
        }
    }
    ~Churn() { stop(); }
    void stop() {
        stop_ = true;
        for (auto& t : threads_) {
            t.join();
        }
        threads_.clear();
    }

    std::vector<double> greetings, answers;
    std::size_t completed = 0, unanswered = 0;

  private:
    void churn(std::uint16_t port, unsigned seed) {
        std::mt19937 random(seed * 7919u + 17u);
        std::uniform_int_distribution<int> stay(0, 200);
        std::vector<double> ownGreetings, ownAnswers;
        std::size_t ownCompleted = 0, ownUnanswered = 0;
        for (unsigned round = 0; !stop_; ++round) {
            const auto start = Clock::now();
            const int s = connectLoopback(port);
            if (s < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            std::string greeting;
            const bool greeted = readUntil(s, "\r\n", greeting, kPatience);
            bool answered = false;
            if (greeted && greeting.find("refused") == std::string::npos) {
                ownGreetings.push_back(millis(start));
                const auto asked = Clock::now();
                sendText(s, "/qx/about/version ?\n");
                std::string answer;
                answered = readUntil(s, "\n", answer, kPatience);
                ownAnswers.push_back(millis(asked));
            }
            ownUnanswered += answered ? 0 : 1;
            if (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(stay(random)));
            }
            if ((round + seed) % 3 == 0) {
                resetAndClose(s);
            } else {
                ::close(s);
            }
            ownCompleted += answered ? 1 : 0;
        }
        std::lock_guard<std::mutex> hold(lock_);
        greetings.insert(greetings.end(), ownGreetings.begin(), ownGreetings.end());
        answers.insert(answers.end(), ownAnswers.begin(), ownAnswers.end());
        completed += ownCompleted;
        unanswered += ownUnanswered;
    }

    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
};

void BM_FirstAnswerUnderChurn(benchmark::State& state) {
    const int churners = static_cast<int>(state.range(0));
    StreamingRig rig;
    if (!rig.ready()) {
        state.SkipWithError("server, simulator or streams did not come up");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the streams under way
    for (auto _ : state) {
        bench::BusyProcesses busy(busyProcesses);
        const auto start = Clock::now();
        Churn clients(rig.server().port, churners);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds(30)));
        clients.stop();
        state.SetIterationTime(millis(start) / 1000.0);
        state.counters["greeting_p50_ms"] = quantile(clients.greetings, 0.5);
        state.counters["answer_p50_ms"] = quantile(clients.answers, 0.5);
        state.counters["answer_p95_ms"] = quantile(clients.answers, 0.95);
        state.counters["answer_max_ms"] = quantile(clients.answers, 1.0);
        state.counters["completed"] = static_cast<double>(clients.completed);
        state.counters["unanswered"] = static_cast<double>(clients.unanswered);
    }
}

BENCHMARK(BM_FirstAnswerUnderChurn)
    ->ArgNames({"churners"})
    ->Args({300})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A greeted client of the server at `port`; -1 when it was turned away or not greeted within
// the patience.
int greetedClient(std::uint16_t port, int receiveBuffer = 0, int segment = 0) {
    const int s = connectLoopback(port, receiveBuffer, segment);
    if (s < 0) {
        return -1;
    }
    std::string line;
    if (!readUntil(s, "\r\n", line, kPatience) || line.find("refused") != std::string::npos) {
        ::close(s);
        return -1;
    }
    return s;
}

// The sockets a process holds open.
long socketsOf(pid_t pid) {
    long count = 0;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr) {
        return 0;
    }
    char target[64];
    while (const dirent* entry = ::readdir(fds)) {
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        count += n > 7 && std::strncmp(target, "socket:", 7) == 0 ? 1 : 0;
    }
    ::closedir(fds);
    return count;
}

void BM_AdmissionUnderChurn(benchmark::State& state) {
    const int idleCount = static_cast<int>(state.range(0));
    const int newcomers = static_cast<int>(state.range(1));
    const auto idleFor = std::chrono::seconds(state.range(2));
    bench::InstrumentServer server(serial(0), kInstruments, {"VERODOVE_SESSION_MEMORY=16"});
    if (!server.ready) {
        state.SkipWithError("server or simulator did not come up");
        return;
    }
    const pid_t pid = server.server->pid();
    const long ownSockets = socketsOf(pid);  // the listener's, the discovery's, the instruments'
    // Quiet clients until the budget has no room for another base, then room left for the idle
    // ones.
    std::vector<int> quiet;
    for (;;) {
        const int s = greetedClient(server.port);
        if (s < 0) {
            break;
        }
        quiet.push_back(s);
    }
    if (quiet.size() <= static_cast<std::size_t>(idleCount)) {
        state.SkipWithError("the budget took fewer clients than the idle ones");
        return;
    }
    // The sessions the server holds when the budget is full, as its sockets tell.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long sessionsAtCap = socketsOf(pid) - ownSockets;
    for (int i = 0; i < idleCount; ++i) {
        ::close(quiet.back());
        quiet.pop_back();
    }
    std::vector<int> idle;
    const std::string listings = [] {
        std::string text;
        for (int i = 0; i < 200; ++i) {
            text += "tr /\n";
        }
        return text;
    }();
    const auto idleUntil = Clock::now() + std::chrono::seconds(20);
    while (static_cast<int>(idle.size()) < idleCount && Clock::now() < idleUntil) {
        const int s = greetedClient(server.port, 4096);
        if (s < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a quiet one still ends
            continue;
        }
        ::send(s, listings.data(), listings.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        idle.push_back(s);
    }
    std::this_thread::sleep_for(idleFor);

    for (auto _ : state) {
        bench::BusyProcesses busy(busyProcesses);
        std::vector<int> admittedSockets(static_cast<std::size_t>(newcomers), -1);
        std::vector<double> waits(static_cast<std::size_t>(newcomers), -1);
        std::vector<int> firstTry(static_cast<std::size_t>(newcomers), 0);
        std::atomic<bool> done{false};
        std::atomic<long> pending{0};  // newcomers' connections not yet greeted or turned away
        long overMost = 0;
        double overMs = 0;
        // The sessions the server serves: its sockets but its own and those of clients that
        // wait for their first line.
        std::thread watch([&] {
            auto last = Clock::now();
            while (!done) {
                const long before = pending.load();
                const long sockets = socketsOf(pid);
                const long waiting = std::max(before, pending.load());
                const long open = sockets - ownSockets - waiting;
                const auto now = Clock::now();
                const long over = open - sessionsAtCap;
                if (over > 0) {
                    overMost = std::max(overMost, over);
                    overMs += std::chrono::duration<double, std::milli>(now - last).count();
                }
                last = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const auto start = Clock::now();
        std::vector<std::thread> clients;
        for (int n = 0; n < newcomers; ++n) {
            clients.emplace_back([&, n] {
                const auto first = Clock::now();
                for (int attempt = 0; Clock::now() - first < std::chrono::seconds(60); ++attempt) {
                    ++pending;
                    const int s = greetedClient(server.port);
                    --pending;
                    if (s >= 0) {
                        waits[static_cast<std::size_t>(n)] = millis(first);
                        firstTry[static_cast<std::size_t>(n)] = attempt == 0 ? 1 : 0;
                        __atomic_store_n(&admittedSockets[static_cast<std::size_t>(n)], s,
                                         __ATOMIC_RELEASE);
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
        }
        for (auto& t : clients) {
            t.join();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        done = true;
        watch.join();
        state.SetIterationTime(millis(start) / 1000.0);
        std::vector<double> admitted;
        int onFirst = 0;
        for (std::size_t i = 0; i < waits.size(); ++i) {
            if (waits[i] >= 0) {
                admitted.push_back(waits[i]);
                onFirst += firstTry[i];
            }
        }
        state.counters["admit_p50_ms"] = quantile(admitted, 0.5);
        state.counters["admit_max_ms"] = quantile(admitted, 1.0);
        state.counters["admitted"] = static_cast<double>(admitted.size());
        state.counters["first_try"] = onFirst;
        state.counters["cap"] = static_cast<double>(sessionsAtCap);
        state.counters["over_cap_max"] = static_cast<double>(overMost);
        state.counters["over_cap_ms"] = overMs;
        for (int s : admittedSockets) {
            if (s >= 0) {
                ::close(s);
            }
        }
    }
    for (int s : idle) {
        resetAndClose(s);
    }
    for (int s : quiet) {
        ::close(s);
    }
}

BENCHMARK(BM_AdmissionUnderChurn)
    ->ArgNames({"idle", "newcomers", "idle_s"})
    ->Args({150, 120, 130})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A client of the admission case beside slow readers: asks for its answers at once and takes
// `sip` bytes of them every 200 ms (0: never), on a connection with `receiveBuffer` and
// `segment` (0: the system's own), until stopped.
struct Reader {
    const char* name;
    int receiveBuffer;
    int segment;
    std::size_t sip;
    bool wildcardReads;  // 40 reads of every third-level node instead of 307 listings
};

class ReaderClient {
  public:
    ReaderClient(const Reader& how, std::uint16_t port) : how_(how) {
        socket_ = greetedClient(port, how.receiveBuffer, how.segment);
        if (socket_ < 0) {
            return;
        }
        std::string requests;
        for (int i = 0; i < (how.wildcardReads ? 40 : 307); ++i) {
            requests += how.wildcardReads ? "/dev" + serial(0) + "/*/*/* ?\n" : "tr /\n";
        }
        ::send(socket_, requests.data(), requests.size(), MSG_NOSIGNAL);
        if (how.sip > 0) {
            thread_ = std::thread([this] { read(); });
        }
    }
    ~ReaderClient() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (socket_ >= 0) {
            resetAndClose(socket_);
        }
    }
    ReaderClient(const ReaderClient&) = delete;
    ReaderClient& operator=(const ReaderClient&) = delete;

    bool admitted() const { return socket_ >= 0; }
    // The port of its end of the connection (0 when not admitted).
    std::uint16_t localPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (socket_ < 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return 0;
        }
        return ntohs(address.sin_port);
    }

  private:
    void read() {
        std::vector<char> buffer(how_.sip);
        auto next = Clock::now();
        while (!stop_) {
            next += std::chrono::milliseconds(200);
            std::this_thread::sleep_until(next);
            const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                return;
            }
        }
    }

    const Reader& how_;
    int socket_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// Whether the server still holds each connection to `port` open, by the client's port: what
// it ended it has closed, whatever the client has still to read of it.
std::set<std::uint16_t> connectionsServed(std::uint16_t port) {
    std::set<std::uint16_t> served;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto portOf = [](const std::string& address) {
            return static_cast<std::uint16_t>(
                std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        if (portOf(local) == port && state == "01") {  // established
            served.insert(portOf(remote));
        }
    }
    return served;
}

// The readers of the admission case: 1 KiB every 200 ms with the default receive buffer, with
// 1 MiB, and with 1 MiB on 1400-byte segments; 8 KiB every 200 ms; 40 wildcard reads taken in
// 2 KiB sips; and, connecting late (the first newcomer), 1 KiB every 200 ms with 1 MiB.
const Reader kSlowReaders[] = {
    {"1 KiB", 0, 0, 1024, false},
    {"1 KiB, 1 MiB buffer", 1 << 20, 0, 1024, false},
    {"1 KiB, 1 MiB buffer, 1400-byte segments", 1 << 20, 1400, 1024, false},
    {"8 KiB", 0, 0, 8192, false},
    {"wildcard reads in 2 KiB sips", 0, 0, 2048, true},
};
const Reader kLateReader{"late, 1 KiB, 1 MiB buffer", 1 << 20, 0, 1024, false};
const Reader kNonReader{"never reads", 0, 0, 0, false};

void BM_AdmissionBesideSlowReaders(benchmark::State& state) {
    const int idleCount = static_cast<int>(state.range(0));
    const auto idleFor = std::chrono::seconds(state.range(1));
    constexpr int kNewcomers = 20;
    bench::InstrumentServer server(serial(0), 1, {"VERODOVE_SESSION_MEMORY=16"});
    if (!server.ready) {
        state.SkipWithError("server or simulator did not come up");
        return;
    }
    for (auto _ : state) {
        std::vector<std::unique_ptr<ReaderClient>> readers;
        for (const Reader& how : kSlowReaders) {
            readers.push_back(std::make_unique<ReaderClient>(how, server.port));
        }
        std::vector<std::unique_ptr<ReaderClient>> idle;
        for (int i = 0; i < idleCount; ++i) {
            idle.push_back(std::make_unique<ReaderClient>(kNonReader, server.port));
        }
        const auto idleSince = Clock::now();
        std::vector<int> quiet;
        for (int s; (s = greetedClient(server.port)) >= 0;) {
            quiet.push_back(s);
        }
        std::this_thread::sleep_until(idleSince + idleFor);

        bench::BusyProcesses busy(busyProcesses);
        std::vector<double> admittedWaits;
        std::vector<double> refusedWaits;
        std::unique_ptr<ReaderClient> late;
        std::vector<int> newcomers;
        const auto start = Clock::now();
        for (int n = 0; n < kNewcomers; ++n) {
            std::this_thread::sleep_until(start + n * std::chrono::milliseconds(1500));
            const auto tried = Clock::now();
            if (n == 0) {
                late = std::make_unique<ReaderClient>(kLateReader, server.port);
                (late->admitted() ? admittedWaits : refusedWaits).push_back(millis(tried));
                continue;
            }
            const int s = connectLoopback(server.port);
            std::string line;
            const bool answered = s >= 0 && readUntil(s, "\r\n", line, kPatience);
            const bool greeted = answered && line.find("refused") == std::string::npos;
            (greeted ? admittedWaits : refusedWaits).push_back(millis(tried));
            if (greeted) {
                newcomers.push_back(s);
            } else if (s >= 0) {
                ::close(s);
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        state.SetIterationTime(millis(start) / 1000.0);
        const std::set<std::uint16_t> served = connectionsServed(server.port);
        const auto ended = [&](const std::unique_ptr<ReaderClient>& client) {
            return client && client->admitted() && served.count(client->localPort()) == 0 ? 1 : 0;
        };
        int readersEnded = ended(late);
        for (auto& reader : readers) {
            readersEnded += ended(reader);
        }
        int idleEnded = 0;
        for (auto& client : idle) {
            idleEnded += ended(client);
        }
        state.counters["readers_ended"] = readersEnded;
        state.counters["idle_ended"] = idleEnded;
        state.counters["admitted"] = static_cast<double>(admittedWaits.size());
        state.counters["refused"] = static_cast<double>(refusedWaits.size());
        state.counters["admit_max_ms"] = quantile(admittedWaits, 1.0);
        state.counters["refusal_max_ms"] = quantile(refusedWaits, 1.0);
        state.counters["quiet"] = static_cast<double>(quiet.size());
        for (int s : newcomers) {
            ::close(s);
        }
        for (int s : quiet) {
            ::close(s);
        }
    }
}

BENCHMARK(BM_AdmissionBesideSlowReaders)
    ->ArgNames({"idle", "idle_s"})
    ->Args({4, 130})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_StopUnderChurn(benchmark::State& state) {
    const int churners = static_cast<int>(state.range(0));
    auto rig = std::make_unique<StreamingRig>();
    if (!rig->ready()) {
        state.SkipWithError("server, simulator or streams did not come up");
        return;
    }
    for (auto _ : state) {
        bench::BusyProcesses busy(busyProcesses);
        Churn clients(rig->server().port, churners);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds(5)));
        const auto start = Clock::now();
        rig->server().server->signal(SIGTERM);
        const bool ended = rig->server().server->waitExit(std::chrono::seconds(60)).has_value();
        const double stop = ended ? millis(start) : 60000.0;
        state.SetIterationTime(stop / 1000.0);
        state.counters["stop_ms"] = stop;
        clients.stop();
    }
    rig.reset();
}

BENCHMARK(BM_StopUnderChurn)
    ->ArgNames({"churners"})
    ->Args({100})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Hundreds of clients at once: as many descriptors as this program may have.
    trlab::bench::raiseDescriptorLimit();
    return trlab::bench::RunBenchmarks(
        argc, argv,
        {{"--busy=", [](const char* n) { busyProcesses = std::atoi(n); }},
         {"--seconds=", [](const char* s) { churnSeconds = std::atof(s); }}});
}
