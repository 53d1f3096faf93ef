/*
 * Decides from the recent errors of two PLLs whether each is locked and merges the answer into the
 * device's flag word. Errors, enables and the device's word come in through the setParam methods,
 * and an accepted input runs recompute, which rebuilds the published word from the stored state.
 * updateDeviceNodes then passes that word on.
 */
#include "modules/handlers/kt5_lock_handler.h"

#include <cmath>

#include "modules/module_param_ids.h"

namespace trlab {

void Kt5LockHandler::ErrorHistory::push(double value) {
    values_[next_] = value;
    next_ = (next_ + 1) % kHistoryLength;
}

// The slot before next_ holds the last value. Adding kHistoryLength first keeps the unsigned index
// from wrapping below zero: with next_ at 0 the slot is 15.
double Kt5LockHandler::ErrorHistory::newest() const {
    return values_[(next_ + kHistoryLength - 1) % kHistoryLength];
}

// One starting error of 180 among 15 zeros still gives sqrt(32400 / 16) = 45, above the limit of
// 20, so a PLL can't count as locked before 16 errors have come in.
double Kt5LockHandler::ErrorHistory::rms() const {
    double sum = 0.0;
    for (double v : values_) {
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(kHistoryLength));
}

Kt5LockHandler::Kt5LockHandler(std::string deviceName, std::uint64_t instance,
                               std::shared_ptr<FeatureList> featureList)
    : ServerModuleHandler(std::move(deviceName), instance, std::move(featureList)) {}

Kt5LockHandler::~Kt5LockHandler() = default;

void Kt5LockHandler::initNodePaths(std::vector<std::string>& nodePaths) {
    nodePaths.clear();
    const std::string prefix = pathPrefix();
    nodePaths.push_back(prefix + "/STATUS/FLAGS/BINARY");
    for (int p = 0; p < 2; ++p) {
        nodePaths.push_back(prefix + "/PLLS/" + std::to_string(p) + "/ERROR");
        nodePaths.push_back(prefix + "/PLLS/" + std::to_string(p) + "/ENABLE");
    }
}

ModuleDouble Kt5LockHandler::setParamDouble(int paramId, std::uint64_t /*instance*/,
                                            std::uint64_t subInstance, double value) {
    // The range test stands before the array access. Errors of a disabled PLL are refused, so its
    // history stands still meanwhile.
    if (paramId != kModulePllError || subInstance > 1 || !pllEnabled_[subInstance].second) {
        return {false, 0.0};
    }
    histories_[subInstance].push(value);
    recompute();
    return {true, value};
}

ModuleInt64 Kt5LockHandler::setParamInt64(int paramId, std::uint64_t /*instance*/,
                                          std::uint64_t /*subInstance*/, std::int64_t value) {
    if (paramId != kModuleStatusFlags) {
        return {false, 0};
    }
    // Compared before the new word overwrites the old one, or the flag would always be false.
    deviceFlags_.first = value != deviceFlags_.second;
    deviceFlags_.second = value;
    recompute();
    return publishedFlags_;
}

ModuleBool Kt5LockHandler::setParamBool(int paramId, std::uint64_t /*instance*/,
                                        std::uint64_t subInstance, bool value) {
    if (paramId != kModulePllEnable) {
        return {false, false};
    }
    ModuleBool& enable = pllEnabled_[subInstance == 0 ? 0 : 1];
    enable.first = value != enable.second;
    enable.second = value;
    recompute();
    return enable;
}

ModuleDouble Kt5LockHandler::getParamDouble(int paramId, std::uint64_t instance) {
    if (paramId != kModulePllError) {
        return {false, 0.0};
    }
    // Before the first error this answers the starting value of 180.
    return {true, histories_[instance == 0 ? 0 : 1].newest()};
}

ModuleInt64 Kt5LockHandler::getParamInt64(int paramId, std::uint64_t /*instance*/) {
    if (paramId != kModuleStatusFlags) {
        return {false, 0};
    }
    return publishedFlags_;
}

void Kt5LockHandler::recompute() {
    // A disabled PLL takes 180 in place of its history, which is above the limit, so its bit stays
    // clear.
    const double rms0 = pllEnabled_[0].second ? histories_[0].rms() : kInitialError;
    const double rms1 = pllEnabled_[1].second ? histories_[1].rms() : kInitialError;
    // The device's own lock bits are masked out first, so the handler alone decides them: 0x300005
    // becomes 0x000005.
    std::int64_t word = deviceFlags_.second & ~(kPll0LockedBit | kPll1LockedBit);
    if (rms0 < kLockedRms) {
        word |= kPll0LockedBit;
    }
    if (rms1 < kLockedRms) {
        word |= kPll1LockedBit;
    }
    // The flag stays set until updateDeviceNodes has written the word.
    if (word != publishedFlags_.second) {
        publishedFlags_.second = word;
        publishedFlags_.first = true;
    }
}

void Kt5LockHandler::updateDeviceNodes() {
    if (!enabled_) {
        return;
    }
    setDeviceNodeInt64(pathPrefix() + "/STATUS/FLAGS/BINARY", publishedFlags_);
}

}  // namespace trlab
