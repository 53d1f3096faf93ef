// What a connection costs the server, as clients see it: clients that connect and close at
// once, one after the other, and clients that wait for the greeting before they close. The
// server runs without an instrument; a bare loopback listener that accepts and closes is
// measured in the same run as the floor.
//
// Counters (microseconds per connection): `us_per_connection`.
//
// Starts veRodove in a private folder on a free port; run from a Release build:
//   ./bench_connect_close --benchmark_counters_tabular=true
// VERODOVE_BENCH_CONNECTS sets the connections per benchmark (default 10000);
// VERODOVE_BENCH_SERVER names another server program to start.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "../../tests/e2e/e2e_process.h"

namespace {

using trlab::e2e::Clock;
using trlab::e2e::Process;
using trlab::e2e::TestFolder;

int connectCount() {
    const char* text = std::getenv("VERODOVE_BENCH_CONNECTS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 10000;
}

std::string serverProgram() {
    const char* text = std::getenv("VERODOVE_BENCH_SERVER");
    return text != nullptr && *text != '\0' ? text : VERODOVE_SERVER_PATH;
}

struct Server {
    TestFolder folder;
    std::unique_ptr<Process> process;
    std::uint16_t port = 0;
    bool ready = false;

    Server() {
        port = trlab::e2e::freePort();
        process = std::make_unique<Process>(serverProgram(),
                                            std::vector<std::string>{"--port", std::to_string(port)},
                                            folder, "server");
        const int s = trlab::e2e::connectWhenListening(port, *process);
        std::string greeting;
        ready = s >= 0 && trlab::e2e::readUntil(s, "\r\n", greeting);
        if (s >= 0) {
            ::close(s);
        }
    }
    ~Server() {
        process->signal(SIGTERM);
        process->waitExit();
    }
};

Server& server() {
    static Server instance;
    return instance;
}

// A plain loopback listener that accepts and closes every connection on its own thread.
struct BareListener {
    int socket = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;

    BareListener() {
        socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(socket, 4096);
        socklen_t length = sizeof address;
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this]() {
            while (!stop) {
                pollfd entry{socket, POLLIN, 0};
                if (::poll(&entry, 1, 20) > 0) {
                    const int c = ::accept(socket, nullptr, nullptr);
                    if (c >= 0) {
                        ::close(c);
                    }
                }
            }
        });
    }
    ~BareListener() {
        stop = true;
        thread.join();
        ::close(socket);
    }
};

void report(benchmark::State& state, Clock::time_point start, int connections, int failed) {
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    state.counters["us_per_connection"] = us / connections;
    state.counters["failed"] = failed;
}

void connectThenClose(benchmark::State& state, std::uint16_t port) {
    const int n = connectCount();
    for (auto _ : state) {
        int failed = 0;
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
            const int s = trlab::e2e::connectLoopback(port);
            failed += s < 0 ? 1 : 0;
            if (s >= 0) {
                ::close(s);
            }
        }
        report(state, start, n, failed);
    }
}

void BM_ConnectThenClose(benchmark::State& state) {
    if (!server().ready) {
        state.SkipWithError("the server did not start");
        return;
    }
    connectThenClose(state, server().port);
}

void BM_ConnectThenCloseBareListener(benchmark::State& state) {
    BareListener bare;
    connectThenClose(state, bare.port);
}

void BM_ConnectGreetingClose(benchmark::State& state) {
    if (!server().ready) {
        state.SkipWithError("the server did not start");
        return;
    }
    const int n = connectCount() / 10;
    for (auto _ : state) {
        int failed = 0;
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i) {
            const int s = trlab::e2e::connectLoopback(server().port);
            std::string greeting;
            failed += s >= 0 && trlab::e2e::readUntil(s, "\r\n", greeting, std::chrono::seconds(10))
                          ? 0
                          : 1;
            if (s >= 0) {
                ::close(s);
            }
        }
        report(state, start, n, failed);
    }
}

}  // namespace

BENCHMARK(BM_ConnectThenCloseBareListener)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ConnectThenClose)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ConnectGreetingClose)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
