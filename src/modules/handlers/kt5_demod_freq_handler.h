// modules/handlers/: the handlers that keep derived settings consistent: demodulator frequency, PLL
// lock and modulation (with the modulator mode table).
//
// The frequency of one demodulator: harmonic x frequency of the oscillator it selects, and on
// the sideband demodulators of an enabled modulator (3m + 1, 3m + 2; 3m is the carrier) the
// carrier's frequency plus or minus that. Published through DEMODS/n/FREQ.
//
// The DEMODS group makes one per demodulator with installDeviceModule<Kt5DemodFreqHandler>
// (device, n) before that demodulator's endpoints, so the handler attaches to OSCS/i/FREQ,
// DEMODS/j/HARMONIC, DEMODS/j/OSCSELECT and its own DEMODS/n/FREQ. Inputs: id 91 (oscillator
// frequency, instance = sub-instance = i) through setParamDouble; ids 97, 98 (instance j,
// sub-instance 0) and 109 (MODS/m/SIDEBANDS/s/MODE: instance m, sub-instance s) through
// setParamInt64; id 103 (MODS/m/ENABLE: instance = sub-instance = m) through setParamBool.
// Output: getParamDouble(94, n), also setParamDouble(94, ...), which stores nothing.
//
// Ownership: held by shared pointer from the device's module list and the nodes it follows.
// Lifetime: as long as the device state holds it.
// Thread-safety: none; used on the device's loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundations/tracked_double.h"
#include "modules/handlers/server_module_handler.h"

namespace trlab {

class Kt5DemodFreqHandler : public ServerModuleHandler {
  public:
    Kt5DemodFreqHandler(std::string deviceName, std::uint64_t demod,
                        std::shared_ptr<FeatureList> featureList);
    ~Kt5DemodFreqHandler() override;

    std::string getModuleType() const override { return "KT5DemodFreq"; }
    bool isEnabled() const override { return enabled_; }

    ModuleDouble setParamDouble(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                                double value) override;
    ModuleInt64 setParamInt64(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                              std::int64_t value) override;
    ModuleBool setParamBool(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                            bool value) override;
    ModuleDouble getParamDouble(int paramId, std::uint64_t instance) override;

    // Writes the frequency to DEMODS/n/FREQ when it changed (the first call always writes).
    void updateDeviceNodes() override;

  protected:
    void initNodePaths(std::vector<std::string>& nodePaths) override;

  private:
    void recompute();

    bool enabled_ = true;
    std::vector<TrackedDouble> oscFreqs_;
    std::vector<std::pair<bool, std::int64_t>> oscSelects_;
    TrackedDouble frequency_{true, 0.0};
    std::vector<std::pair<bool, std::int64_t>> harmonics_;
    std::pair<bool, std::int64_t> sidebandSign_;
    std::pair<bool, bool> modEnabled_{false, false};
    bool isSideband_;
    std::uint64_t modulator_;
};

}  // namespace trlab
