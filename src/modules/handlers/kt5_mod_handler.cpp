/*
 * Keeps the settings of one modulator, a carrier and two sidebands, in step with the demodulators
 * and output mixer channels that carry them out. The setParam methods store settings as pairs of a
 * changed flag and a value; while the modulator is enabled, mergeChangedFlags copies them into the
 * demodulator and mixer values, and updateDeviceNodes writes the results to the nodes. A change
 * reported by a demodulator travels the other way and becomes a modulator setting first. In the
 * three-element arrays 0 is the carrier and 1 and 2 are the sidebands. The merge reads the Bessel
 * ratio, so setMode and setIndex refresh it beforehand.
 */
#include "modules/handlers/kt5_mod_handler.h"

#include <cmath>
#include <limits>

#include "device/bringup/feature_list.h"
#include "foundations/log_summary.h"
#include "modules/followed_instances.h"
#include "modules/handlers/mod_bessel_table.h"
#include "modules/handlers/mod_handler_arithmetic.h"
#include "modules/module_param_ids.h"

namespace trlab {
namespace {

// Integers and bools: a different value is a change; an equal one clears the flag.
template <class T>
void assignPlain(std::pair<bool, T>& pair, T value) {
    // The flag is worked out before the value is overwritten; in the other order it would always
    // come out false.
    pair.first = pair.second != value;
    pair.second = value;
}
// Doubles pick this overload over the template, which leaves the comparison to assignIfChanged
// instead of an exact test.
void assignPlain(TrackedDouble& pair, double value) {
    assignIfChanged(pair, value);
}

// Values bound for device nodes: a pending write stays pending. Answers whether the value
// changed.
template <class T>
bool assignSticky(std::pair<bool, T>& pair, T value) {
    // An equal value returns without touching the flag. That is the difference from assignPlain,
    // where an equal value would cancel a write that is still due.
    if (pair.second == value) {
        return false;
    }
    pair.second = value;
    pair.first = true;
    return true;
}
bool assignSticky(TrackedDouble& pair, double value) {
    return assignIfChangedSticky(pair, value);
}

// Sideband ids: sub-instance (or a getParam instance) 0 is sideband 0, anything else
// sideband 1.
std::size_t sidebandElement(std::uint64_t sideband) {
    // Elements 1 and 2 are the sidebands, because element 0 belongs to the carrier. Callers reach
    // the opposite sideband as 3 - e, which turns 1 into 2 and 2 into 1.
    return sideband == 0 ? 1 : 2;
}
std::size_t outputElement(std::uint64_t output) {
    return output == 0 ? 0 : 1;
}

}  // namespace

// Gives the modulator its starting state: input selections equal to its own index, and an output
// selection one above it, so modulator 0 starts with 1 and modulator 1 with 2.
Kt5ModHandler::Kt5ModHandler(std::string deviceName, std::uint64_t modulator,
                             std::shared_ptr<FeatureList> featureList)
    : ServerModuleHandler(std::move(deviceName), modulator, std::move(featureList)),
      besselRatio_(modsBesselRatio(0.1)),
      output_{false, static_cast<std::int64_t>(modulator) + 1} {
    // The true flags mark these starting values as changed although no client has set them, so
    // they count as due for the device.
    const Int input{true, static_cast<std::int64_t>(modulator)};
    inputSelect_.fill(input);
    demodAdcSelect_.fill(input);
    const Double timeConstant{true, 0.01016};
    timeConstant_.fill(timeConstant);
    demodTimeConstant_.fill(timeConstant);
    for (auto& output : sigoutEnable_) {
        output.fill(Bool{true, false});
    }
    // Replaces the ratio from the initialiser list by the one that belongs to the starting value
    // of modulationIndex_.
    updateBesselRatio();
}

Kt5ModHandler::~Kt5ModHandler() = default;

// --- paths ------------------------------------------------------------------------------

std::string Kt5ModHandler::demodPath(std::uint64_t k, const char* node) const {
    // Component k sits at a fixed offset in the modulator's own block of demodulators. With three
    // per modulator, component 2 of modulator 1 is DEMODS/5.
    return pathPrefix() + "/DEMODS/" + std::to_string(demodsPerMod_ * instanceIndex() + k) + "/" +
           node;
}

// Mixer channels are numbered like the demodulators, so the same offset names the channel, here as
// the last part of the path under the output.
std::string Kt5ModHandler::mixerPath(int output, const char* node, std::uint64_t k) const {
    return pathPrefix() + "/SIGOUTS/" + std::to_string(output) + "/" + node + "/" +
           std::to_string(demodsPerMod_ * instanceIndex() + k);
}

std::string Kt5ModHandler::modPath(const char* node) const {
    return pathPrefix() + "/MODS/" + std::to_string(instanceIndex()) + "/" + node;
}

// Maps a component to its MODS node. Sideband numbers start at 0 while their components start at
// 1, so component 2 of modulator 1 with ORDER ends in /MODS/1/SIDEBANDS/1/ORDER.
std::string Kt5ModHandler::componentPath(std::uint64_t k, const char* node) const {
    if (k == 0) {
        return modPath("CARRIER/") + node;
    }
    return modPath("SIDEBANDS/") + std::to_string(k - 1) + "/" + node;
}

// Lists the nodes the handler follows: its own demodulators and mixer channels, both output
// ranges, the oscillator frequencies and its own MODS nodes. What the list held before is dropped.
void Kt5ModHandler::initNodePaths(std::vector<std::string>& nodePaths) {
    nodePaths.clear();
    for (std::uint64_t k = 0; k < demodsPerMod_; ++k) {
        for (const char* node :
             {"ORDER", "TIMECONSTANT", "ADCSELECT", "PHASESHIFT", "OSCSELECT", "HARMONIC"}) {
            nodePaths.push_back(demodPath(k, node));
        }
        nodePaths.push_back(mixerPath(0, "AMPLITUDES", k));
        nodePaths.push_back(mixerPath(1, "AMPLITUDES", k));
        nodePaths.push_back(mixerPath(0, "ENABLES", k));
        nodePaths.push_back(mixerPath(1, "ENABLES", k));
    }
    // Both ranges are followed whichever output is selected, because the mixer plan is given the
    // two together.
    nodePaths.push_back(pathPrefix() + "/SIGOUTS/0/RANGE");
    nodePaths.push_back(pathPrefix() + "/SIGOUTS/1/RANGE");
    // The shared pointer is held while the list is read. Without a list the count is 0 and no
    // oscillator path is added.
    const std::shared_ptr<FeatureList> features = getFeatureList();
    const std::uint32_t oscs = followedInstanceCount(features.get(), "OSCS");
    for (std::uint32_t i = 0; i < oscs; ++i) {
        nodePaths.push_back(pathPrefix() + "/OSCS/" + std::to_string(i) + "/FREQ");
    }
    static constexpr const char* kComponentNodes[] = {"OSCSELECT",  "HARMONIC", "INPUTSELECT",
                                                      "PHASESHIFT", "ORDER",    "TIMECONSTANT",
                                                      "AMPLITUDE",  "ENABLE"};
    for (const char* node : kComponentNodes) {
        nodePaths.push_back(componentPath(0, node));
    }
    nodePaths.push_back(modPath("INDEX"));
    nodePaths.push_back(modPath("FREQDEV"));
    // Starts at 1 because the carrier's nodes, component 0, are already in the list.
    for (std::uint64_t k = 1; k < 3; ++k) {
        for (const char* node : kComponentNodes) {
            nodePaths.push_back(componentPath(k, node));
        }
    }
}

// --- settings in ------------------------------------------------------------------------

ModuleDouble Kt5ModHandler::setParamDouble(int paramId, std::uint64_t instance,
                                           std::uint64_t subInstance, double value) {
    // The ids number their targets differently: a mixer channel comes as output and channel, an
    // oscillator as sub-instance, a demodulator as instance. The carrier and sideband settings
    // don't look at the instance, and they must not start to: demodReportDouble passes k - 1 there
    // for a sideband, not the modulator's index.
    switch (paramId) {
        case kModuleSigOutAmplitude:
            return setMixerAmplitude(instance, subInstance, value);
        case kModuleSigOutRange:
            return setOutputRange(instance, value);
        case kModuleOscFreq:
            return setOscFreq(subInstance, value);
        case kModuleDemodTimeConstant:
        case kModuleDemodPhaseShift:
            return demodReportDouble(paramId, instance, value);
        case kModuleModFmCoeff:
            assignPlain(fmCoeff_, value);
            return fmCoeff_;
        case kModuleModIndex:
            return setIndex(value);
        case kModuleModFreqDev:
            return setFreqDev(value);
        case kModuleModCarrierPhaseShift:
        case kModuleModCarrierTimeConstant:
        case kModuleModCarrierAmplitude: {
            // The last branch stands for the amplitude, so a further case label in this group
            // needs its own branch or it would write amplitude_.
            Triple<Double>& setting = paramId == kModuleModCarrierPhaseShift     ? phaseShift_
                                      : paramId == kModuleModCarrierTimeConstant ? timeConstant_
                                                                                 : amplitude_;
            assignPlain(setting[0], value);
            // While the modulator is enabled this carries the new setting on to the demodulator
            // and mixer values; while it is disabled the setting is only stored.
            mergeChangedFlags();
            return setting[0];
        }
        case kModuleModSidebandPhaseShift:
        case kModuleModSidebandTimeConstant: {
            Triple<Double>& setting =
                paramId == kModuleModSidebandPhaseShift ? phaseShift_ : timeConstant_;
            const std::size_t e = sidebandElement(subInstance);
            // Outside manual mode the two sidebands share their settings, so sideband 0 (element
            // 1) also writes element 3 - 1 = 2. Both are stored before the merge, which would
            // otherwise pass on a mismatched pair.
            if (mode_.second != kModModeManual) {
                assignPlain(setting[3 - e], value);
            }
            assignPlain(setting[e], value);
            mergeChangedFlags();
            return setting[e];
        }
        case kModuleModSidebandAmplitude: {
            const std::size_t e = sidebandElement(subInstance);
            assignPlain(amplitude_[e], value);
            // The amplitude is mirrored in AM only, not in FM. setMode draws the same line when it
            // copies sideband 0 to sideband 1.
            if (mode_.second == kModModeAm) {
                assignPlain(amplitude_[3 - e], value);
            }
            mergeChangedFlags();
            return amplitude_[e];
        }
        default:
            return {false, 0.0};
    }
}

ModuleInt64 Kt5ModHandler::setParamInt64(int paramId, std::uint64_t instance,
                                         std::uint64_t subInstance, std::int64_t value) {
    switch (paramId) {
        case kModuleDemodAdcSelect:
        case kModuleDemodOrder:
        case kModuleDemodOscSelect:
        case kModuleDemodHarmonic:
            return demodReportInt64(paramId, instance, value);
        case kModuleModRawMode:
            assignPlain(rawMode_, value);
            return rawMode_;
        case kModuleModRawSideband:
            assignPlain(rawSideband_, value);
            return rawSideband_;
        case kModuleModOutput:
            assignPlain(output_, value);
            mergeChangedFlags();
            // The merge touches only channels the plan marks as used, so enables left on at an
            // output that is no longer selected are switched off here.
            clearDeselectedOutputEnables();
            return output_;
        case kModuleModMode:
            return setMode(instance, value);
        case kModuleModSidebandMode:
            return setSidebandMode(instance, subInstance, value);
        case kModuleModCarrierOscSelect:
        case kModuleModCarrierHarmonic:
        case kModuleModCarrierInputSelect:
        case kModuleModCarrierOrder: {
            Triple<Int>& setting = paramId == kModuleModCarrierOscSelect  ? oscSelect_
                                   : paramId == kModuleModCarrierHarmonic ? harmonic_
                                   : paramId == kModuleModCarrierOrder    ? order_
                                                                          : inputSelect_;
            // A harmonic is stored as modHarmonicSetting returns it, so the answer can differ from
            // the value written; the other three settings are taken as they come.
            assignPlain(setting[0],
                        paramId == kModuleModCarrierHarmonic ? modHarmonicSetting(value) : value);
            mergeChangedFlags();
            return setting[0];
        }
        case kModuleModSidebandOscSelect:
        case kModuleModSidebandHarmonic:
        case kModuleModSidebandInputSelect:
        case kModuleModSidebandOrder: {
            Triple<Int>& setting = paramId == kModuleModSidebandOscSelect  ? oscSelect_
                                   : paramId == kModuleModSidebandHarmonic ? harmonic_
                                   : paramId == kModuleModSidebandOrder    ? order_
                                                                           : inputSelect_;
            // Converted once, so that both sidebands and the answer carry the same harmonic.
            const std::int64_t stored =
                paramId == kModuleModSidebandHarmonic ? modHarmonicSetting(value) : value;
            const std::size_t e = sidebandElement(subInstance);
            if (mode_.second != kModModeManual) {
                assignPlain(setting[3 - e], stored);
            }
            assignPlain(setting[e], stored);
            mergeChangedFlags();
            // Another oscillator means another modulation frequency for FM. This follows the merge
            // because updateFmDeviation also checks demodOscSelect_[1], which the merge has just
            // brought up to date on an enabled modulator.
            if (paramId == kModuleModSidebandOscSelect) {
                updateFmDeviation();
            }
            return setting[e];
        }
        default:
            return {false, 0};
    }
}

ModuleBool Kt5ModHandler::setParamBool(int paramId, std::uint64_t instance,
                                       std::uint64_t subInstance, bool value) {
    switch (paramId) {
        case kModuleSigOutEnable:
            return setMixerEnable(instance, subInstance, value);
        case kModuleModEnable:
            return setEnable(instance, value);
        case kModuleModFreqDevEnable:
            // Only stored here. It decides from the next call on whether setIndex or setFreqDev
            // takes its value and which of the two updateFmDeviation derives.
            assignPlain(freqDevEnable_, value);
            return freqDevEnable_;
        case kModuleModCarrierEnable:
            assignPlain(enable_[0], value);
            mergeChangedFlags();
            return enable_[0];
        case kModuleModSidebandEnable: {
            const std::size_t e = sidebandElement(subInstance);
            // In AM and FM both sidebands go on and off together; in manual mode each has its own
            // enable.
            if (mode_.second != kModModeManual) {
                assignPlain(enable_[3 - e], value);
            }
            assignPlain(enable_[e], value);
            updateRawEPs();
            mergeChangedFlags();
            return enable_[e];
        }
        default:
            return {false, false};
    }
}

ModuleBool Kt5ModHandler::setEnable(std::uint64_t instance, bool value) {
    if (instance != instanceIndex()) {
        return {false, false};
    }
    assignPlain(enabled_, value);
    // Runs for a repeated enable too, not just for a change, and lays the stored modulator
    // settings over whatever the demodulators and mixers held. Disabling copies nothing back, so
    // the demodulator values stay as they last were.
    if (enabled_.second) {
        mergeChangedFlags();
    }
    // The raw values depend on the enable, so they are worked out again on a change in either
    // direction.
    if (enabled_.first) {
        updateRawEPs();
    }
    return enabled_;
}

ModuleInt64 Kt5ModHandler::setMode(std::uint64_t instance, std::int64_t value) {
    if (instance != instanceIndex()) {
        return {false, 0};
    }
    // Stored first, because updateFmDeviation, mergeChangedFlags and updateRawEPs below read the
    // mode from mode_.
    assignPlain(mode_, value);
    if (value != kModModeManual) {
        // AM and FM drive both sidebands alike, one above and one below the carrier.
        assignPlain(sidebandMode_[0], std::int64_t{1});
        assignPlain(sidebandMode_[1], std::int64_t{2});
        // Sideband 0 is the source: its settings overwrite those of sideband 1, whose manual
        // values are not kept for a later return to manual mode.
        assignPlain(oscSelect_[2], oscSelect_[1].second);
        assignPlain(harmonic_[2], harmonic_[1].second);
        assignPlain(inputSelect_[2], inputSelect_[1].second);
        assignPlain(phaseShift_[2], phaseShift_[1].second);
        assignPlain(order_[2], order_[1].second);
        assignPlain(timeConstant_[2], timeConstant_[1].second);
        // In FM the amplitude and enable of sideband 1 stay as they were; only AM makes them equal
        // as well.
        if (value == kModModeAm) {
            assignPlain(amplitude_[2], amplitude_[1].second);
            assignPlain(enable_[2], enable_[1].second);
        }
    }
    // In FM this can change the index and with it the Bessel ratio, which the merge on the next
    // line hands to the mixer plan. The other way round the mixers would get amplitudes of the old
    // ratio.
    updateFmDeviation();
    mergeChangedFlags();
    updateRawEPs();
    return mode_;
}

ModuleInt64 Kt5ModHandler::setSidebandMode(std::uint64_t instance, std::uint64_t sideband,
                                           std::int64_t value) {
    if (instance != instanceIndex()) {
        return {false, 0};
    }
    // sidebandMode_ holds the two sidebands without a carrier, so its index is one less than in
    // the three-element arrays: s = 1 here goes with enable_[2].
    const std::size_t s = sideband == 0 ? 0 : 1;
    // A mode outside off, C + M and C - M has no place in the register block: the sideband
    // keeps its mode, so that DEMODS/n/FREQ and the register go on agreeing.
    const bool known = value >= kModSidebandOff && value <= kModSidebandLast;
    if (!known) {
        QX_LOG_SUMMED(LogSummaryKind::ModuleSettingRefused)
            << "Sideband mode " << value << " of modulator " << instanceIndex()
            << " is not 0, 1 or 2; " << sidebandMode_[s].second << " is kept.";
    }
    // Only manual mode chooses the sidebands; AM and FM keep one above and one below.
    if (known && mode_.second == kModModeManual) {
        assignPlain(sidebandMode_[s], value);
        // On an enabled modulator the mode also switches the sideband: mode 2 for sideband 1 sets
        // enable_[2] to true, mode 0 sets it to false.
        if (enabled_.second) {
            assignPlain(enable_[s + 1], value != kModSidebandOff);
        }
    }
    // Carries the sideband enables straight to the selected outputs. This runs after a refused
    // mode and in AM and FM as well; since the assignment is sticky, an enable that is already
    // right raises no new flag.
    for (int o = 0; o < 2; ++o) {
        if (modOutputInUse(output_.second, o)) {
            assignSticky(sigoutEnable_[o][1], enable_[1].second);
            assignSticky(sigoutEnable_[o][2], enable_[2].second);
        }
    }
    mergeChangedFlags();
    updateRawEPs();
    // Answers the mode that now stands, which is the previous one when the written value was not
    // taken.
    return sidebandMode_[s];
}

ModuleDouble Kt5ModHandler::setIndex(double value) {
    // With FREQDEV given the index follows it and a written index is not taken.
    if (!freqDevEnable_.second) {
        assignSticky(modulationIndex_, value);
    }
    // The flag is sticky, so the ratio may be worked out again while an earlier write is still
    // due; the same index gives the same ratio. It has to happen before the merge, which reads
    // besselRatio_.
    if (modulationIndex_.first) {
        updateBesselRatio();
    }
    updateFmDeviation();
    mergeChangedFlags();
    return modulationIndex_;
}

ModuleDouble Kt5ModHandler::setFreqDev(double value) {
    // The counterpart of setIndex: the deviation is taken only while freqDevEnable_ is set.
    // Otherwise it is derived from the index, and the answer is that derived value.
    if (freqDevEnable_.second) {
        assignSticky(freqDev_, value);
    }
    updateFmDeviation();
    mergeChangedFlags();
    return freqDev_;
}

ModuleDouble Kt5ModHandler::setOscFreq(std::uint64_t oscillator, double value) {
    // Oscillators may report in no particular order. If number 3 comes first, four entries are
    // made, and 0 to 2 read as 0.0 and unchanged until their own reports arrive.
    if (oscillator >= oscFreqs_.size()) {
        oscFreqs_.resize(oscillator + 1, Double{false, 0.0});
    }
    assignPlain(oscFreqs_[oscillator], value);
    // The FM values depend on the oscillator's frequency, so only a change makes them worth
    // deriving again.
    if (oscFreqs_[oscillator].first) {
        updateFmDeviation();
    }
    return oscFreqs_[oscillator];
}

ModuleDouble Kt5ModHandler::setMixerAmplitude(std::uint64_t output, std::uint64_t channel,
                                              double value) {
    // The quotient names the modulator and the remainder the component. With three demodulators
    // per modulator, channel 5 belongs to modulator 1 as component 2; a channel of another
    // modulator is refused.
    if (channel / demodsPerMod_ != instanceIndex()) {
        return {false, 0.0};
    }
    const bool changed =
        assignSticky(sigoutAmplitude_[outputElement(output)][channel % demodsPerMod_], value);
    // An enabled modulator puts its own amplitude back at the next update.
    mergeChangedFlags();
    // The answer holds the written value and whether it differed from the stored one, both as they
    // were before the merge could replace the stored amplitude.
    return {changed, value};
}

ModuleBool Kt5ModHandler::setMixerEnable(std::uint64_t output, std::uint64_t channel, bool value) {
    if (channel / demodsPerMod_ != instanceIndex()) {
        return {false, false};
    }
    assignSticky(sigoutEnable_[outputElement(output)][channel % demodsPerMod_], value);
    mergeChangedFlags();
    // The changed flag in the answer is false whatever happened; a change shows only in the flag
    // of the stored entry.
    return {false, value};
}

ModuleDouble Kt5ModHandler::setOutputRange(std::uint64_t output, double value) {
    // No test for the own modulator here, because a range belongs to a whole output. It goes into
    // the mixer plan, hence the merge.
    assignPlain(sigoutRange_[outputElement(output)], value);
    mergeChangedFlags();
    return {false, value};
}

ModuleDouble Kt5ModHandler::demodReportDouble(int paramId, std::uint64_t demod, double value) {
    if (demod / demodsPerMod_ != instanceIndex()) {
        return {false, 0.0};
    }
    const std::size_t k = demod % demodsPerMod_;
    const bool timeConstant = paramId == kModuleDemodTimeConstant;
    Double& reported = timeConstant ? demodTimeConstant_[k] : demodPhaseShift_[k];
    // A report equal to the stored value goes no further. That also covers a value the handler
    // itself has just put there, which is therefore not taken for a client's change.
    const bool changed = assignSticky(reported, value);
    if (enabled_.second && changed) {
        // A client changed a demodulator of the enabled modulator: that is a change of the
        // modulator's setting, which then reaches the MODS node and the other sideband.
        if (k == 0) {
            setParamDouble(
                timeConstant ? kModuleModCarrierTimeConstant : kModuleModCarrierPhaseShift,
                instanceIndex(), 0, value);
        } else {
            // Component 2 is sideband 1, so k - 1 is passed. The setter mirrors the value to the
            // other sideband outside manual mode, and its merge assigns directly without coming
            // back here, so there is no endless round.
            setParamDouble(
                timeConstant ? kModuleModSidebandTimeConstant : kModuleModSidebandPhaseShift, k - 1,
                k - 1, value);
        }
    }
    return reported;
}

ModuleInt64 Kt5ModHandler::demodReportInt64(int paramId, std::uint64_t demod, std::int64_t value) {
    if (demod / demodsPerMod_ != instanceIndex()) {
        return {false, 0};
    }
    const std::size_t k = demod % demodsPerMod_;
    Int* reported = nullptr;
    int carrierParamId = 0;
    switch (paramId) {
        case kModuleDemodAdcSelect:
            reported = &demodAdcSelect_[k];
            carrierParamId = kModuleModCarrierInputSelect;
            break;
        case kModuleDemodOrder:
            reported = &demodOrder_[k];
            carrierParamId = kModuleModCarrierOrder;
            break;
        case kModuleDemodOscSelect:
            reported = &demodOscSelect_[k];
            carrierParamId = kModuleModCarrierOscSelect;
            break;
        // The caller passes four ids only, so what is left for the default is the harmonic.
        default:
            reported = &demodHarmonic_[k];
            carrierParamId = kModuleModCarrierHarmonic;
            break;
    }
    const bool changed = assignSticky(*reported, value);
    if (enabled_.second && changed) {
        if (k == 0) {
            setParamInt64(carrierParamId, instanceIndex(), 0, value);
        } else {
            // The sideband id of a pair is the carrier id + 1.
            setParamInt64(carrierParamId + 1, k - 1, k - 1, value);
        }
    }
    // Read after the forwarding: when modHarmonicSetting altered a harmonic, the merge has already
    // put the altered value back into this entry, unless the sideband is off.
    return *reported;
}

// --- derived values ---------------------------------------------------------------------

void Kt5ModHandler::mergeChangedFlags() {
    // Puts the modulator's settings in charge of its demodulators and mixer channels, which holds
    // only while it is enabled; otherwise their values are left to the client.
    if (!enabled_.second) {
        return;
    }
    for (std::size_t k = 0; k < 3; ++k) {
        if (k > 0 && sidebandMode_[k - 1].second == kModSidebandOff) {
            continue;  // an off sideband leaves its demodulator alone
        }
        // Sticky assignments flag only what really differs, so the merge can run after each
        // setting without causing needless writes, and a write still due is not lost.
        assignSticky(demodOscSelect_[k], oscSelect_[k].second);
        assignSticky(demodHarmonic_[k], harmonic_[k].second);
        assignSticky(demodAdcSelect_[k], inputSelect_[k].second);
        assignSticky(demodOrder_[k], order_[k].second);
        assignSticky(demodPhaseShift_[k], phaseShift_[k].second);
        assignSticky(demodTimeConstant_[k], timeConstant_[k].second);
    }
    ModMixerSettings settings{};
    settings.output = output_.second;
    settings.mode = mode_.second;
    settings.sidebandMode = {sidebandMode_[0].second, sidebandMode_[1].second};
    for (std::size_t k = 0; k < 3; ++k) {
        settings.amplitude[k] = amplitude_[k].second;
        settings.enable[k] = enable_[k].second;
    }
    // The plan uses the stored ratio as it stands, so whoever changes the index must have called
    // updateBesselRatio before the amplitudes can follow.
    settings.besselRatio = besselRatio_;
    settings.range = {sigoutRange_[0].second, sigoutRange_[1].second};
    const ModMixerPlan plan = modMixerPlan(settings);
    for (std::size_t o = 0; o < 2; ++o) {
        for (std::size_t k = 0; k < 3; ++k) {
            // Channels outside the plan keep their amplitude and enable;
            // clearDeselectedOutputEnables deals with those of an output that was left.
            if (plan[o][k].used) {
                assignSticky(sigoutAmplitude_[o][k], plan[o][k].amplitude);
                assignSticky(sigoutEnable_[o][k], plan[o][k].enable);
            }
        }
    }
}

void Kt5ModHandler::clearDeselectedOutputEnables() {
    for (int o = 0; o < 2; ++o) {
        if (modOutputInUse(output_.second, o)) {
            continue;
        }
        for (Bool& channel : sigoutEnable_[o]) {
            // Only a channel that is on gets a flag, so one that is already off causes no write,
            // and a flag still due on it stays set.
            if (channel.second) {
                channel = {true, false};
            }
        }
    }
}

void Kt5ModHandler::updateFmDeviation() {
    // Deviation and index are tied together in FM only; in the other modes both keep their values.
    if (mode_.second != kModModeFm) {
        return;
    }
    const std::int64_t demodSelect = demodOscSelect_[1].second;
    const std::int64_t select = oscSelect_[1].second;
    // The sign is tested first, so a negative selection is out before the comparison with the
    // unsigned size.
    const auto valid = [this](std::int64_t i) {
        return i >= 0 && static_cast<std::uint64_t>(i) < oscFreqs_.size();
    };
    // Both the demodulator's selection and the modulator's setting must point at an oscillator
    // with an entry. With entries for oscillators 0 and 1, a selection of 2 ends here and the
    // earlier values stand.
    if (!valid(demodSelect) || !valid(select)) {
        return;
    }
    // The frequency comes from the modulator's setting; the demodulator's selection is only
    // checked above. Sideband 0 speaks for both, since FM keeps the two on the same oscillator.
    const ModFmDeviation fm = modFmDeviation(freqDevEnable_.second, freqDev_.second,
                                             modulationIndex_.second, oscFreqs_[select].second);
    if (freqDevEnable_.second) {
        // The sideband amplitudes follow the index, whichever of the two was given.
        if (assignSticky(modulationIndex_, fm.index)) {
            updateBesselRatio();
        }
    } else {
        // Here the index was given, so the deviation is the derived one. The Bessel ratio depends
        // on the index alone and needs no update.
        assignSticky(freqDev_, fm.freqDev);
    }
}

void Kt5ModHandler::updateBesselRatio() {
    // The ratio carries no changed flag. It reaches the mixer amplitudes only with the next
    // mergeChangedFlags.
    besselRatio_ = modsBesselRatio(modulationIndex_.second);
}

void Kt5ModHandler::updateRawEPs() {
    // Either result may be absent, and the raw value then keeps both its value and its flag.
    // updateDeviceNodes doesn't write the raw values; they are read through getParamInt64.
    const ModRawUpdate raw = modRawUpdate(enabled_.second, mode_.second,
                                          {sidebandMode_[0].second, sidebandMode_[1].second});
    if (raw.rawMode) {
        assignPlain(rawMode_, *raw.rawMode);
    }
    if (raw.rawSideband) {
        assignPlain(rawSideband_, *raw.rawSideband);
    }
}

// --- values out -------------------------------------------------------------------------

ModuleDouble Kt5ModHandler::getParamDouble(int paramId, std::uint64_t instance) {
    // Answers copies of the stored pairs, so reading doesn't clear a flag. For a sideband id the
    // instance is the sideband's number, not the modulator's.
    switch (paramId) {
        case kModuleModFmCoeff:
            return fmCoeff_;
        case kModuleModIndex:
            return modulationIndex_;
        case kModuleModFreqDev:
            return freqDev_;
        case kModuleModCarrierPhaseShift:
            return phaseShift_[0];
        case kModuleModSidebandPhaseShift:
            return phaseShift_[sidebandElement(instance)];
        case kModuleModCarrierTimeConstant:
            return timeConstant_[0];
        case kModuleModSidebandTimeConstant:
            return timeConstant_[sidebandElement(instance)];
        case kModuleModCarrierAmplitude:
            return amplitude_[0];
        case kModuleModSidebandAmplitude:
            return amplitude_[sidebandElement(instance)];
        // The oscillator, demodulator and output ids that setParamDouble takes end here too: they
        // are inputs and are not answered.
        default:
            return {false, 0.0};
    }
}

ModuleInt64 Kt5ModHandler::getParamInt64(int paramId, std::uint64_t instance) {
    switch (paramId) {
        case kModuleModRawMode:
            return rawMode_;
        case kModuleModRawSideband:
            return rawSideband_;
        case kModuleModOutput:
            return output_;
        case kModuleModMode:
            return mode_;
        case kModuleModSidebandMode:
            // This array has no carrier element, so the index is 0 or 1 and sidebandElement would
            // be one too high.
            return sidebandMode_[instance == 0 ? 0 : 1];
        case kModuleModCarrierOscSelect:
            return oscSelect_[0];
        case kModuleModSidebandOscSelect:
            return oscSelect_[sidebandElement(instance)];
        case kModuleModCarrierHarmonic:
            return harmonic_[0];
        case kModuleModSidebandHarmonic:
            return harmonic_[sidebandElement(instance)];
        case kModuleModCarrierInputSelect:
            return inputSelect_[0];
        case kModuleModSidebandInputSelect:
            return inputSelect_[sidebandElement(instance)];
        case kModuleModCarrierOrder:
            return order_[0];
        case kModuleModSidebandOrder:
            return order_[sidebandElement(instance)];
        default:
            return {false, 0};
    }
}

ModuleBool Kt5ModHandler::getParamBool(int paramId, std::uint64_t instance) {
    switch (paramId) {
        case kModuleModEnable:
            return enabled_;
        case kModuleModFreqDevEnable:
            return freqDevEnable_;
        case kModuleModCarrierEnable:
            return enable_[0];
        case kModuleModSidebandEnable:
            return enable_[sidebandElement(instance)];
        default:
            return {false, false};
    }
}

void Kt5ModHandler::updateDeviceNodes() {
    // While the modulator is disabled nothing is written and the flags stay as they are, so
    // changes collected meanwhile are still marked when it is enabled.
    if (!enabled_.second) {
        return;
    }
    const std::int64_t modSelect = oscSelect_[1].second;
    // The range tests guard the access to oscFreqs_ and must stay in front of it. Deviation and
    // index go out together with a changed frequency of the oscillator that sideband 0 selects.
    if (modSelect >= 0 && static_cast<std::uint64_t>(modSelect) < oscFreqs_.size() &&
        oscFreqs_[modSelect].first) {
        setDeviceNodeDouble(modPath("FREQDEV"), freqDev_);
        setDeviceNodeDouble(modPath("INDEX"), modulationIndex_);
    }
    // Each kind of node is handled for the three components before the next kind: first the
    // demodulators, then the mixers, then the modulator's own nodes.
    for (std::uint64_t k = 0; k < 3; ++k) {
        setDeviceNodeInt64(demodPath(k, "OSCSELECT"), demodOscSelect_[k]);
    }
    for (std::uint64_t k = 0; k < 3; ++k) {
        setDeviceNodeInt64(demodPath(k, "HARMONIC"), demodHarmonic_[k]);
    }
    for (std::uint64_t k = 0; k < 3; ++k) {
        setDeviceNodeInt64(demodPath(k, "ADCSELECT"), demodAdcSelect_[k]);
    }
    for (std::uint64_t k = 0; k < 3; ++k) {
        setDeviceNodeDouble(demodPath(k, "PHASESHIFT"), demodPhaseShift_[k]);
    }
    for (std::uint64_t k = 0; k < 3; ++k) {
        setDeviceNodeInt64(demodPath(k, "ORDER"), demodOrder_[k]);
    }
    for (std::uint64_t k = 0; k < 3; ++k) {
        setDeviceNodeDouble(demodPath(k, "TIMECONSTANT"), demodTimeConstant_[k]);
    }
    // Both outputs are covered, selected or not; otherwise the enables cleared on an output that
    // was left would not get to the device.
    for (int o = 0; o < 2; ++o) {
        for (std::uint64_t k = 0; k < 3; ++k) {
            setDeviceNodeDouble(mixerPath(o, "AMPLITUDES", k), sigoutAmplitude_[o][k]);
        }
        for (std::uint64_t k = 0; k < 3; ++k) {
            setDeviceNodeBool(mixerPath(o, "ENABLES", k), sigoutEnable_[o][k]);
        }
    }
    // These nodes show a client what it did not write itself, such as a setting mirrored from the
    // other sideband or taken over from a demodulator.
    for (std::uint64_t k = 0; k < 3; ++k) {
        setDeviceNodeInt64(componentPath(k, "OSCSELECT"), oscSelect_[k]);
    }
    for (std::uint64_t k = 0; k < 3; ++k) {
        setDeviceNodeInt64(componentPath(k, "HARMONIC"), harmonic_[k]);
    }
    for (std::uint64_t k = 0; k < 3; ++k) {
        setDeviceNodeInt64(componentPath(k, "INPUTSELECT"), inputSelect_[k]);
    }
    for (std::uint64_t k = 0; k < 3; ++k) {
        setDeviceNodeDouble(componentPath(k, "PHASESHIFT"), phaseShift_[k]);
    }
    for (std::uint64_t k = 0; k < 3; ++k) {
        setDeviceNodeInt64(componentPath(k, "ORDER"), order_[k]);
    }
    for (std::uint64_t k = 0; k < 3; ++k) {
        setDeviceNodeDouble(componentPath(k, "TIMECONSTANT"), timeConstant_[k]);
    }
    for (std::uint64_t k = 0; k < 3; ++k) {
        setDeviceNodeDouble(componentPath(k, "AMPLITUDE"), amplitude_[k]);
    }
    for (std::uint64_t k = 0; k < 3; ++k) {
        setDeviceNodeBool(componentPath(k, "ENABLE"), enable_[k]);
    }
    // No node is written for the output selection here, so its flag is cleared by hand.
    output_.first = false;
}

}  // namespace trlab
