// What a client that reconnects non-stop costs the server's log: each connection waits for
// the greeting, switches to the burst-throttled binary interface (`proto bin 0`), waits for
// the binary hello and closes, for VERODOVE_BENCH_SECONDS seconds (default 20). The server runs
// without an instrument and is stopped with SIGTERM afterwards; its log files are then read.
//
// Counters: `connections` made, `log_lines` and `log_bytes` the run wrote (its start and stop
// lines among them).
//
// Starts veRodove in a private folder on a free port; run from a Release build:
//   ./bench_reconnect_log_lines --benchmark_counters_tabular=true
// VERODOVE_BENCH_SERVER names another server program to start.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "../../tests/e2e/e2e_process.h"

namespace {

using trlab::e2e::Clock;
using trlab::e2e::Process;
using trlab::e2e::TestFolder;

std::string serverProgram() {
    const char* text = std::getenv("VERODOVE_BENCH_SERVER");
    return text != nullptr && *text != '\0' ? text : VERODOVE_SERVER_PATH;
}

std::chrono::seconds runTime() {
    const char* text = std::getenv("VERODOVE_BENCH_SECONDS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return std::chrono::seconds(n > 0 ? n : 20);
}

void BM_ReconnectToTheThrottledInterface(benchmark::State& state) {
    for (auto _ : state) {
        TestFolder folder;
        const std::uint16_t port = trlab::e2e::freePort();
        Process server(serverProgram(), {"--port", std::to_string(port)}, folder, "server");
        const int first = trlab::e2e::connectWhenListening(port, server);
        if (first < 0) {
            state.SkipWithError("the server did not start");
            return;
        }
        ::close(first);
        int connections = 0;
        int failed = 0;
        const auto until = Clock::now() + runTime();
        while (Clock::now() < until) {
            const int s = trlab::e2e::connectLoopback(port);
            std::string received;
            bool ok = s >= 0 && trlab::e2e::readUntil(s, "\r\n", received);
            if (ok) {
                trlab::e2e::sendText(s, "proto bin 0\n");
                received.clear();
                ok = trlab::e2e::readBytes(s, 18, received, std::chrono::seconds(10));
            }
            ++connections;
            failed += ok ? 0 : 1;
            if (s >= 0) {
                ::close(s);
            }
        }
        server.signal(SIGTERM);
        server.waitExit();
        const std::string log = trlab::e2e::serverLogText(folder);
        state.counters["connections"] = connections;
        state.counters["failed"] = failed;
        state.counters["log_lines"] = static_cast<double>(std::count(log.begin(), log.end(), '\n'));
        state.counters["log_bytes"] = static_cast<double>(log.size());
    }
}

}  // namespace

BENCHMARK(BM_ReconnectToTheThrottledInterface)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
