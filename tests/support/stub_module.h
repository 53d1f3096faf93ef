// Test helper: a server module that lists given node paths, answers every set and get with
// the zero pair, and counts its periodic updates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modules/server_module_base.h"

namespace trlab::testing {

// Takes the place of a real module so that a test can watch the calls made through
// ServerModuleBase. Values handed to the setters are dropped, not stored; what a test can read
// back is the public path list and the two counters. A subclass such as RecordingModule overrides
// single setters and keeps the stub's answers for the others.
class StubModule : public ServerModuleBase {
  public:
    explicit StubModule(std::vector<std::string> paths = {}, std::string type = "stub",
                        std::uint64_t instance = 0)
        : ServerModuleBase("DEV1", instance, nullptr),
          paths(std::move(paths)),
          type_(std::move(type)) {}

    std::string getModuleType() const override { return type_; }
    bool isEnabled() const override { return true; }
    ModuleDouble setParamDouble(int, std::uint64_t, std::uint64_t, double) override {
        return {false, 0.0};
    }
    ModuleFloat setParamFloat(int, std::uint64_t, std::uint64_t, float) override {
        return {false, 0.0F};
    }
    ModuleInt64 setParamInt64(int, std::uint64_t, std::uint64_t, std::int64_t) override {
        return {false, 0};
    }
    ModuleBool setParamBool(int, std::uint64_t, std::uint64_t, bool) override {
        return {false, false};
    }
    ModuleString setParamString(int, std::uint64_t, std::uint64_t, const std::string&) override {
        return {false, {}};
    }
    bool setParamVector(int, std::uint64_t, std::uint64_t,
                        const std::vector<std::uint8_t>&) override {
        return false;
    }
    void onDemodSample(const QXDemodSample&, std::uint64_t) override {}
    void processSamples() override {}
    void updateDeviceNodes() override { ++updates; }

    std::vector<std::string> paths;
    int updates = 0;
    int initCalls = 0;

  protected:
    // Hands out a copy that replaces whatever the caller's vector held, so `paths` stays intact
    // and a test may change it before a later call; `initCalls` tells how often the list was asked
    // for.
    void initNodePaths(std::vector<std::string>& nodePaths) override {
        ++initCalls;
        nodePaths = paths;
    }

  private:
    std::string type_;
};

}  // namespace trlab::testing
