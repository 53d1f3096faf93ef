// The PLL lock bits of the device's status flags: a PLL counts as locked while it is enabled
// and the root mean square of its last 16 errors is below 20; bit 20 ("PLL 1 locked") follows
// PLL 0 and bit 21 ("PLL 2 locked") PLL 1, all other bits are the device's.
//
// The STATUS group makes one per device with installDeviceModule<Kt5LockHandler>(device, 0)
// before its endpoints, so the handler attaches to STATUS/FLAGS/BINARY and PLLS/p/ERROR,
// PLLS/p/ENABLE (p = 0, 1). Inputs: id 126 (error, sub-instance p) through setParamDouble,
// 127 (enable, sub-instance p) through setParamBool, 128 (the device's flag word) through
// setParamInt64, which answers the published word. Output: getParamInt64(128, 0), written to
// STATUS/FLAGS/BINARY by updateDeviceNodes when it changed.
//
// Ownership: held by shared pointer from the device's module list and the nodes it follows.
// Lifetime: as long as the device state holds it.
// Thread-safety: none; used on the device's loop thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/handlers/server_module_handler.h"

namespace trlab {

class Kt5LockHandler : public ServerModuleHandler {
  public:
    static constexpr std::size_t kHistoryLength = 16;
    static constexpr double kLockedRms = 20.0;
    static constexpr double kInitialError = 180.0;
    static constexpr std::int64_t kPll0LockedBit = 0x100000;
    static constexpr std::int64_t kPll1LockedBit = 0x200000;

    Kt5LockHandler(std::string deviceName, std::uint64_t instance,
                   std::shared_ptr<FeatureList> featureList);
    ~Kt5LockHandler() override;

    std::string getModuleType() const override { return "KT5lock"; }
    bool isEnabled() const override { return enabled_; }

    ModuleDouble setParamDouble(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                                double value) override;
    ModuleInt64 setParamInt64(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                              std::int64_t value) override;
    ModuleBool setParamBool(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                            bool value) override;
    ModuleDouble getParamDouble(int paramId, std::uint64_t instance) override;
    ModuleInt64 getParamInt64(int paramId, std::uint64_t instance) override;

    void updateDeviceNodes() override;

  protected:
    void initNodePaths(std::vector<std::string>& nodePaths) override;

  private:
    // The last kHistoryLength errors of one PLL; always full, the oldest overwritten.
    class ErrorHistory {
      public:
        ErrorHistory() { values_.fill(kInitialError); }
        void push(double value);
        double newest() const;
        double rms() const;

      private:
        std::array<double, kHistoryLength> values_;
        std::size_t next_ = 0;
    };

    void recompute();

    bool enabled_ = true;
    ModuleInt64 deviceFlags_{false, 0};
    ModuleInt64 publishedFlags_{false, 0};
    std::array<ErrorHistory, 2> histories_;
    std::array<ModuleBool, 2> pllEnabled_{ModuleBool{false, false}, ModuleBool{false, false}};
};

}  // namespace trlab
