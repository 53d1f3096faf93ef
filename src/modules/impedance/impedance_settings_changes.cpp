// How the impedance module keeps the device settings behind an impedance channel in step with
// the channel's own settings: the set slots, the change operation of every parameter, the
// routines that push a channel's settings to the demodulators, oscillator, inputs and output,
// and the periodic write of what is pending.
#include <boost/algorithm/string/predicate.hpp>
#include <string>

#include "foundations/log_summary.h"
#include "modules/impedance/impedance_bandwidth.h"
#include "modules/impedance/impedance_param_access.h"
#include "modules/impedance/server_module_impedance.h"
#include "modules/module_param_ids.h"

namespace trlab {

using impedance::assignParam;
using impedance::recordAt;

namespace {
// OUTPUT/AMPLITUDE of APPLICATION 0, in V (a new channel's too).
constexpr double kDriveAmplitude = 0.3;
}  // namespace

// --- Node paths and slots -------------------------------------------------------------------

void ServerModuleImpedance::initNodePaths(std::vector<std::string>& nodePaths) {
    // The list is replaced, not extended. The parameters' own paths go in first, and the nodes
    // added below are the ones this class names by hand.
    nodePaths.clear();
    params().appendNodePaths(nodePaths);
    const std::string device = pathPrefix();
    for (const char* status : {"ADC0MIN", "ADC0MAX", "ADC1MIN", "ADC1MAX"}) {
        nodePaths.push_back(device + "/STATUS/" + status);
    }
    // Inputs count from 0, with three nodes each: two signal inputs give six paths, for SIGINS/0
    // and SIGINS/1.
    for (std::uint64_t c = 0; c < deviceInfo_.signalInputCount; ++c) {
        const std::string n = std::to_string(c);
        nodePaths.push_back(device + "/SIGINS/" + n + "/IMP50");
        nodePaths.push_back(device + "/SIGINS/" + n + "/DIFF");
        nodePaths.push_back(device + "/RAW/SIGINS/" + n + "/RANGESTEP/MINRANGE");
    }
    nodePaths.push_back(device + "/RAW/IMPEDANCE/RANGESTEPTRIGGER");
    const std::string sigout = device + "/SIGOUTS/" + std::to_string(sigOutIndex_);
    if (deviceInfo_.deviceTypeCode == 2) {
        nodePaths.push_back(sigout + "/DIFF");
    }
    // updateDeviceNodes writes these two nodes under the same family test, so a change to one test
    // needs the same change in the other.
    if (deviceInfo_.deviceTypeCode != 0) {
        nodePaths.push_back(sigout + "/IMP50");
        nodePaths.push_back(sigout + "/AUTORANGE");
    }
    // Covers the amplitudes and enables of mixer channels 0 to 7, 16 paths in all, whether or not
    // an impedance channel uses them.
    for (int i = 0; i < 8; ++i) {
        nodePaths.push_back(sigout + "/AMPLITUDES/" + std::to_string(i));
        nodePaths.push_back(sigout + "/ENABLES/" + std::to_string(i));
    }
    const std::string imps = device + "/IMPS/" + std::to_string(instanceIndex());
    nodePaths.push_back(imps + "/CALIB/USER/DATA");
    nodePaths.push_back(imps + "/CALIB/INTERNAL/DATA");
    if (deviceInfo_.deviceTypeCode == 0) {
        nodePaths.push_back(device + "/XPORTS/0/TAMP/AVAILABLE");
    }
    for (std::uint64_t o = 0; o < deviceInfo_.oscillatorCount; ++o) {
        nodePaths.push_back(device + "/OSCS/" + std::to_string(o) + "/FREQ");
    }
}

// A value takes up to three steps here: held drive values leave first, the parameter table then
// gets its turn, and what the table did not take is matched against the converter extremes. The
// first member of the returned pair is false for the values handled by hand.
ModuleDouble ServerModuleImpedance::setParamDouble(int paramId, std::uint64_t instance,
                                                   std::uint64_t subInstance, double value) {
    // This test relies on the order of the parameter ids. An id placed between these two would go
    // to takeDriveHeld and never reach the parameter table.
    if (paramId >= kModuleSigOutAmplitudeHeld && paramId <= kModuleSigOutOnHeld) {
        takeDriveHeld(paramId, instance, subInstance, value);
        return {false, value};
    }
    const ModuleDouble stored = params().setDouble(paramId, instance, subInstance, value);
    // Called before the table's answer is looked at, so a value that the table took reaches the
    // drive report as well. Moving it below the return would lose those.
    takeDriveReport(paramId, instance, subInstance, value);
    if (stored.first) {
        return stored;
    }
    switch (paramId) {
        case kModuleAdcMin:
        case kModuleAdcMax:
            onAdcExtreme(paramId, instance, value);
            return {false, value};
        case kModuleCurrInMin:
        case kModuleCurrInMax:
            // Current-input extremes of instruments with current inputs: kept, never checked.
            currentInputExtremes_.store(paramId == kModuleCurrInMin, value);
            return {false, value};
        default:
            return stored;
    }
}

// A float takes the same route as a double. Widening is exact, so the value compared and stored
// further down is the one that came in; only the result is narrowed again.
ModuleFloat ServerModuleImpedance::setParamFloat(int paramId, std::uint64_t instance,
                                                 std::uint64_t subInstance, float value) {
    const ModuleDouble result = setParamDouble(paramId, instance, subInstance, value);
    return {result.first, static_cast<float>(result.second)};
}

ModuleInt64 ServerModuleImpedance::setParamInt64(int paramId, std::uint64_t instance,
                                                 std::uint64_t subInstance, std::int64_t value) {
    const ModuleInt64 stored = params().setInt64(paramId, instance, subInstance, value);
    // Tested ahead of the table's answer, so the end of a status block is handled even if the
    // table took the value too.
    if (paramId == kModuleStatusBlockEnd) {
        onStatusBlock(static_cast<std::uint64_t>(value));
        return {false, value};
    }
    if (stored.first || paramId != kModuleSigInDiff) {
        return stored;
    }
    // SIGINS/n/DIFF as the device reports it.
    const auto input = static_cast<std::int64_t>(instance);
    // The reported input is matched to the demodulators' ADC selection, voltage first. With both
    // on input 0, a report for input 0 reaches only the voltage slot. An input that neither
    // demodulator uses is dropped.
    ModuleInt64* pending = input == voltageDemod_.adcSelect.value   ? &voltageInputDiff_
                           : input == currentDemod_.adcSelect.value ? &currentInputDiff_
                                                                    : nullptr;
    if (pending == nullptr) {
        return {false, 0};
    }
    // A report equal to the slot leaves it as it stands, its flag included. A different one
    // replaces the value and raises the flag.
    if (pending->second != value) {
        *pending = {true, value};
    }
    return *pending;
}

ModuleBool ServerModuleImpedance::setParamBool(int paramId, std::uint64_t instance,
                                               std::uint64_t subInstance, bool value) {
    if (paramId == kModuleSigOutReported) {
        // True only while the latest report is for this channel's own output and says true; a
        // report for another output clears it.
        instrumentReport_ = instance == static_cast<std::uint64_t>(sigOutIndex_) && value;
        return {false, value};
    }
    // The same id span as in setParamDouble, with the switch passed on as 1 or 0. It has to be
    // tested here too, since a bool does not pass through setParamDouble.
    if (paramId >= kModuleSigOutAmplitudeHeld && paramId <= kModuleSigOutOnHeld) {
        takeDriveHeld(paramId, instance, subInstance, value ? 1.0 : 0.0);
        return {false, value};
    }
    const ModuleBool stored = params().setBool(paramId, instance, subInstance, value);
    takeDriveReport(paramId, instance, subInstance, value ? 1.0 : 0.0);
    if (stored.first) {
        return stored;
    }
    if (paramId == kModuleSigInImp50) {
        // SIGINS/n/IMP50 as the device reports it.
        ModuleBool& pair = sigInImp50_.at(instance);
        if (pair.second == value) {
            pair.first = false;
        } else {
            // The reported value is stored first and the input is configured after it. If true
            // arrives for the voltage input of an enabled channel in mode 0, the slot becomes true
            // here and configureVoltageInput puts it back to false with the flag raised, so false
            // is what goes out next. For an input this channel does not use, the reported value
            // stays.
            pair = {true, value};
            const auto input = static_cast<std::int64_t>(instance);
            if (input == voltageDemod_.adcSelect.value) {
                configureVoltageInput();
            } else if (input == currentDemod_.adcSelect.value) {
                configureCurrentInput();
                // configureCurrentInput ends with this call but returns early when the channel is
                // off or its input selection is not valid. Calling it here covers those cases as
                // well.
                onTampGainChanged();
            }
        }
        return {false, false};
    }
    // The offset from the first id is the array index, so these ids must stay consecutive and in
    // the order of the array.
    if (paramId >= kModuleRawImpedanceEnable && paramId <= kModuleRawImpedanceCalibError) {
        ModuleBool& pair =
            rawImpedanceFlags_[static_cast<std::size_t>(paramId - kModuleRawImpedanceEnable)];
        if (pair.second != value) {
            pair = {true, value};
        }
        return pair;
    }
    return stored;
}

void ServerModuleImpedance::updateDeviceNodes() {
    // Comes before the enable check, so changed parameters are passed on for a disabled channel
    // too. The slots further down wait for the enable.
    params().setChanged(nodeWrapperMap().get());
    // The settings a gate waits for have gone to the instrument: it lasts from its time now.
    if (gate_.awaitsHold()) {
        gate_.holdFrom(instrumentNow());
    }
    // A disabled channel's slots keep their values and flags, and are looked at again on the first
    // call after it is enabled.
    if (!isEnabled()) {
        return;
    }
    const std::string device = pathPrefix();
    for (std::size_t i = 0; i < sigInImp50_.size(); ++i) {
        setDeviceNodeBool(device + "/SIGINS/" + std::to_string(i) + "/IMP50", sigInImp50_[i]);
    }
    if (auto v = selectedSigIn(voltageInputSelect_.value, nullptr)) {
        setDeviceNodeInt64(device + "/SIGINS/" + std::to_string(*v) + "/DIFF", voltageInputDiff_);
    }
    // Family 2 takes its current range from the current inputs, as onCurrentInputRangeChanged
    // shows, so no signal input is set up for its current side.
    if (deviceInfo_.deviceTypeCode != 2) {
        if (auto c = selectedSigIn(currentInputSelect_.value, nullptr)) {
            const std::string input = device + "/SIGINS/" + std::to_string(*c);
            // There may be no 50 Ohm slot for the current input; then only DIFF is written.
            if (ModuleBool* imp50 = current50Ohm()) {
                setDeviceNodeBool(input + "/IMP50", *imp50);
            }
            setDeviceNodeInt64(input + "/DIFF", currentInputDiff_);
        }
    }
    if (deviceInfo_.deviceTypeCode != 0) {
        const std::string sigout = device + "/SIGOUTS/" + std::to_string(sigOutIndex_);
        setDeviceNodeBool(sigout + "/AUTORANGE", sigOutAutoRange_);
        setDeviceNodeBool(sigout + "/IMP50", sigOutImp50_);
    }
}

// --- Enables and mode -----------------------------------------------------------------------

void ServerModuleImpedance::onEnableChanged(std::uint64_t channel) {
    // A change of any channel's ENABLE, not just this one's, ends the automatic enable. From then
    // on onDeviceEnableChanged leaves channel 0 as it is.
    autoEnableChannel_ = false;
    const std::uint64_t own = instanceIndex();
    if (channel == own && own < channelEnables_.size()) {
        // Read before the new value is stored, because only the step from on to off sends results;
        // a repeated off does not.
        const bool wasEnabled = enabled_.value;
        enabled_.value = recordAt<bool>(channelEnables_, static_cast<std::int64_t>(own))->value;
        if (wasEnabled && !enabled_.value) {
            flushResults();  // measured while enabled: sent with the overloads known so far
        }
        // Happens on enabling as well as on disabling, and after the flush, so that a new run
        // starts with nothing held from the last one.
        held_.clear();
        if (enabled_.value) {
            // The current of an earlier run tells nothing of the drive's changes in this one.
            driveTimeline_.forgetCurrent();
            startMeasurement();
        } else if (biasEnable_.value) {
            // Gives the output back the offset it had before the bias. savedSigOutOffset_ follows
            // the offset only while bias is off, so it does not hold a bias value.
            assignParam(sigOutOffset_, savedSigOutOffset_);
        }
    }
    bool anyEnabled = false;
    for (const auto& record : channelEnables_) {
        anyEnabled = anyEnabled || static_cast<const SLocalParam<bool>&>(*record).value;
    }
    // The switch follows this channel only while at least one channel is on. With channels 0 and 1
    // on, turning 0 off also turns its drive off. With 0 alone on, turning it off leaves no
    // channel enabled, and the drive switch is not touched here.
    if (autoOutput_.value && !autoSuppress_.value && anyEnabled) {
        if (auto* enable = recordAt<bool>(sigOutEnables_, outputAmplitudeIndex_)) {
            assignParam(*enable, enabled_.value);
        }
    }
    selectCalibTrace();
}

void ServerModuleImpedance::onGlobalEnableChanged() {
    const bool on = globalEnable_.value;
    // Both lower limits rise while impedance is on: this one a hundredfold, from 1e-9 to 1e-7, the
    // signal inputs' tenfold, from 0.001 to 0.01. The slots below are flagged even if their value
    // stays the same.
    assignParam(currInsMinRange_, on ? 1e-7 : 1e-9);
    sigInMinRange_ = {true, on ? 0.01 : 0.001};
    rawImpedanceEnable_ = {true, on};
    rawMeas4p_ = {true, on};
    QX_LOG_SUMMED(LogSummaryKind::ImpedanceSettingsChanged)
        << (on ? "Global enable of impedance" : "Global disable of impedance");
}

void ServerModuleImpedance::onDeviceEnableChanged() {
    if (!deviceEnable_.value) {
        QX_LOG_SUMMED(LogSummaryKind::ImpedanceSettingsChanged) << "Impedance disabled on device";
        return;
    }
    QX_LOG_SUMMED(LogSummaryKind::ImpedanceSettingsChanged) << "Impedance enabled on device";
    // Acts only while no channel's ENABLE has changed yet, and on device types whose name begins
    // with this prefix. An empty channel list gives no record, and nothing is switched on.
    if (autoEnableChannel_ && boost::algorithm::starts_with(deviceInfo_.deviceType, "DUZE")) {
        if (auto* enable = recordAt<bool>(channelEnables_, 0)) {
            assignParam(*enable, true);
        }
    }
}

void ServerModuleImpedance::onModeChanged() {
    // Done before the enable check, so a mode change while the channel is off does not leave the
    // old mode's calibration caches behind.
    clearCalibCaches();
    if (!isEnabled()) {
        return;
    }
    // The mode decides whether the voltage demodulator and the voltage input are driven at all, so
    // the whole setup is applied again rather than a part of it.
    startMeasurement();
}

// --- Per-channel settings kept for every channel --------------------------------------------

void ServerModuleImpedance::onAutoOutputChanged(std::uint64_t channel) {
    // Other channels' changes are ignored here; onSigoutEnableChanged reads their records directly
    // when it needs them.
    if (channel != instanceIndex() || channel >= channelAutoOutputs_.size()) {
        return;
    }
    autoOutput_.setFromModule(
        recordAt<bool>(channelAutoOutputs_, static_cast<std::int64_t>(channel))->value);
    // The drive keeps OUTPUT/AMPLITUDE either way; switched on, the channel takes its switch
    // over again.
    onSigoutEnableChanged();
}

void ServerModuleImpedance::onAcChanged(std::uint64_t channel) {
    const auto own = static_cast<std::int64_t>(instanceIndex());
    auto* mine = recordAt<bool>(channelAcs_, own);
    // Another channel's AC setting is copied into this channel's record and the work ends there.
    // The inputs are set only for a change of the channel's own record.
    if (static_cast<std::int64_t>(channel) != own) {
        auto* from = recordAt<bool>(channelAcs_, static_cast<std::int64_t>(channel));
        if (from != nullptr && mine != nullptr) {
            assignParam(*mine, from->value);
        }
        return;
    }
    if (!isEnabled() || mine == nullptr) {
        return;
    }
    // The voltage input follows the channel's AC setting in mode 0 only, the one mode in which
    // this class drives the voltage demodulator.
    if (mode_.value == 0) {
        if (auto* ac = recordAt<bool>(sigInAcs_, voltageDemod_.adcSelect.value)) {
            assignParam(*ac, mine->value);
        }
    }
    if (deviceInfo_.deviceTypeCode != 2) {
        // The current input sees the amplifier's output, which has no DC to block.
        if (auto* ac = recordAt<bool>(sigInAcs_, currentDemod_.adcSelect.value)) {
            assignParam(*ac, false);
        }
    }
}

// --- Bias and output ------------------------------------------------------------------------

void ServerModuleImpedance::onBiasValueChanged() {
    // With bias off the value is just kept. onBiasEnableChanged runs this again when bias comes
    // on, and applySettings when the channel starts.
    if (isEnabled() && biasEnable_.value) {
        assignParam(sigOutOffset_, biasValue_.value);
    }
}

void ServerModuleImpedance::onBiasEnableChanged() {
    if (!isEnabled()) {
        return;
    }
    // For an offset of 0.1 V and a bias of 0.5 V: switching bias on sends 0.5 while the saved
    // offset stays 0.1, and switching it off sends 0.1 again. The call below does nothing in the
    // second case, since bias is then off.
    if (!biasEnable_.value) {
        assignParam(sigOutOffset_, savedSigOutOffset_);
    }
    onBiasValueChanged();
}

// One half of a two-way link with onSigoutAmplitudeChanged; range, on switch and offset are linked
// in the same way. While the channel is off the value waits, and applySettings sends it when the
// channel starts.
void ServerModuleImpedance::onOutputAmplitudeChanged() {
    if (isEnabled()) {
        assignParam(sigOutAmplitude_, outputAmplitude_.value);
    }
}

void ServerModuleImpedance::onOutputRangeChanged() {
    if (isEnabled()) {
        assignParam(sigOutRange_, outputRange_.value);
    }
}

void ServerModuleImpedance::onOutputOnChanged() {
    if (isEnabled()) {
        assignParam(sigOutOn_, outputOn_.value);
    }
}

void ServerModuleImpedance::onSigoutAmplitudeChanged() {
    // Runs before the enable check, so the ranges follow the drive on a disabled channel too,
    // although OUTPUT/AMPLITUDE does not.
    onImpedanceRangeChanged(instanceIndex());
    if (isEnabled()) {
        assignParam(outputAmplitude_, sigOutAmplitude_.value);
    }
}

void ServerModuleImpedance::onSigoutEnableChanged() {
    if (!isEnabled() || !autoOutput_.value || autoSuppress_.value) {
        return;
    }
    // The drive of every channel whose AUTO/OUTPUT is 1 follows its ENABLE; a channel with
    // AUTO/OUTPUT 0 leaves its drive to the client; mixer channels of no impedance channel
    // are switched off.
    for (std::size_t i = 0; i < sigOutEnables_.size(); ++i) {
        const auto index = static_cast<std::int64_t>(i);
        const auto* enable = recordAt<bool>(channelEnables_, index);
        const auto* autoOutput = recordAt<bool>(channelAutoOutputs_, index);
        // Take two impedance channels and eight mixer channels, with AUTO/OUTPUT 1 on channel 0
        // and 0 on channel 1. Mixer 0 follows ENABLE 0, mixer 1 is skipped, and mixers 2 to 7 have
        // no channel record and are switched off.
        if (enable != nullptr && autoOutput != nullptr && !autoOutput->value) {
            continue;
        }
        // The index comes from the size of this same list, so the record looked up for writing is
        // there. A missing ENABLE record counts as off.
        assignParam(*recordAt<bool>(sigOutEnables_, index), enable != nullptr && enable->value);
    }
}

void ServerModuleImpedance::onSigoutRangeChanged() {
    // The drive in volts moved with the range, as with the amplitude.
    onImpedanceRangeChanged(instanceIndex());
    if (isEnabled()) {
        assignParam(outputRange_, sigOutRange_.value);
    }
}

void ServerModuleImpedance::onSigoutOffsetChanged() {
    // While bias is on, an offset set at the output becomes the new bias value; while it is off,
    // the offset is remembered for later. If bias is on but the channel is off, neither value
    // changes.
    if (isEnabled() && biasEnable_.value) {
        assignParam(biasValue_, sigOutOffset_.value);
    }
    if (!biasEnable_.value) {
        savedSigOutOffset_ = sigOutOffset_.value;
    }
    // At FREQ 0 the offset is the drive.
    onImpedanceRangeChanged(instanceIndex());
}

void ServerModuleImpedance::onSigoutOnChanged() {
    if (isEnabled()) {
        assignParam(outputOn_, sigOutOn_.value);
    }
}

// --- Oscillator and demodulators ------------------------------------------------------------

void ServerModuleImpedance::onOscSelectChanged() {
    if (!isEnabled()) {
        return;
    }
    // This split recurs in the operations below: mode 0 sets both demodulators, another mode
    // leaves the voltage one alone.
    if (mode_.value == 0) {
        assignParam(voltageDemod_.oscSelect, demodOscSelect_.value);
    }
    assignParam(currentDemod_.oscSelect, demodOscSelect_.value);
    // The newly chosen oscillator still runs at its own frequency, so FREQ has to be sent to it.
    onFreqChanged();
}

void ServerModuleImpedance::onFreqChanged() {
    if (!isEnabled()) {
        return;
    }
    // A selection outside the oscillator list gives no record: no frequency is written, but the
    // ranges are still worked out again.
    if (auto* osc = recordAt<double>(oscFreqParams_, demodOscSelect_.value)) {
        assignParam(*osc, freq_.value);
    }
    // The drive is the amplitude at a frequency, the offset at 0 Hz.
    onImpedanceRangeChanged(instanceIndex());
}

void ServerModuleImpedance::onOscFreqChanged(std::uint64_t osc) {
    // First link of a chain: the oscillator's frequency goes to selectedOscFreq_, and from there
    // to FREQ. Oscillators the channel does not use are ignored.
    if (static_cast<std::int64_t>(osc) == demodOscSelect_.value) {
        assignParam(selectedOscFreq_,
                    recordAt<double>(oscFreqParams_, static_cast<std::int64_t>(osc))->value);
    }
}

void ServerModuleImpedance::onSelectedOscFreqChanged() {
    // FREQ shows the oscillator the channel uses, enabled or not; only FREQ's own change
    // operation (which drives the oscillator) waits for the enable.
    assignParam(freq_, selectedOscFreq_.value);
}

void ServerModuleImpedance::onHarmonicChanged() {
    if (!isEnabled()) {
        return;
    }
    if (mode_.value == 0) {
        assignParam(voltageDemod_.harmonic, demodHarmonic_.value);
    }
    assignParam(currentDemod_.harmonic, demodHarmonic_.value);
}

void ServerModuleImpedance::onTimeConstantChanged() {
    if (!isEnabled()) {
        return;
    }
    if (mode_.value == 0) {
        assignParam(voltageDemod_.timeConstant, demodTimeConstant_.value);
    }
    assignParam(currentDemod_.timeConstant, demodTimeConstant_.value);
}

void ServerModuleImpedance::onOrderChanged() {
    // The demodulators have orders 1 to 8: anything else is brought into that span here, so
    // that neither the device nor the bandwidth arithmetic sees it.
    const std::int64_t order = clampDemodOrder(demodOrder_.value);
    if (order != demodOrder_.value) {
        QX_LOG_SUMMED(LogSummaryKind::ModuleSettingRefused)
            << "Impedance demodulator order " << demodOrder_.value << " out of range, using "
            << order << ".";
        demodOrder_.value = order;
        // The value is written straight into the record here, so the change has to be marked by
        // hand.
        demodOrder_.changed = true;
    }
    if (!isEnabled()) {
        return;
    }
    if (mode_.value == 0) {
        assignParam(voltageDemod_.order, order);
    }
    assignParam(currentDemod_.order, order);
}

void ServerModuleImpedance::onSincChanged() {
    if (!isEnabled()) {
        return;
    }
    if (mode_.value == 0) {
        assignParam(voltageDemod_.sinc, demodSinc_.value);
    }
    assignParam(currentDemod_.sinc, demodSinc_.value);
}

// The rate goes in two steps: from here to the separate voltage and current rates, and from those
// to the demodulators in the two operations below. Either of the two can therefore also be changed
// alone.
void ServerModuleImpedance::onRateChanged() {
    if (!isEnabled()) {
        return;
    }
    if (mode_.value == 0) {
        voltageDemodRate_.setFromModule(demodRate_.value);
    }
    currentDemodRate_.setFromModule(demodRate_.value);
}

void ServerModuleImpedance::onVoltageDemodRateChanged() {
    if (isEnabled()) {
        voltageDemod_.rate.setFromModule(voltageDemodRate_.value);
    }
}

void ServerModuleImpedance::onCurrentDemodRateChanged() {
    if (isEnabled()) {
        currentDemod_.rate.setFromModule(currentDemodRate_.value);
    }
}

// Picks the demodulator whose reported settings the channel takes over, or null when the report is
// to be ignored: the channel is off, the demodulator is not one of its own, or it is the voltage
// one in mode 1. In mode 0 a value taken over goes on to both demodulators through the setting's
// own change operation, which keeps the two alike.
ServerModuleImpedance::DemodParams* ServerModuleImpedance::reportingDemod(std::uint64_t demod) {
    if (!isEnabled()) {
        return nullptr;
    }
    if (demod == voltageDemodIndex_) {
        return mode_.value == 1 ? nullptr : &voltageDemod_;
    }
    return demod == currentDemodIndex_ ? &currentDemod_ : nullptr;
}

void ServerModuleImpedance::onDemodTimeConstantChanged(std::uint64_t demod) {
    if (DemodParams* d = reportingDemod(demod)) {
        assignParam(demodTimeConstant_, d->timeConstant.value);
    }
}

void ServerModuleImpedance::onDemodSincChanged(std::uint64_t demod) {
    if (DemodParams* d = reportingDemod(demod)) {
        assignParam(demodSinc_, d->sinc.value);
    }
}

void ServerModuleImpedance::onDemodOrderChanged(std::uint64_t demod) {
    if (DemodParams* d = reportingDemod(demod)) {
        assignParam(demodOrder_, d->order.value);
    }
}

void ServerModuleImpedance::onDemodOscSelectChanged(std::uint64_t demod) {
    if (DemodParams* d = reportingDemod(demod)) {
        assignParam(demodOscSelect_, d->oscSelect.value);
    }
}

void ServerModuleImpedance::onDemodHarmonicChanged(std::uint64_t demod) {
    if (DemodParams* d = reportingDemod(demod)) {
        assignParam(demodHarmonic_, d->harmonic.value);
    }
}

void ServerModuleImpedance::onDemodAdcSelectChanged() {
    if (!isEnabled()) {
        return;
    }
    // On family 2 the current demodulator's ADC number is one above the input number, so current
    // input 0 is ADC 1. configureCurrentInput adds the same offset, and the two must agree.
    const std::int32_t offset = deviceInfo_.deviceTypeCode == 2 ? 1 : 0;
    // The ADC selection follows the channel's input selection, so another selection set at the
    // demodulator is put back. An input number that is not valid changes nothing.
    if (selectedSigIn(currentInputSelect_.value, nullptr)) {
        assignParam(currentDemod_.adcSelect, currentInputSelect_.value + offset);
    }
    if (mode_.value == 0 && selectedSigIn(voltageInputSelect_.value, nullptr)) {
        assignParam(voltageDemod_.adcSelect, voltageInputSelect_.value);
    }
}

void ServerModuleImpedance::onDemodPhaseShiftChanged() {
    // The channel keeps both phase shifts at 0: a value set at either demodulator is overwritten
    // here, whatever the mode.
    if (isEnabled()) {
        assignParam(voltageDemod_.phaseShift, 0.0);
        assignParam(currentDemod_.phaseShift, 0.0);
    }
}

// --- Inputs ---------------------------------------------------------------------------------

void ServerModuleImpedance::onVoltageInputSelectChanged() {
    configureVoltageInput();
    // Comes after the configuration, which points the demodulator at the new input, so the ranges
    // are updated for the input now in use.
    updateInputRanges();
}

void ServerModuleImpedance::onCurrentInputSelectChanged() {
    configureCurrentInput();
    updateInputRanges();
}

// Only the voltage input feeds the channel's AC setting. The current input is held at false by
// onAcChanged, and copying that back would undo the client's choice for the voltage side.
void ServerModuleImpedance::onSiginAcChanged(std::uint64_t input) {
    if (!isEnabled() || mode_.value != 0 ||
        static_cast<std::int64_t>(input) != voltageDemod_.adcSelect.value) {
        return;
    }
    auto* mine = recordAt<bool>(channelAcs_, static_cast<std::int64_t>(instanceIndex()));
    if (mine != nullptr) {
        assignParam(*mine, recordAt<bool>(sigInAcs_, static_cast<std::int64_t>(input))->value);
    }
}

void ServerModuleImpedance::onVoltageInputRangeChanged() {
    if (!isEnabled() || mode_.value != 0) {
        return;
    }
    if (auto v = selectedSigIn(voltageInputSelect_.value,
                               "Impedance voltage input select exceeds number of sigins.")) {
        assignParam(*recordAt<double>(sigInRanges_, static_cast<std::int64_t>(*v)),
                    voltageInputRange_.value);
    }
}

void ServerModuleImpedance::onCurrentInputRangeChanged() {
    if (!isEnabled()) {
        return;
    }
    // Family 2 has its range on a current input, which is looked up in a list of its own. The
    // check against the signal inputs further down does not fit it, so a number out of range is
    // logged here.
    if (deviceInfo_.deviceTypeCode == 2) {
        if (auto* r = recordAt<double>(currInRanges_, currentInputSelect_.value)) {
            assignParam(*r, currentInputRange_.value);
        } else {
            QX_LOG_SUMMED(LogSummaryKind::ModuleFailed)
                << "Impedance current input select exceeds number of currins.";
        }
        return;
    }
    if (auto c = selectedSigIn(currentInputSelect_.value,
                               "Impedance current input select exceeds number of sigins.")) {
        assignParam(*recordAt<double>(sigInRanges_, static_cast<std::int64_t>(*c)),
                    currentInputRange_.value);
    }
}

// --- Shared routines ------------------------------------------------------------------------

void ServerModuleImpedance::onApplicationChanged() {
    // An application is a set of the channel's own settings, so it is applied to them
    // whether or not the channel is enabled; what those settings drive on the device waits
    // for the enable in their own change operations.
    const std::int64_t application = application_.value;
    // Checked before the first assignment, so an unknown number leaves the channel's settings as
    // they were.
    if (application != 0 && application != 1) {
        QX_LOG_SUMMED(LogSummaryKind::ModuleSettingRefused)
            << "Unknown impedance application mode.";
        return;
    }
    const bool bias = application == 1;
    const auto own = static_cast<std::int64_t>(instanceIndex());
    if (auto* autoRange = recordAt<std::int64_t>(channelAutoInputRanges_, own)) {
        assignParam(*autoRange, std::int64_t{1});
    }
    if (auto* autoOutput = recordAt<bool>(channelAutoOutputs_, own)) {
        assignParam(*autoOutput, !bias);
    }
    assignParam(autoBw_, true);
    assignParam(maxBandwidth_, 100.0);
    assignParam(omegaSuppression_, 60.0);
    // Application 1 measures at 0 Hz. Application 0 replaces only a frequency of 0: 5000 Hz stays,
    // 0 becomes 1000 Hz.
    if (bias) {
        assignParam(freq_, 0.0);
    } else if (freq_.value == 0.0) {
        assignParam(freq_, 1000.0);
    }
    assignParam(biasEnable_, bias);
    assignParam(demodHarmonic_, std::int64_t{1});
    if (auto* ac = recordAt<bool>(channelAcs_, own)) {
        assignParam(*ac, false);
    }
    assignParam(demodOrder_, std::int64_t{8});
    assignParam(demodSinc_, false);
    // With bias the amplitude is 0 and the offset is the drive; otherwise the drive is 0.3 V.
    assignParam(outputAmplitude_, bias ? 0.0 : kDriveAmplitude);
}

void ServerModuleImpedance::applySettings() {
    onOscSelectChanged();
    onHarmonicChanged();
    // The one call in this group that also acts on a disabled channel: it brings the order into
    // range. The others return at once.
    onOrderChanged();
    onTimeConstantChanged();
    onSincChanged();
    onRateChanged();
    onFreqChanged();
    onOutputAmplitudeChanged();
    if (!isEnabled()) {
        return;
    }
    if (mode_.value == 0) {
        assignParam(voltageDemod_.phaseShift, 0.0);
        voltageDemod_.enable.setFromModule(true);
    }
    currentDemod_.enable.setFromModule(true);
    assignParam(currentDemod_.phaseShift, 0.0);
    onBiasValueChanged();
    // Comes last, because it switches the drive on: amplitude, frequency and bias offset are set
    // by then.
    applyOutputSettings();
}

void ServerModuleImpedance::startMeasurement() {
    // Configuring the inputs reports the ranges they stand at into CURRENT/RANGE and
    // VOLTAGE/RANGE; in manual mode the ranges to apply are the client's, as they were.
    const double amperes = currentRange_.value;
    const double volts = voltageRange_.value;
    // Each routine checks the enable for itself, and configureVoltageInput also returns at once
    // outside mode 0, so this sequence needs no tests of its own.
    applySettings();
    configureVoltageInput();
    configureCurrentInput();
    startInputRanges(amperes, volts);
}

void ServerModuleImpedance::applyOutputSettings() {
    if (!isEnabled()) {
        return;
    }
    onOutputOnChanged();
    onOutputRangeChanged();
    // The flag is raised even if the value is already false, so both settings are offered for
    // writing at every start. On family 0 updateDeviceNodes passes these two slots over.
    sigOutImp50_ = {true, false};
    sigOutAutoRange_ = {true, false};
    // The drive, at OUTPUT/AMPLITUDE (applySettings set it): a channel measures nothing
    // without it, whatever AUTO/OUTPUT and AUTO/SUPPRESS say; they decide who keeps it on.
    if (auto* drive = recordAt<bool>(sigOutEnables_, outputAmplitudeIndex_)) {
        assignParam(*drive, true);
    }
    // Runs after the drive was switched on, so with AUTO/OUTPUT on and AUTO/SUPPRESS off the
    // channels' ENABLE settings have the last word.
    onSigoutEnableChanged();
}

void ServerModuleImpedance::configureVoltageInput() {
    if (!isEnabled() || mode_.value != 0) {
        return;
    }
    const auto v = selectedSigIn(voltageInputSelect_.value,
                                 "Impedance voltage input select exceeds number of sigins.");
    if (!v) {
        return;
    }
    // Must come before onAcChanged, which finds the input through this selection. The other way
    // round, the AC setting would go to the input used before.
    voltageDemod_.adcSelect.setFromModule(static_cast<std::int64_t>(*v));
    sigInImp50_[*v] = {true, false};
    onAcChanged(instanceIndex());
    voltageInvert_.setFromModule(deviceInfo_.deviceTypeCode == 0);
    // The voltage input is differential on families 0 and 2 and single-ended on family 1.
    voltageInputDiff_ = {true, deviceInfo_.deviceTypeCode == 1 ? 0 : 1};
}

void ServerModuleImpedance::configureCurrentInput() {
    if (!isEnabled()) {
        return;
    }
    const auto c = selectedSigIn(currentInputSelect_.value,
                                 "Impedance current input select exceeds number of sigins.");
    // Without a valid input nothing is changed, and the amplifier gain is not worked out again
    // either.
    if (!c) {
        return;
    }
    // The offset applies to the demodulator only: the input number itself stays as it is. As in
    // configureVoltageInput, this has to precede onAcChanged.
    currentDemod_.adcSelect.setFromModule(static_cast<std::int64_t>(*c) +
                                          (deviceInfo_.deviceTypeCode == 2 ? 1 : 0));
    onAcChanged(instanceIndex());
    if (ModuleBool* imp50 = current50Ohm()) {
        *imp50 = {true, false};
    }
    // Unlike the voltage input, the current input is single-ended on every family.
    currentInputDiff_ = {true, 0};
    currentInvert_.setFromModule(deviceInfo_.deviceTypeCode == 0);
    // Last, because a 50 Ohm input halves the gain behind the current scale, and the 50 Ohm slot
    // has just been set to false above.
    onTampGainChanged();
}

}  // namespace trlab
