// The end of a benchmark program's main() that takes options of its own: the arguments left
// once it has taken them go to the benchmark library, which runs what they select.
//
// Ownership: borrows the arguments for the call.
// Thread-safety: the main thread, once.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

namespace trlab::bench {

// `rest` holds argv[0] and the arguments the program did not take. Returns main()'s exit
// code: 1 when the library finds an argument it does not know either.
inline int RunBenchmarks(std::vector<char*>& rest) {
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace trlab::bench
