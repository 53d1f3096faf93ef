// The figures the client benchmarks give of the waits they measure: the milliseconds since a
// moment, any quantile of a set of them, and their median, 99th percentile and maximum,
// reported as counters.
//
// Ownership: plain values and functions.
// Thread-safety: pure functions.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace trlab::bench {

// The value at quantile `q` (0 to 1) of `values`: the smallest that at least that share of
// them do not exceed; 0 for none.
inline double quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(q * static_cast<double>(values.size()));
    const auto at = static_cast<std::size_t>(std::max(rank, 1.0)) - 1;
    return values[std::min(values.size() - 1, at)];
}

struct Percentiles {
    double median = 0, p99 = 0, max = 0;
};

inline Percentiles percentiles(std::vector<double> ms) {
    if (ms.empty()) {
        return {};
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

inline double millis(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Reports `waits` as the counters `name`_p50_ms, `name`_p99_ms and `name`_max_ms.
inline void reportWaits(benchmark::State& state, const std::string& name,
                        const Percentiles& waits) {
    state.counters[name + "_p50_ms"] = waits.median;
    state.counters[name + "_p99_ms"] = waits.p99;
    state.counters[name + "_max_ms"] = waits.max;
}

}  // namespace trlab::bench
