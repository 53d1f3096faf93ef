// The end of a benchmark program's main() that takes options of its own: it takes them out
// (here, or the program itself), and the arguments left go to the benchmark library, which runs
// what they select.
//
// Ownership: borrows the arguments for the call.
// Thread-safety: the main thread, once.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <initializer_list>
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

// One option of the program's own: its `prefix` (e.g. "--busy=") and what takes the text after
// it.
struct Option {
    const char* prefix;
    std::function<void(const char*)> take;
};

// Takes the program's `options` out of the arguments, then runs the benchmarks with the rest
// as above.
inline int RunBenchmarks(int argc, char** argv, std::initializer_list<Option> options) {
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const Option* own = nullptr;
        for (const Option& option : options) {
            if (own == nullptr &&
                std::strncmp(argv[i], option.prefix, std::strlen(option.prefix)) == 0) {
                own = &option;
            }
        }
        if (own != nullptr) {
            own->take(argv[i] + std::strlen(own->prefix));
        } else {
            rest.push_back(argv[i]);
        }
    }
    return RunBenchmarks(rest);
}

}  // namespace trlab::bench
