// Round trip of a client's set through the server to a simulated instrument and back (client
// write to echo received), over the ASCII and the binary language, next to a bare loopback
// TCP echo measured in the same run; and 100 clients connected at once, each getting its
// answers. Reports the median and the 99th percentile as counters (microseconds).
//
// Starts veRodoveSim and veRodove in a private folder; run from a Release build:
//   ./bench_client_roundtrip --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/e2e/e2e_process.h"

namespace {

using trlab::e2e::Clock;
using trlab::e2e::Process;
using trlab::e2e::TestFolder;

// Sets per round-trip benchmark; VERODOVE_BENCH_SETS overrides it for a quick run (a set
// through an instrument takes about as long as one pass of the device loop).
int setCount() {
    const char* text = std::getenv("VERODOVE_BENCH_SETS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 10000;
}

// The server with one simulated instrument, started once for every benchmark of the run.
struct Rig {
    TestFolder folder;
    std::unique_ptr<Process> sim;
    std::unique_ptr<Process> server;
    std::uint16_t port = 0;
    bool ready = false;

    Rig() {
        const auto control = folder.path / "sim.ctl";
        sim = std::make_unique<Process>(
            VERODOVE_SIM_PATH,
            std::vector<std::string>{"--serial", "1234", "--control", control.string()}, folder,
            "sim");
        trlab::e2e::waitFor([&]() { return std::filesystem::exists(control); });
        port = trlab::e2e::freePort();
        server = std::make_unique<Process>(VERODOVE_SERVER_PATH,
                                           std::vector<std::string>{"--port", std::to_string(port)},
                                           folder, "server");
        const int s = connect();
        ready = s >= 0 && trlab::e2e::waitFor([&]() {
                    std::string received;
                    trlab::e2e::sendText(s, "ls /\n");
                    trlab::e2e::readUntil(s, "\n", received, std::chrono::milliseconds(500));
                    return received.find("DEV1234") != std::string::npos;
                });
        if (s >= 0) {
            ::close(s);
        }
    }
    ~Rig() {
        if (server) {
            server->signal(SIGTERM);
            server->waitExit();
        }
    }

    // A client with its greeting read (the listener accepts about one client every 2 s).
    int connect() {
        const int s = trlab::e2e::connectWhenListening(port, *server);
        if (s >= 0) {
            std::string greeting;
            trlab::e2e::readUntil(s, "\r\n", greeting);
        }
        return s;
    }
};

Rig& rig() {
    static Rig instance;
    return instance;
}

void report(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) {
        return;
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Reads from the socket until `text` ends the data received so far.
bool readUntilEnds(int socket, std::string& buffer, const std::string& text) {
    char chunk[65536];
    while (buffer.size() < text.size() ||
           buffer.compare(buffer.size() - text.size(), text.size(), text) != 0) {
        const ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

bool readBytes(int socket, std::string& buffer, std::size_t count) {
    char chunk[65536];
    while (buffer.size() < count) {
        const ssize_t n = ::recv(socket, chunk, std::min(sizeof chunk, count - buffer.size()), 0);
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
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
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        trlab::e2e::sendText(client, line);
        std::string received;
        readBytes(client, received, line.size());
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(client);
    echo.join();
    ::close(listener);
    report(state, micros);
}

void BM_AsciiSetRoundTrip(benchmark::State& state) {
    if (!rig().ready) {
        state.SkipWithError("server or simulated instrument did not come up");
        return;
    }
    const int client = rig().connect();
    std::vector<double> micros;
    int value = 0;
    for (auto _ : state) {
        const std::string v = std::to_string(++value % 1000);
        const std::string echo = "/DEV1234/RAW/READ/ADDRESS: " + v + "\r\n";
        const auto start = Clock::now();
        trlab::e2e::sendText(client, "/dev1234/raw/read/address " + v + "\n");
        std::string received;
        if (!trlab::e2e::readUntil(client, echo, received, std::chrono::seconds(10))) {
            state.SkipWithError(("no echo: " + received + rig().server->standardError()).c_str());
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(client);
    report(state, micros);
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
    std::vector<double> micros;
    std::uint16_t reference = 0;
    for (auto _ : state) {
        ++reference;
        const std::string request = binarySet(reference, reference % 1000);
        const auto start = Clock::now();
        trlab::e2e::sendText(client, request);
        std::string received;
        if (!readBytes(client, received, answer)) {
            state.SkipWithError("connection lost");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(client);
    report(state, micros);
}

// 100 clients connected at once, each setting and reading back its own value. Connecting
// them takes minutes: the listener accepts about one client every 2 s.
void BM_HundredClients(benchmark::State& state) {
    if (!rig().ready) {
        state.SkipWithError("server or simulated instrument did not come up");
        return;
    }
    std::vector<int> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(rig().connect());
    }
    std::vector<double> micros;
    for (auto _ : state) {
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (std::size_t i = 0; i < clients.size(); ++i) {
            threads.emplace_back([&, i]() {
                const std::string line = "/qx/about/revision ?\n";
                trlab::e2e::sendText(clients[i], line);
                std::string received;
                if (readUntilEnds(clients[i], received, "/QX/ABOUT/REVISION: 38985\r\n")) {
                    ++answered;
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        state.counters["answered"] = answered.load();
    }
    for (int c : clients) {
        ::close(c);
    }
    report(state, micros);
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
    benchmark::RegisterBenchmark("BM_HundredClients", BM_HundredClients)
        ->Iterations(20)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
