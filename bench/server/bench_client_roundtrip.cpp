// Latency and idle cost of the server as a client sees them, next to a bare loopback TCP echo
// measured in the same run:
// - a set's round trip (client write to echo received) through the server to a simulated
//   instrument and back, over the ASCII and the binary language;
// - gets of a device node (answered by the instrument) and of a /qx value (answered by the
//   server's own node tree);
// - the idle cost of the server with one idle instrument and 100 idle client sessions: CPU
//   time from /proc over a measuring window (30 s unless VERODOVE_BENCH_IDLE_SECONDS says
//   otherwise) and the voluntary context switches of all its threads (its wake-ups), with a
//   per-thread breakdown on standard error;
// - the same 100 clients each getting /qx values in a loop at once.
// Reports medians and 99th percentiles as counters (microseconds); `answered` and
// `unanswered` count the looped gets.
//
// Starts veRodoveSim and veRodove in a private folder on a free port; run from a Release
// build:
//   ./bench_client_roundtrip --benchmark_counters_tabular=true
// VERODOVE_BENCH_SETS sets the number of round trips per latency benchmark (default 2000);
// VERODOVE_BENCH_SERVER and VERODOVE_BENCH_SIM name other programs to start.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/e2e/e2e_process.h"
#include "../support/instrument_server.h"

namespace {

using trlab::e2e::Clock;

constexpr int kIdleClients = 100;
constexpr int kLoopGetsPerClient = 200;

int envCount(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : fallback;
}

int setCount() {
    return envCount("VERODOVE_BENCH_SETS", 2000);
}

double micros(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Reads from the socket until `text` ends the data received so far; false on close or when
// `limit` passes first.
bool readUntilEnds(int socket, std::string& buffer, const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = Clock::now() + limit;
    char chunk[65536];
    while (buffer.size() < text.size() ||
           buffer.compare(buffer.size() - text.size(), text.size(), text) != 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

bool readBytes(int socket, std::string& buffer, std::size_t count) {
    return trlab::e2e::readBytes(socket, count - std::min(count, buffer.size()), buffer,
                                 std::chrono::seconds(10));
}

// The server with one simulated instrument, started once for every benchmark of the run.
struct Rig : trlab::bench::InstrumentServer {
    std::vector<int> idleClients;  // connected on first use, kept to the end

    Rig() : InstrumentServer("1234") {
        // The bring-up's LED animation and the first statistics are over before anything is
        // measured.
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    ~Rig() {
        for (int c : idleClients) {
            ::close(c);
        }
    }

    // A client with its greeting read (the listener may accept only one client every 2 s),
    // sending each request at once.
    int connect() {
        const int s = InstrumentServer::connect(std::chrono::seconds(600));
        if (s >= 0) {
            const int one = 1;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        return s;
    }

    // kIdleClients connected sessions, connected one after the other: more at once would
    // only overflow the listen backlog while the listener takes its time.
    const std::vector<int>& clients() {
        if (idleClients.empty()) {
            for (int i = 0; i < kIdleClients; ++i) {
                idleClients.push_back(connect());
                if ((i + 1) % 10 == 0) {
                    std::fprintf(stderr, "%d clients connected\n", i + 1);
                }
            }
        }
        return idleClients;
    }
};

Rig& rig() {
    static Rig instance;
    return instance;
}

void report(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) {
        return;
    }
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    state.counters["max_us"] = samples.back();
}

void BM_LoopbackEcho(benchmark::State& state) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ::listen(listener, 1);
    std::thread echo([listener]() {
        const int peer = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buffer[4096];
        for (ssize_t n; (n = ::recv(peer, buffer, sizeof buffer, 0)) > 0;) {
            ::send(peer, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
        ::close(peer);
    });
    const int client = trlab::e2e::connectLoopback(ntohs(address.sin_port));
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string line = "/dev1234/raw/read/address 16\n";
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        trlab::e2e::sendText(client, line);
        std::string received;
        readBytes(client, received, line.size());
        samples.push_back(micros(start));
    }
    ::close(client);
    echo.join();
    ::close(listener);
    report(state, samples);
}

// One ASCII request per iteration on a fresh session; `request(i)` gives the line and the
// text that ends its answer.
template <class Request>
void asciiRoundTrips(benchmark::State& state, Request request) {
    if (!rig().ready) {
        state.SkipWithError("server or simulated instrument did not come up");
        return;
    }
    const int client = rig().connect();
    std::vector<double> samples;
    int i = 0;
    for (auto _ : state) {
        const auto [line, answer] = request(++i);
        const auto start = Clock::now();
        trlab::e2e::sendText(client, line);
        std::string received;
        if (!readUntilEnds(client, received, answer)) {
            state.SkipWithError(("no answer: " + received).c_str());
            break;
        }
        samples.push_back(micros(start));
    }
    ::close(client);
    report(state, samples);
}

void BM_AsciiSetRoundTrip(benchmark::State& state) {
    asciiRoundTrips(state, [](int i) {
        const std::string v = std::to_string(i % 1000);
        return std::pair<std::string, std::string>{"/dev1234/raw/read/address " + v + "\n",
                                                   "/DEV1234/RAW/READ/ADDRESS: " + v + "\r\n"};
    });
}

void BM_AsciiDeviceGet(benchmark::State& state) {
    asciiRoundTrips(state, [](int) {
        return std::pair<std::string, std::string>{"/dev1234/raw/read/address ?\n", "\r\n"};
    });
}

void BM_AsciiQxGet(benchmark::State& state) {
    asciiRoundTrips(state, [](int) {
        return std::pair<std::string, std::string>{"/qx/about/revision ?\n",
                                                   "/QX/ABOUT/REVISION: 38985\r\n"};
    });
}

std::string binarySet(std::uint16_t reference, std::int32_t value) {
    const std::string path = "/dev1234/raw/read/address";
    std::string m(12, '\0');
    const auto total = static_cast<std::uint32_t>(12 + 2 + path.size() + 4);
    const std::uint16_t type = 7;
    const auto n = static_cast<std::uint16_t>(path.size());
    std::memcpy(m.data(), &type, 2);
    std::memcpy(m.data() + 4, &total, 4);
    std::memcpy(m.data() + 8, &reference, 2);
    m.append(reinterpret_cast<const char*>(&n), 2);
    m += path;
    m.append(reinterpret_cast<const char*>(&value), 4);
    return m;
}

void BM_BinarySetRoundTrip(benchmark::State& state) {
    if (!rig().ready) {
        state.SkipWithError("server or simulated instrument did not come up");
        return;
    }
    const int client = rig().connect();
    trlab::e2e::sendText(client, "proto bin\n");
    std::string hello;
    readBytes(client, hello, 18);
    // Reply 10 (16 bytes), then the value message (20 + path + 8 bytes).
    const std::size_t answer = 16 + 20 + std::string("/DEV1234/RAW/READ/ADDRESS").size() + 8;
    std::vector<double> samples;
    std::uint16_t reference = 0;
    for (auto _ : state) {
        ++reference;
        const std::string request = binarySet(reference, reference % 1000);
        const auto start = Clock::now();
        trlab::e2e::sendText(client, request);
        std::string received;
        if (!readBytes(client, received, answer)) {
            state.SkipWithError("connection lost or no answer");
            break;
        }
        samples.push_back(micros(start));
    }
    ::close(client);
    report(state, samples);
}

// What /proc tells of the server process: CPU ticks of all its threads and, per thread
// name, the voluntary and involuntary context switches.
struct ProcSample {
    Clock::time_point when;
    double cpuSeconds = 0;
    std::map<std::string, std::pair<long, long>> switchesByName;  // summed over same-named
};

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

long statusField(const std::string& status, const std::string& name) {
    const auto at = status.find(name + ":");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + name.size() + 1);
}

ProcSample sampleProcess(pid_t pid) {
    ProcSample s;
    s.when = Clock::now();
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = readText(base + "/stat");
    // Fields after the command name in parentheses; utime and stime are fields 14 and 15.
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14) {
                utime = std::atol(field.c_str());
            } else if (i == 15) {
                stime = std::atol(field.c_str());
                break;
            }
        }
        s.cpuSeconds =
            static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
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
            const std::string status = readText(task + "/status");
            auto& sums = s.switchesByName[name];
            sums.first += statusField(status, "voluntary_ctxt_switches");
            sums.second += statusField(status, "nonvoluntary_ctxt_switches");
        }
        ::closedir(tasks);
    }
    return s;
}

// The server with the idle instrument and kIdleClients idle sessions, measured over the
// window.
void BM_IdleCost(benchmark::State& state) {
    if (!rig().ready) {
        state.SkipWithError("server or simulated instrument did not come up");
        return;
    }
    const auto& clients = rig().clients();
    const long connected =
        std::count_if(clients.begin(), clients.end(), [](int c) { return c >= 0; });
    const int seconds = envCount("VERODOVE_BENCH_IDLE_SECONDS", 30);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // sessions settle
        const ProcSample before = sampleProcess(rig().server->pid());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const ProcSample after = sampleProcess(rig().server->pid());
        const double window = std::chrono::duration<double>(after.when - before.when).count();
        long voluntary = 0;
        long involuntary = 0;
        std::fprintf(stderr,
                     "idle window %.1f s, %ld sessions; per thread name (wake-ups/s, "
                     "involuntary/s):\n",
                     window, connected);
        for (const auto& [name, sums] : after.switchesByName) {
            const auto it = before.switchesByName.find(name);
            const long v = sums.first - (it != before.switchesByName.end() ? it->second.first : 0);
            const long n =
                sums.second - (it != before.switchesByName.end() ? it->second.second : 0);
            voluntary += v;
            involuntary += n;
            std::fprintf(stderr, "  %-16s %10.1f %10.1f\n", name.c_str(), v / window, n / window);
            if (name == "Listener") {
                state.counters["listener_wakeups_per_s"] = v / window;
            }
        }
        state.counters["sessions"] = static_cast<double>(connected);
        state.counters["cpu_pct"] = 100.0 * (after.cpuSeconds - before.cpuSeconds) / window;
        state.counters["wakeups_per_s"] = voluntary / window;
        state.counters["involuntary_per_s"] = involuntary / window;
    }
}

// The kIdleClients clients each get a /qx value kLoopGetsPerClient times in a loop, all at
// once; every get's round trip is one sample.
void BM_HundredClientsQxGetLoop(benchmark::State& state) {
    if (!rig().ready) {
        state.SkipWithError("server or simulated instrument did not come up");
        return;
    }
    const auto& clients = rig().clients();
    std::vector<double> samples;
    std::mutex samplesLock;
    std::atomic<int> answered{0};
    std::atomic<int> unanswered{0};
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int c : clients) {
            threads.emplace_back([&, c]() {
                std::vector<double> own;
                for (int i = 0; i < kLoopGetsPerClient; ++i) {
                    if (c < 0) {
                        ++unanswered;
                        continue;
                    }
                    const auto start = Clock::now();
                    trlab::e2e::sendText(c, "/qx/about/revision ?\n");
                    std::string received;
                    if (readUntilEnds(c, received, "/QX/ABOUT/REVISION: 38985\r\n")) {
                        own.push_back(micros(start));
                        ++answered;
                    } else {
                        ++unanswered;
                    }
                }
                std::lock_guard hold(samplesLock);
                samples.insert(samples.end(), own.begin(), own.end());
            });
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    state.counters["answered"] = answered.load();
    state.counters["unanswered"] = unanswered.load();
    report(state, samples);
}

}  // namespace

int main(int argc, char** argv) {
    const int sets = setCount();
    benchmark::RegisterBenchmark("BM_LoopbackEcho", BM_LoopbackEcho)
        ->Iterations(sets)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_AsciiSetRoundTrip", BM_AsciiSetRoundTrip)
        ->Iterations(sets)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_BinarySetRoundTrip", BM_BinarySetRoundTrip)
        ->Iterations(sets)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_AsciiDeviceGet", BM_AsciiDeviceGet)
        ->Iterations(sets)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_AsciiQxGet", BM_AsciiQxGet)->Iterations(sets)->UseRealTime();
    benchmark::RegisterBenchmark("BM_IdleCost", BM_IdleCost)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark("BM_HundredClientsQxGetLoop", BM_HundredClientsQxGetLoop)
        ->Iterations(1)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
