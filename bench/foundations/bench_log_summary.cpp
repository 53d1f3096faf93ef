// The cost of noting one event in the log summary, as the sessions' threads pay it: every
// benchmark thread notes lost stream data for its own sessions (300 in all, as many slow
// readers), with the clock read per event as in the program. The lines go to a counter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>

#include "foundations/log_summary.h"

namespace {

using trlab::LogSummary;
using trlab::LogSummaryKind;

std::atomic<std::uint64_t> linesWritten{0};

LogSummary& summary() {
    static LogSummary shared(
        [](trlab::logging::severity_level, std::string_view) { linesWritten.fetch_add(1); });
    return shared;
}

void noteStreamDataLost(benchmark::State& state) {
    constexpr int kSessions = 300;
    int session = state.thread_index() % kSessions;
    char example[64];
    for (auto _ : state) {
        const int length = std::snprintf(example, sizeof example,
                                         "Session %d: its client lost 1 stream block.", session);
        summary().note(LogSummaryKind::StreamDataLost, session, 1,
                       std::string_view(example, static_cast<std::size_t>(length)));
        session = (session + state.threads()) % kSessions;
    }
    state.counters["lines"] = static_cast<double>(linesWritten.load());
}
BENCHMARK(noteStreamDataLost)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
