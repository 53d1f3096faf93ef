// Test helper: a server module that follows given node paths and records every double and
// Boolean it is handed (Booleans as 0 or 1) in `calls`, and every integer in `integers`, in
// order, so a test can compare the hand-over and the type it came as.
//
// Ownership: owns its record. Lifetime: one test. Thread-safety: one thread only.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "stub_module.h"

namespace trlab::testing {

class RecordingModule : public StubModule {
  public:
    using StubModule::StubModule;
    ModuleDouble setParamDouble(int kind, std::uint64_t instance, std::uint64_t sub,
                                double value) override {
        calls.push_back({kind, instance, sub, value});
        return {false, 0.0};
    }
    ModuleBool setParamBool(int kind, std::uint64_t instance, std::uint64_t sub,
                            bool value) override {
        calls.push_back({kind, instance, sub, value ? 1.0 : 0.0});
        return {false, false};
    }
    ModuleInt64 setParamInt64(int kind, std::uint64_t instance, std::uint64_t sub,
                              std::int64_t value) override {
        integers.push_back({kind, instance, sub, static_cast<double>(value)});
        return {false, 0};
    }
    struct Call {
        int kind;
        std::uint64_t instance;
        std::uint64_t sub;
        double value;
        bool operator==(const Call&) const = default;
        friend void PrintTo(const Call& c, std::ostream* out) {
            *out << "{kind " << c.kind << ", instance " << c.instance << ", sub " << c.sub << ", "
                 << c.value << "}";
        }
    };
    std::vector<Call> calls;
    std::vector<Call> integers;
};

}  // namespace trlab::testing
