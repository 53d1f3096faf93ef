// One modulator MODS/n: demodulator 3n demodulates the carrier, 3n + 1 sideband 0 and 3n + 2
// sideband 1, and mixer channel 3n + k of each signal output makes component k. The handler
// keeps the modulator's settings, derives the settings of the three demodulators and the six
// mixer channels from them (AM and FM keep the sidebands alike, FM takes the sideband
// amplitudes from the Bessel ratio J1/J0 of the index), writes them to the device nodes while
// the modulator is enabled, takes back what other clients change on those nodes, and gives
// the raw mode and sideband combination from which the MODS group encodes the register block.
//
// The MODS group makes one per modulator with installDeviceModule<Kt5ModHandler>(device, n)
// before the modulator's endpoints, so the handler attaches by path to DEMODS/3n+k settings,
// SIGOUTS/o/AMPLITUDES|ENABLES/3n+k, SIGOUTS/o/RANGE, OSCS/i/FREQ and most MODS/n nodes.
// Inputs and outputs go by the parameter ids of modules/module_param_ids.h; the MODS callbacks
// keep and echo the handler's answers.
//
// Ownership: held by shared pointer from the device's module list and the nodes it follows;
//   owns its settings.
// Lifetime: as long as the device state holds it.
// Thread-safety: none; used on the device's loop thread only (updateDeviceNodes re-enters it
//   through the node callbacks on that thread).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundations/tracked_double.h"
#include "modules/handlers/server_module_handler.h"

namespace trlab {

class Kt5ModHandler : public ServerModuleHandler {
  public:
    Kt5ModHandler(std::string deviceName, std::uint64_t modulator,
                  std::shared_ptr<FeatureList> featureList);
    ~Kt5ModHandler() override;

    std::string getModuleType() const override { return "KT5mod"; }
    bool isEnabled() const override { return enabled_.second; }

    ModuleDouble setParamDouble(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                                double value) override;
    ModuleInt64 setParamInt64(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                              std::int64_t value) override;
    ModuleBool setParamBool(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                            bool value) override;

    // The stored pair, changed flag included. For the sideband ids the instance selects
    // the sideband: 0 sideband 0, anything else sideband 1.
    ModuleDouble getParamDouble(int paramId, std::uint64_t instance) override;
    ModuleInt64 getParamInt64(int paramId, std::uint64_t instance) override;
    ModuleBool getParamBool(int paramId, std::uint64_t instance) override;

    // While enabled: writes every pending demodulator, mixer and MODS value to its node.
    void updateDeviceNodes() override;

    double besselRatio() const { return besselRatio_; }

  protected:
    void initNodePaths(std::vector<std::string>& nodePaths) override;

  private:
    using Int = ModuleInt64;
    using Bool = ModuleBool;
    using Double = TrackedDouble;

    // Element k: 0 carrier, 1 sideband 0, 2 sideband 1.
    template <class T>
    using Triple = std::array<T, 3>;
    // Element o: signal output 0 or 1.
    template <class T>
    using PerOutput = std::array<T, 2>;

    ModuleBool setEnable(std::uint64_t instance, bool value);
    ModuleInt64 setMode(std::uint64_t instance, std::int64_t value);
    // Only manual mode takes a sideband mode, and only 0 (off), 1 (C + M) or 2 (C - M);
    // answers the mode the sideband keeps.
    ModuleInt64 setSidebandMode(std::uint64_t instance, std::uint64_t sideband, std::int64_t value);
    ModuleDouble setIndex(double value);
    ModuleDouble setFreqDev(double value);
    ModuleDouble setOscFreq(std::uint64_t oscillator, double value);
    ModuleDouble setMixerAmplitude(std::uint64_t output, std::uint64_t channel, double value);
    ModuleBool setMixerEnable(std::uint64_t output, std::uint64_t channel, bool value);
    ModuleDouble setOutputRange(std::uint64_t output, double value);
    // A device report of one of the triple's demodulators (ids 92, 95 to 99).
    ModuleDouble demodReportDouble(int paramId, std::uint64_t demod, double value);
    ModuleInt64 demodReportInt64(int paramId, std::uint64_t demod, std::int64_t value);

    void mergeChangedFlags();
    void clearDeselectedOutputEnables();
    void updateFmDeviation();
    void updateBesselRatio();
    void updateRawEPs();

    std::string demodPath(std::uint64_t k, const char* node) const;
    std::string mixerPath(int output, const char* node, std::uint64_t k) const;
    std::string modPath(const char* node) const;
    std::string componentPath(std::uint64_t k, const char* node) const;

    Bool enabled_{false, false};
    std::uint64_t demodsPerMod_ = 3;
    double besselRatio_;
    Int rawMode_{false, 0};
    Int rawSideband_{false, 0};
    Double fmCoeff_{false, 0.0};
    Int mode_{false, 0};
    PerOutput<Int> sidebandMode_{Int{false, 1}, Int{false, 2}};
    Triple<Int> oscSelect_{Int{true, 0}, Int{true, 1}, Int{true, 1}};
    Triple<Int> demodOscSelect_{Int{true, 0}, Int{true, 1}, Int{true, 1}};
    Triple<Int> harmonic_{Int{true, 1}, Int{true, 1}, Int{true, 1}};
    Triple<Int> demodHarmonic_{Int{true, 1}, Int{true, 1}, Int{true, 1}};
    Triple<Int> inputSelect_;
    Triple<Int> demodAdcSelect_;
    Triple<Double> phaseShift_{Double{true, 0.0}, Double{true, 0.0}, Double{true, 0.0}};
    Triple<Double> demodPhaseShift_{Double{true, 0.0}, Double{true, 0.0}, Double{true, 0.0}};
    Triple<Double> timeConstant_;
    Triple<Double> demodTimeConstant_;
    Triple<Int> order_{Int{true, 3}, Int{true, 3}, Int{true, 3}};
    Triple<Int> demodOrder_{Int{true, 3}, Int{true, 3}, Int{true, 3}};
    std::vector<Double> oscFreqs_;
    Int output_;
    Double modulationIndex_{true, 0.1};
    Double freqDev_{true, 0.0};
    Bool freqDevEnable_{false, false};
    Triple<Double> amplitude_{Double{true, 0.1}, Double{true, 0.005}, Double{true, 0.005}};
    Triple<Bool> enable_{Bool{true, false}, Bool{true, false}, Bool{true, false}};
    PerOutput<Triple<Double>> sigoutAmplitude_{};
    PerOutput<Triple<Bool>> sigoutEnable_;
    PerOutput<Double> sigoutRange_{Double{false, 1.0}, Double{false, 1.0}};
};

}  // namespace trlab
