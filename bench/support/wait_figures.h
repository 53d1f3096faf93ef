// The figures the client benchmarks give of the waits they measure: the milliseconds since a
// moment, and the median, 99th percentile and maximum of a set of them.
//
// Ownership: plain values and functions.
// Thread-safety: pure functions.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace trlab::bench {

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

}  // namespace trlab::bench
