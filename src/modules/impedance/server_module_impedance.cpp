/*
 * Turns demodulator samples of one channel into impedance results and ties the channel's settings
 * to parameter nodes. The constructor registers the nodes with their callbacks and then loads the
 * stored calibrations. onDemodSample() queues samples, processSamples() evaluates them in
 * pairedLoop() or currentOnlyLoop(), and each result waits in held_ until a status block covers
 * its time or it has waited too long. takeDriveReport() and takeDriveHeld() feed a timeline that
 * tells which output drive belongs to a sample's time. The input ranges pick the internal
 * calibration trace, and the correction terms are cached per frequency until clearCalibCaches()
 * runs.
 */
#include "modules/impedance/server_module_impedance.h"

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <chrono>
#include <cmath>
#include <numbers>

#include "device/bringup/feature_list.h"
#include "foundations/device_clock.h"
#include "foundations/log_summary.h"
#include "foundations/logging.h"
#include "modules/module_param_ids.h"

namespace trlab {

namespace {

using Complex = std::complex<double>;
using Key = SLocalParamKey;
// Single-precision 0.95: the share of an input range a calibration trace must reach.
constexpr double kCalibRangeShare = 0.949999988079071;

// Positions in confidence_. registerConfidenceNodes() fills that array row by row, so its table
// has to keep this order.
enum Confidence : std::size_t { kSuppression = 0, kOpenDetect = 1, kCompensation = 2, kUnderflow = 3 };

// Host time for clock_. A steady clock is needed because instrumentClock_ keeps differences
// between host and instrument time, and a step of the wall clock would spoil them.
std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The cast is unchecked: T must be the type the list was registered with, such as bool for
// channelAcs_ and std::int64_t for the range lists. Callers compare the index with owner.size()
// first, since a channel may have no entry.
template <class T>
SLocalParam<T>& record(SLocalParamOwner& owner, std::size_t index) {
    return static_cast<SLocalParam<T>&>(*owner.at(index));
}

}  // namespace

// The voltage demodulator sits half the demodulator count above the current one: with 8
// demodulators, channel 1 reads current from demodulator 1 and voltage from demodulator 5. These
// initialisers read deviceInfo_, so the class has to declare deviceInfo_ ahead of the members that
// use it.
ServerModuleImpedance::ServerModuleImpedance(std::string deviceName, std::uint64_t channel,
                                             std::shared_ptr<FeatureList> featureList,
                                             const std::string& deviceType)
    : ServerModuleBase(deviceName, channel, featureList),
      deviceInfo_(deviceType, *featureList),
      voltageDemodIndex_(channel + deviceInfo_.demodulatorCount / 2),
      currentDemodIndex_(channel),
      outputAmplitudeIndex_(static_cast<std::int64_t>(channel)),
      clock_(steadyNowNs),
      sigInImp50_(deviceInfo_.signalInputCount, ModuleBool{true, false}) {
    converterExtremes_.resize(deviceInfo_.signalInputCount);
    // Comes before the calls below, which work on registered values; the stored calibrations are
    // loaded last, once the ranges are set up.
    registerParameters();
    internalCalib_.device = deviceName;
    userCalib_.device = deviceName;
    // Derives the inverse from the default just registered: a ratio of 100 gives 0.01.
    onSuppressionRatioChanged();
    initRanges();
    loadStoredCalibrations();
}

ServerModuleImpedance::~ServerModuleImpedance() = default;

// Uses the placeholder values as they stand at the time of the call, so a loop has to set its
// placeholder before it builds the path of that round.
std::string ServerModuleImpedance::path(const std::string& pathTemplate) const {
    return substitutePathPlaceholders(placeholders_, pathTemplate);
}

// The node is always below the module's own channel, because "channel" is set once in
// registerParameters() and not touched by the loops.
std::string ServerModuleImpedance::impsPath(const char* node) const {
    return path(std::string("/$device$/IMPS/$channel$/") + node);
}

void ServerModuleImpedance::registerParameters() {
    // Device and channel are set first, as the paths built in the functions below contain them.
    setPathPlaceholder(placeholders_, "device", boost::algorithm::to_upper_copy(deviceName()));
    setPathPlaceholder(placeholders_, "channel", instanceIndex());
    // Has to run before registerModuleValues(), which registers autoOutput_ with the value it
    // holds by then.
    registerEnableNodes();
    registerCalibrationNodes();
    registerSettingNodes();
    registerSigOutNodes();
    registerInputNodes();
    registerDemodNodes(voltageDemod_, "voltagedemod", voltageDemodIndex_);
    registerDemodNodes(currentDemod_, "currentdemod", currentDemodIndex_);
    params().addDouble(currentDemodFreq_, Key{kModuleDemodFreq, currentDemodIndex_}, [] {});
    registerOscNodes();
    // For other type codes the tamp parameters stay unregistered, so nothing may count on reports
    // arriving for them.
    if (deviceInfo_.deviceTypeCode == 0) {
        registerTampNodes();
    }
    registerModuleValues();
}

// Registers the enables of all impedance channels of the device, not just the module's own. Each
// callback captures i by value, since the loop variable is gone by the time it runs.
void ServerModuleImpedance::registerEnableNodes() {
    SLocalParamsRepo& repo = params();
    const std::uint64_t channel = instanceIndex();
    repo.addBool(globalEnable_, Key{kModuleImpsGlobalEnable}, [this] { onGlobalEnableChanged(); });
    repo.addBool(deviceEnable_, Key{kModuleRawImpedanceEnable},
                 [this] { onDeviceEnableChanged(); });
    for (std::uint64_t i = 0; i < deviceInfo_.impedanceChannelCount; ++i) {
        setPathPlaceholder(placeholders_, "index", i);
        repo.addNewBool(channelEnables_, path("/$device$/IMPS/$index$/ENABLE"),
                        Key{kModuleImpsEnable, i}, [this, i] { onEnableChanged(i); });
        auto& autoOutput =
            repo.addNewBool(channelAutoOutputs_, path("/$device$/IMPS/$index$/AUTO/OUTPUT"),
                            Key{kModuleImpsAutoOutput, i}, [this, i] { onAutoOutputChanged(i); });
        // Auto output starts switched on for every channel, whichever one this module serves.
        autoOutput.setFromModule(true);
        repo.addNewInt64(channelAutoInputRanges_, path("/$device$/IMPS/$index$/AUTO/INPUTRANGE"),
                         Key{kModuleImpsAutoInputRange, i},
                         [this, i] { onAutoInputRangeChanged(i); });
        repo.addNewInt64(channelImpedanceRanges_, impsPath("IMPEDANCERANGE"),
                         Key{kModuleImpsImpedanceRange, i},
                         [this, i] { onImpedanceRangeChanged(i); });
        repo.addNewBool(channelAcs_, impsPath("AC"), Key{kModuleImpsAc, i},
                        [this, i] { onAcChanged(i); });
    }
    // A channel number past the device's impedance channels has no entry in the list. Unlike auto
    // output above, the automatic input range is set to 1 for the module's own channel alone.
    if (channel < channelAutoInputRanges_.size()) {
        record<std::int64_t>(channelAutoInputRanges_, channel).setFromModule(1);
    }
}

// Both enables lead to onCalibEnableChanged(), because the user calibration may not stay on
// without the internal one and a change of either can alter the selected trace. The internal
// calibration starts enabled.
void ServerModuleImpedance::registerCalibrationNodes() {
    SLocalParamsRepo& repo = params();
    repo.addInt64(internalFlashLength_, Key{kModuleRawImpedanceCalibInternalLength}, [] {});
    repo.addInt64(userFlashLength_, Key{kModuleRawImpedanceCalibUserLength}, [] {});
    repo.addBool(userCalibEnable_, impsPath("CALIB/USER/ENABLE"), Key{kModuleImpsCalibUserEnable},
                 [this] { onCalibEnableChanged(); });
    repo.addBool(userCalibStore_, impsPath("CALIB/USER/STORE"), Key{kModuleImpsCalibUserStore},
                 [this] { onUserCalibStoreChanged(); });
    repo.addBool(internalCalibEnable_, impsPath("CALIB/INTERNAL/ENABLE"), true,
                 Key{kModuleImpsCalibInternalEnable}, [this] { onCalibEnableChanged(); });
    repo.addBool(internalCalibStore_, impsPath("CALIB/INTERNAL/STORE"), false,
                 Key{kModuleImpsCalibInternalStore}, [this] { onInternalCalibStoreChanged(); });
    // The ACTIVE nodes have an empty key and no callback: selectCalibTrace() sets them to show
    // what it found.
    repo.addBool(internalCalibActive_, impsPath("CALIB/INTERNAL/ACTIVE"), false, Key{});
    repo.addBool(internalCalibValid_, impsPath("CALIB/INTERNAL/VALID"), false, Key{});
    repo.addString(internalCalibInfo_, impsPath("CALIB/INTERNAL/INFO"), "",
                   Key{kModuleImpsCalibInternalInfo});
    repo.addInt64(cableLength_, impsPath("CALIB/CABLELENGTH"), 0, Key{kModuleImpsCalibCableLength},
                  [] {});
    repo.addBool(userCalibActive_, impsPath("CALIB/USER/ACTIVE"), false, Key{});
    repo.addBool(userCalibValid_, impsPath("CALIB/USER/VALID"), false, Key{});
    repo.addString(userCalibInfo_, impsPath("CALIB/USER/INFO"), "", Key{kModuleImpsCalibUserInfo});
}

// Several defaults depend on the device type code. Type 0 starts with interpolation 1, both
// inverts on and the voltage on input 1; type 1 starts with an output range of 1.5 and the current
// on input 1; the remaining codes take 0, false or 1.0 in those places.
void ServerModuleImpedance::registerSettingNodes() {
    SLocalParamsRepo& repo = params();
    const std::uint64_t channel = instanceIndex();
    const std::int32_t type = deviceInfo_.deviceTypeCode;
    repo.addInt64(mode_, impsPath("MODE"), 0, Key{kModuleImpsMode}, [this] { onModeChanged(); });
    repo.addInt64(model_, impsPath("MODEL"), 0, Key{kModuleImpsModel});
    repo.addDouble(demodRate_, impsPath("DEMOD/RATE"), 13000, Key{kModuleImpsDemodRate},
                   [this] { onRateChanged(); });
    repo.addInt64(demodOscSelect_, impsPath("DEMOD/OSCSELECT"), 0, Key{kModuleImpsDemodOscSelect},
                  [this] { onOscSelectChanged(); });
    repo.addInt64(demodHarmonic_, impsPath("DEMOD/HARMONIC"), 1, Key{kModuleImpsDemodHarmonic},
                  [this] { onHarmonicChanged(); });
    repo.addDouble(demodTimeConstant_, impsPath("DEMOD/TIMECONSTANT"), 0.004743,
                   Key{kModuleImpsDemodTimeConstant}, [this] { onTimeConstantChanged(); });
    repo.addInt64(demodOrder_, impsPath("DEMOD/ORDER"), 8, Key{kModuleImpsDemodOrder},
                  [this] { onOrderChanged(); });
    repo.addBool(autoBw_, impsPath("AUTO/BW"), true, Key{kModuleImpsAutoBw});
    repo.addBool(autoSuppress_, impsPath("AUTO/SUPPRESS"), false, Key{kModuleImpsAutoSuppress},
                 [this] { onAutoSuppressChanged(); });
    registerConfidenceNodes();
    // The value 1 lets traceValue() use the pchip interpolators within a trace's frequencies; any
    // other value means linear interpolation throughout.
    repo.addInt64(interpolation_, impsPath("INTERPOLATION"), type == 0 ? 1 : 0,
                  Key{kModuleImpsInterpolation});
    repo.addInt64(outputDemod_, impsPath("OUTPUT/DEMOD"), outputAmplitudeIndex_, Key{});
    repo.addDouble(freq_, impsPath("FREQ"), 1000, Key{kModuleImpsFreq, channel},
                   [this] { onFreqChanged(); });
    repo.addBool(demodSinc_, impsPath("DEMOD/SINC"), false, Key{kModuleImpsDemodSinc, channel},
                 [this] { onSincChanged(); });
    repo.addDouble(omegaSuppression_, impsPath("OMEGASUPPRESSION"), 60,
                   Key{kModuleImpsOmegaSuppression}, [this] { onBandwidthLimitChanged(); });
    repo.addDouble(maxBandwidth_, impsPath("MAXBANDWIDTH"), 100, Key{kModuleImpsMaxBandwidth},
                   [this] { onBandwidthLimitChanged(); });
    repo.addBool(outputOn_, impsPath("OUTPUT/ON"), true, Key{kModuleImpsOutputOn, channel},
                 [this] { onOutputOnChanged(); });
    repo.addDouble(outputRange_, impsPath("OUTPUT/RANGE"), type == 1 ? 1.5 : 1.0,
                   Key{kModuleImpsOutputRange, channel}, [this] { onOutputRangeChanged(); });
    repo.addDouble(outputAmplitude_, impsPath("OUTPUT/AMPLITUDE"), 0.3,
                   Key{kModuleImpsOutputAmplitude, channel},
                   [this] { onOutputAmplitudeChanged(); });
    repo.addInt64(application_, impsPath("APPLICATION"), 0, Key{kModuleImpsApplication},
                  [this] { onApplicationChanged(); });
    repo.addInt64(filter_, impsPath("FILTER"), 0, Key{kModuleImpsFilter});
    repo.addInt64(outputSelect_, impsPath("OUTPUT/SELECT"), sigOutIndex_, Key{});
    repo.addBool(voltageInvert_, impsPath("VOLTAGE/INVERT"), type == 0,
                 Key{kModuleImpsVoltageInvert}, [this] { applyVoltageInvert(); });
    repo.addBool(currentInvert_, impsPath("CURRENT/INVERT"), type == 0,
                 Key{kModuleImpsCurrentInvert}, [this] { applyCurrentInvert(); });
    repo.addDouble(currentRange_, impsPath("CURRENT/RANGE"), 0.01, Key{kModuleImpsCurrentRange},
                   [this] { onCurrentRangeChanged(); });
    repo.addDouble(voltageRange_, impsPath("VOLTAGE/RANGE"), 1.0, Key{kModuleImpsVoltageRange},
                   [this] { onVoltageRangeChanged(); });
    repo.addInt64(voltageInputSelect_, impsPath("VOLTAGE/INPUTSELECT"), type == 0 ? 1 : 0,
                  Key{kModuleImpsVoltageInputSelect}, [this] { onVoltageInputSelectChanged(); });
    repo.addInt64(currentInputSelect_, impsPath("CURRENT/INPUTSELECT"), type == 1 ? 1 : 0,
                  Key{kModuleImpsCurrentInputSelect}, [this] { onCurrentInputSelectChanged(); });
    // The two demodulators are fixed at construction, so these nodes merely show their indices. No
    // callback reacts to a change, and getParamInt64() answers from the index members, not from
    // the nodes.
    repo.addInt64(voltageDemodSelect_, impsPath("VOLTAGE/DEMODSELECT"),
                  static_cast<std::int64_t>(voltageDemodIndex_), Key{});
    repo.addInt64(currentDemodSelect_, impsPath("CURRENT/DEMODSELECT"),
                  static_cast<std::int64_t>(currentDemodIndex_), Key{});
    repo.addBool(biasEnable_, impsPath("BIAS/ENABLE"), false, Key{kModuleImpsBiasEnable},
                 [this] { onBiasEnableChanged(); });
    repo.addDouble(biasValue_, impsPath("BIAS/VALUE"), 0, Key{kModuleImpsBiasValue},
                   [this] { onBiasValueChanged(); });
}

// Registers the checks from one table. A new check needs a row here, an enumerator in Confidence
// and a larger confidence_, all in the same position.
void ServerModuleImpedance::registerConfidenceNodes() {
    // RATIO and ENABLE of each check, in the order of confidence_; ENABLE's id follows
    // RATIO's.
    struct Check {
        const char* ratioNode;
        const char* enableNode;
        std::int32_t ratioParamId;
        // Default for the RATIO node. For the underflow check the ratio is input range over signal
        // magnitude, so 10000 with a range of 1.0 flags magnitudes below 0.0001.
        double ratio;
    };
    static constexpr Check kChecks[] = {
        {"CONFIDENCE/SUPPRESSION/RATIO", "CONFIDENCE/SUPPRESSION/ENABLE",
         kModuleImpsConfSuppressionRatio, 100},
        {"CONFIDENCE/OPENDETECT/RATIO", "CONFIDENCE/OPENDETECT/ENABLE",
         kModuleImpsConfOpenDetectRatio, 50},
        {"CONFIDENCE/COMPENSATION/RATIO", "CONFIDENCE/COMPENSATION/ENABLE",
         kModuleImpsConfCompensationRatio, 100},
        {"CONFIDENCE/UNDERFLOW/RATIO", "CONFIDENCE/UNDERFLOW/ENABLE", kModuleImpsConfUnderflowRatio,
         10000},
    };
    // Catches a row without a slot in confidence_, or the reverse. It does not check the order,
    // which has to be kept in step with Confidence by hand.
    static_assert(std::size(kChecks) == std::tuple_size_v<decltype(confidence_)>);
    SLocalParamsRepo& repo = params();
    for (std::size_t i = 0; i < std::size(kChecks); ++i) {
        const Check& check = kChecks[i];
        ParamCallback onRatio;
        // The suppression ratio needs a callback because its inverse is stored and passed along
        // with each result. The other ratios are read from their parameters wherever they are
        // used.
        if (i == kSuppression) {
            onRatio = [this] { onSuppressionRatioChanged(); };
        }
        repo.addDouble(confidence_[i].ratio, impsPath(check.ratioNode), check.ratio,
                       Key{check.ratioParamId}, std::move(onRatio));
        // Relies on the ids being consecutive: an id inserted between a RATIO and its ENABLE would
        // tie this node to the wrong parameter.
        repo.addBool(confidence_[i].enable, impsPath(check.enableNode), true,
                     Key{check.ratioParamId + 1});
    }
}

// Follows one signal output, sigOutIndex_, and on it the amplitude with the channel's own index.
// driveSettingOf() filters incoming reports by the same two indices, so the two places have to
// agree.
void ServerModuleImpedance::registerSigOutNodes() {
    SLocalParamsRepo& repo = params();
    const auto sigout = static_cast<std::uint64_t>(sigOutIndex_);
    const auto amplitude = static_cast<std::uint64_t>(outputAmplitudeIndex_);
    setPathPlaceholder(placeholders_, "sigout", sigout);
    setPathPlaceholder(placeholders_, "amplitude", amplitude);
    repo.addDouble(sigOutOffset_, path("/$device$/SIGOUTS/$sigout$/OFFSET"),
                   Key{kModuleSigOutOffset, sigout}, [this] { onSigoutOffsetChanged(); });
    repo.addBool(sigOutOn_, path("/$device$/SIGOUTS/$sigout$/ON"), Key{kModuleSigOutOn, sigout},
                 [this] { onSigoutOnChanged(); });
    repo.addDouble(sigOutAmplitude_, path("/$device$/SIGOUTS/$sigout$/AMPLITUDES/$amplitude$"),
                   Key{kModuleSigOutAmplitude, sigout, amplitude},
                   [this] { onSigoutAmplitudeChanged(); });
    repo.addDouble(sigOutRange_, path("/$device$/SIGOUTS/$sigout$/RANGE"),
                   Key{kModuleSigOutRange, sigout}, [this] { onSigoutRangeChanged(); });
    // The range the output group starts its node with, until the instrument tells another
    // (not marked changed: nothing is written for it).
    sigOutRange_.value = kSigOutRangeAtStart;
    // Every enable of the output is registered, and they share a callback that is not told which
    // of them changed.
    for (std::uint64_t e = 0; e < deviceInfo_.outputEnableCount; ++e) {
        setPathPlaceholder(placeholders_, "enable", e);
        repo.addNewBool(sigOutEnables_, path("/$device$/SIGOUTS/$sigout$/ENABLES/$enable$"),
                        Key{kModuleSigOutEnable, sigout, e}, [this] { onSigoutEnableChanged(); });
    }
}

// Ranges and couplings of all inputs are followed, not just the selected ones, so a change of
// INPUTSELECT needs no new registration.
void ServerModuleImpedance::registerInputNodes() {
    SLocalParamsRepo& repo = params();
    for (std::uint64_t s = 0; s < deviceInfo_.signalInputCount; ++s) {
        setPathPlaceholder(placeholders_, "sigin", s);
        repo.addNewDouble(sigInRanges_, path("/$device$/SIGINS/$sigin$/RANGE"),
                          Key{kModuleSigInRange, s}, [this, s] { onSiginRangeChanged(s); });
        repo.addNewBool(sigInAcs_, path("/$device$/SIGINS/$sigin$/AC"),
                        Key{kModuleSigInCoupling, s}, [this, s] { onSiginAcChanged(s); });
    }
    // Without current inputs currInRanges_ stays empty, and code that indexes it has to allow for
    // that. The minimum range is registered once, from input 0.
    if (deviceInfo_.currentInputCount > 0) {
        repo.addDouble(currInsMinRange_, path("/$device$/RAW/CURRINS/0/RANGESTEP/MINRANGE"),
                       Key{kModuleCurrInMinRange}, [] {});
        for (std::uint64_t c = 0; c < deviceInfo_.currentInputCount; ++c) {
            setPathPlaceholder(placeholders_, "currin", c);
            repo.addNewDouble(currInRanges_, path("/$device$/CURRINS/$currin$/RANGE"),
                              Key{kModuleCurrInRange, c}, [this, c] { onCurrinRangeChanged(c); });
        }
    }
}

// Runs once for each of the two demodulators, each time with a placeholder name of its own, so
// that neither overwrites the other's index. With the placeholder "currentdemod" and index 0, the
// base "/$device$/DEMODS/$currentdemod$/" leads to nodes below DEMODS/0.
void ServerModuleImpedance::registerDemodNodes(DemodParams& d, const char* placeholder,
                                               std::uint64_t index) {
    SLocalParamsRepo& repo = params();
    setPathPlaceholder(placeholders_, placeholder, index);
    const std::string base = std::string("/$device$/DEMODS/$") + placeholder + "$/";
    repo.addDouble(d.rate, path(base + "RATE"), Key{});
    // ADCSELECT and PHASESHIFT lead to callbacks without an index, while the filter, harmonic and
    // oscillator callbacks receive it, so that they can tell the two demodulators apart.
    repo.addInt64(d.adcSelect, path(base + "ADCSELECT"), Key{kModuleDemodAdcSelect, index},
                  [this] { onDemodAdcSelectChanged(); });
    repo.addInt64(d.harmonic, path(base + "HARMONIC"), Key{kModuleDemodHarmonic, index},
                  [this, index] { onDemodHarmonicChanged(index); });
    repo.addInt64(d.oscSelect, path(base + "OSCSELECT"), Key{kModuleDemodOscSelect, index},
                  [this, index] { onDemodOscSelectChanged(index); });
    repo.addDouble(d.timeConstant, path(base + "TIMECONSTANT"),
                   Key{kModuleDemodTimeConstant, index},
                   [this, index] { onDemodTimeConstantChanged(index); });
    repo.addInt64(d.order, path(base + "ORDER"), Key{kModuleDemodOrder, index},
                  [this, index] { onDemodOrderChanged(index); });
    repo.addBool(d.sinc, path(base + "SINC"), Key{kModuleDemodSinc, index},
                 [this, index] { onDemodSincChanged(index); });
    repo.addDouble(d.phaseShift, path(base + "PHASESHIFT"), Key{kModuleDemodPhaseShift, index},
                   [this] { onDemodPhaseShiftChanged(); });
    repo.addBool(d.enable, path(base + "ENABLE"), Key{});
}

// Registers every oscillator, so whichever one DEMOD/OSCSELECT names has its parameter ready.
void ServerModuleImpedance::registerOscNodes() {
    for (std::uint64_t o = 0; o < deviceInfo_.oscillatorCount; ++o) {
        setPathPlaceholder(placeholders_, "osc", o);
        auto& freq =
            params().addNewDouble(oscFreqParams_, path("/$device$/OSCS/$osc$/FREQ"),
                                  Key{kModuleOscFreq, o}, [this, o] { onOscFreqChanged(o); });
        // The oscillator reports frequencies from before the channel's FREQ goes out: a sinc
        // filter switched on in the same update snaps the oscillator as it stood, and that
        // report must not replace the FREQ the client set (it goes out after it).
        freq.keepsUnwrittenChange = true;
    }
}

// The two gains and the offset share one callback, whereas the amplifier's presence, found by key
// alone, has its own.
void ServerModuleImpedance::registerTampNodes() {
    SLocalParamsRepo& repo = params();
    repo.addInt64(tampCurrentGain_, path("/$device$/XPORTS/0/TAMP/0/CURRENTGAIN"),
                  Key{kModuleTAmpCurrentGain, 0, 0}, [this] { onTampGainChanged(); });
    repo.addInt64(tampVoltageGain_, path("/$device$/XPORTS/0/TAMP/0/VOLTAGEGAIN"),
                  Key{kModuleTAmpVoltageGain, 0, 0}, [this] { onTampGainChanged(); });
    repo.addDouble(tampOffset_, path("/$device$/XPORTS/0/TAMP/0/OFFSET"),
                   Key{kModuleTAmpOffset, 0, 0}, [this] { onTampGainChanged(); });
    repo.addBool(tampAvailable_, Key{kModuleTAmpAvailable}, [this] { onTampAvailableChanged(); });
    // The amplifier reports its settings from before a change the channel has not sent
    // yet (the reads made when its port was built are answered late on a busy device).
    tampCurrentGain_.keepsUnwrittenChange = true;
    tampVoltageGain_.keepsUnwrittenChange = true;
    tampOffset_.keepsUnwrittenChange = true;
}

// These have neither path nor key: they are values the module works out itself, such as the input
// ranges written by setInputRanges(). The rates, ranges and oscillator frequency carry callbacks
// all the same, so that other settings can follow them.
void ServerModuleImpedance::registerModuleValues() {
    SLocalParamsRepo& repo = params();
    repo.addBool(enabled_, false);
    // Already copied from the channel's AUTO/OUTPUT.
    repo.addBool(autoOutput_, autoOutput_.value);
    repo.addDouble(voltageDemodRate_, 1000.0, [this] { onVoltageDemodRateChanged(); });
    repo.addDouble(currentDemodRate_, 1000.0, [this] { onCurrentDemodRateChanged(); });
    repo.addDouble(voltageInputRange_, 0.0, [this] { onVoltageInputRangeChanged(); });
    repo.addDouble(currentInputRange_, 0.0, [this] { onCurrentInputRangeChanged(); });
    repo.addDouble(selectedOscFreq_, 0.0, [this] { onSelectedOscFreqChanged(); });
}

// Strings go through the repository with id and both instances, unlike the getters below, which
// read the members directly.
ModuleString ServerModuleImpedance::setParamString(int paramId, std::uint64_t instance,
                                                   std::uint64_t subInstance,
                                                   const std::string& value) {
    return params().setString(paramId, instance, subInstance, value);
}

// The instance is ignored: the answer is that of the module's own channel. An id not listed gives
// 0.0, which the caller cannot tell from a parameter that is really 0.
ModuleDouble ServerModuleImpedance::getParamDouble(int paramId, std::uint64_t) {
    switch (paramId) {
        case kModuleImpsBiasValue:
            return {false, biasValue_.value};
        case kModuleImpsMaxBandwidth:
            return {false, maxBandwidth_.value};
        case kModuleImpsOmegaSuppression:
            return {false, omegaSuppression_.value};
        case kModuleImpsConfSuppressionRatio:
            return {false, confidence_[kSuppression].ratio.value};
        case kModuleImpsConfOpenDetectRatio:
            return {false, confidence_[kOpenDetect].ratio.value};
        case kModuleImpsConfCompensationRatio:
            return {false, confidence_[kCompensation].ratio.value};
        case kModuleImpsConfUnderflowRatio:
            return {false, confidence_[kUnderflow].ratio.value};
        case kModuleImpsOutputAmplitude:
            return {false, outputAmplitude_.value};
        case kModuleImpsOutputRange:
            return {false, outputRange_.value};
        case kModuleImpsFreq:
            return {false, freq_.value};
        case kModuleImpsDemodTimeConstant:
            return {false, demodTimeConstant_.value};
        case kModuleImpsDemodRate:
            return {false, demodRate_.value};
        case kModuleImpsCurrentRange:
            return {false, currentRange_.value};
        case kModuleImpsVoltageRange:
            return {false, voltageRange_.value};
        default:
            return {false, 0.0};
    }
}

ModuleInt64 ServerModuleImpedance::getParamInt64(int paramId, std::uint64_t) {
    const std::uint64_t channel = instanceIndex();
    // Reads a per-channel list at the module's own channel. A channel past the end of the list
    // reads as 0 and never reaches the cast in record().
    auto own = [&](SLocalParamOwner& owner) -> std::int64_t {
        return channel < owner.size() ? record<std::int64_t>(owner, channel).value : 0;
    };
    switch (paramId) {
        case kModuleImpsCalibCableLength:
            return {false, cableLength_.value};
        case kModuleImpsAutoInputRange:
            return {false, own(channelAutoInputRanges_)};
        case kModuleImpsVoltageDemodSelect:
            return {false, static_cast<std::int64_t>(voltageDemodIndex_)};
        case kModuleImpsCurrentDemodSelect:
            return {false, static_cast<std::int64_t>(currentDemodIndex_)};
        case kModuleImpsDemodOscSelect:
            return {false, demodOscSelect_.value};
        case kModuleImpsVoltageInputSelect:
            return {false, voltageInputSelect_.value};
        case kModuleImpsCurrentInputSelect:
            return {false, currentInputSelect_.value};
        case kModuleImpsOutputSelect:
            return {false, sigOutIndex_};
        case kModuleImpsDemodHarmonic:
            return {false, demodHarmonic_.value};
        case kModuleImpsDemodOrder:
            return {false, demodOrder_.value};
        case kModuleImpsOutputDemod:
            return {false, outputDemod_.value};
        case kModuleImpsImpedanceRange:
            return {false, own(channelImpedanceRanges_)};
        default:
            return {false, 0};
    }
}

ModuleBool ServerModuleImpedance::getParamBool(int paramId, std::uint64_t) {
    const std::uint64_t channel = instanceIndex();
    switch (paramId) {
        case kModuleImpsBiasEnable:
            return {false, biasEnable_.value};
        case kModuleImpsCalibUserEnable:
            return {false, userCalibEnable_.value};
        case kModuleImpsCalibUserStore:
            return {false, userCalibStore_.value};
        case kModuleImpsCalibUserActive:
            return {false, userCalibActive_.value};
        case kModuleImpsCalibUserValid:
            return {false, userCalibValid_.value};
        case kModuleImpsCalibInternalEnable:
            return {false, internalCalibEnable_.value};
        case kModuleImpsCalibInternalStore:
            return {false, internalCalibStore_.value};
        case kModuleImpsCalibInternalActive:
            return {false, internalCalibActive_.value};
        case kModuleImpsCalibInternalValid:
            return {false, internalCalibValid_.value};
        case kModuleImpsAutoBw:
            return {false, autoBw_.value};
        case kModuleImpsAutoOutput:
            return {false, autoOutput_.value};
        case kModuleImpsAutoSuppress:
            return {false, autoSuppress_.value};
        case kModuleImpsConfSuppressionEnable:
            return {false, confidence_[kSuppression].enable.value};
        case kModuleImpsConfOpenDetectEnable:
            return {false, confidence_[kOpenDetect].enable.value};
        case kModuleImpsConfCompensationEnable:
            return {false, confidence_[kCompensation].enable.value};
        case kModuleImpsConfUnderflowEnable:
            return {false, confidence_[kUnderflow].enable.value};
        case kModuleImpsOutputOn:
            return {false, outputOn_.value};
        case kModuleImpsDemodSinc:
            return {false, demodSinc_.value};
        case kModuleImpsVoltageInvert:
            return {false, voltageInvert_.value};
        case kModuleImpsCurrentInvert:
            return {false, currentInvert_.value};
        case kModuleImpsAc:
            // The size test has to stay on the left of the &&, as it keeps record() from being
            // called for a channel without an entry, which reads as false.
            return {false,
                    channel < channelAcs_.size() && record<bool>(channelAcs_, channel).value};
        default:
            return {false, false};
    }
}

// Keeps the inverse ready for appendResult(), which needs it for each result. A ratio of 0 gives
// infinity here and does not fail, as the division is in floating point.
void ServerModuleImpedance::onSuppressionRatioChanged() {
    suppressionRatioInverse_ = 1.0 / confidence_[kSuppression].ratio.value;
    QX_LOG(logging::debug) << "Suppression ratio change " << confidence_[kSuppression].ratio.value
                           << ", " << suppressionRatioInverse_;
}

// With the internal calibration off, a user enable is taken back, whichever of the two was just
// changed: internal off and user on becomes both off.
void ServerModuleImpedance::onCalibEnableChanged() {
    if (!internalCalibEnable_.value && userCalibEnable_.value) {
        userCalibEnable_.setFromModule(false);
    }
    // Comes after the correction of the user enable, since the selection reads both enables.
    selectCalibTrace();
}

// Traces are matched by the pair of ranges, so both are set before the selection. Selecting after
// just one of them would look up a new voltage range together with an old current range.
void ServerModuleImpedance::setInputRanges(double voltage, double current) {
    voltageInputRange_.setFromModule(voltage);
    currentInputRange_.setFromModule(current);
    selectCalibTrace();
}

// NaN compares equal to no frequency, so the next correction works out its terms anew. The old
// terms stay in memory but are overwritten before they are used.
void ServerModuleImpedance::clearCalibCaches() {
    internalCache_.frequency = std::numeric_limits<double>::quiet_NaN();
    userCache_.frequency = std::numeric_limits<double>::quiet_NaN();
}

// Has to run whenever internalCalib_ is replaced, because the map holds indices into its traces.
void ServerModuleImpedance::rebuildCalibTraceMap() {
    calibTraceMap_.clear();
    // The user calibration adds nothing here: userCorrection() takes its first trace whatever the
    // ranges are.
    addInternalTraceRanges(calibTraceMap_, internalCalib_);
    // The trace index selected so far names a trace of the set just replaced: in the new set
    // the same ranges may sit at another index, or the index may lie past its end. Forget the
    // selection (NaN ranges equal no entry), so that this selection, or the first one after
    // the channel is enabled, takes its entry from the new set whatever ranges it has.
    constexpr float none = std::numeric_limits<float>::quiet_NaN();
    selectedCalib_ = SelectedCalib{none, none, 0, 0, 0, 0};
    selectCalibTrace();
}

// Returns true when another entry was taken. False covers a disabled channel, a failed lookup and
// an unchanged selection alike, so it does not mean that no calibration applies.
bool ServerModuleImpedance::selectCalibTrace() {
    if (!isEnabled()) {
        internalCalibActive_.setFromModule(false);
        userCalibActive_.setFromModule(false);
        return false;
    }
    // The wanted ranges are lowered to the 0.95 share and narrowed to float for the lookup. A
    // voltage range of 1.0 asks for about 0.95; a current range of 1.0 at a gain of 100 asks for
    // about 0.0095.
    const auto v = static_cast<float>(voltageInputRange_.value * kCalibRangeShare);
    const auto c = static_cast<float>(currentInputRange_.value /
                                      static_cast<double>(transimpedanceGain_) * kCalibRangeShare);
    const std::uint8_t e = internalCalibEnable_.value ? 1 : 0;
    auto found = findCalibEntry(calibTraceMap_, v, c, e);
    if (!found) {
        QX_LOG_SUMMED(LogSummaryKind::ModuleFailed) << "No valid calib trace found.";
        // With its internal flag at 0, this selection keeps correct() from applying an internal
        // trace.
        selectedCalib_ = SelectedCalib{v, c, 0, 0, 0, 0};
        internalCalibActive_.setFromModule(false);
        userCalibActive_.setFromModule(false);
        clearCalibCaches();
        return false;
    }
    // Set ahead of the early return below, because switching the user enable has to show even when
    // the ranges lead to the same entry as before.
    internalCalibActive_.setFromModule(e != 0);
    userCalibActive_.setFromModule(userCalibEnable_.value);
    const auto& [voltage, current, internal] = (*found)->first;
    // Leaving here keeps the cached correction terms. After rebuildCalibTraceMap() the stored
    // ranges are NaN, so this test fails and the entry is taken from the new map.
    if (voltage == selectedCalib_.voltageRange && current == selectedCalib_.currentRange) {
        return false;
    }
    const CalibTraceRef& ref = (*found)->second;
    selectedCalib_ = SelectedCalib{voltage, current, internal, ref.userFlag,
                                   ref.internalIndex, ref.userIndex};
    // The cached terms belong to the trace selected before. Without this, samples at an unchanged
    // frequency would go on being corrected with them.
    clearCalibCaches();
    return true;
}

void ServerModuleImpedance::onDemodSample(const QXDemodSample& sample, std::uint64_t demod) {
    // Counts samples of any demodulator, used by the channel or not: each one proves that the
    // instrument has reached that time, which takeDriveReport() uses as a lower bound.
    newestSeen_ = std::max(newestSeen_, sample.timeStamp);
    if (demod == voltageDemodIndex_) {
        voltageSamples_.push_back(sample);
    }
    // Not an else: with fewer than two demodulators both indices are the same, and the sample then
    // belongs in both queues.
    if (demod == currentDemodIndex_) {
        currentSamples_.push_back(sample);
    }
}

// Maps a setting's plain id and its Held id to the same result; the caller knows which kind of
// report it has. Amplitude and enable exist per mixer, so they count for the channel's own
// subInstance alone, while range, offset and on apply to the whole output.
std::optional<DriveSetting> ServerModuleImpedance::driveSettingOf(int paramId,
                                                                  std::uint64_t instance,
                                                                  std::uint64_t subInstance) const {
    if (instance != static_cast<std::uint64_t>(sigOutIndex_)) {
        return std::nullopt;
    }
    const bool ownMixer = subInstance == static_cast<std::uint64_t>(outputAmplitudeIndex_);
    switch (paramId) {
        case kModuleSigOutAmplitude:
        case kModuleSigOutAmplitudeHeld:
            return ownMixer ? std::optional(DriveSetting::kAmplitude) : std::nullopt;
        case kModuleSigOutEnable:
        case kModuleSigOutEnableHeld:
            return ownMixer ? std::optional(DriveSetting::kMixerOn) : std::nullopt;
        case kModuleSigOutRange:
        case kModuleSigOutRangeHeld:
            return DriveSetting::kRange;
        case kModuleSigOutOffset:
        case kModuleSigOutOffsetHeld:
            return DriveSetting::kOffset;
        case kModuleSigOutOn:
        case kModuleSigOutOnHeld:
            return DriveSetting::kOutputOn;
        default:
            return std::nullopt;
    }
}

void ServerModuleImpedance::takeDriveReport(int paramId, std::uint64_t instance,
                                            std::uint64_t subInstance, double value) {
    const std::optional<DriveSetting> setting = driveSettingOf(paramId, instance, subInstance);
    if (!setting) {
        return;
    }
    // Changes a copy, so that a report repeating the known value can be recognised by comparison
    // and opens no new change in the timeline.
    ImpedanceDrive drive = deviceDrive_;
    switch (*setting) {
        case DriveSetting::kAmplitude:
            drive.amplitude = value;
            break;
        case DriveSetting::kMixerOn:
            drive.mixerOn = value != 0.0;
            break;
        case DriveSetting::kRange:
            drive.range = value;
            break;
        case DriveSetting::kOffset:
            drive.offset = value;
            break;
        case DriveSetting::kOutputOn:
            drive.outputOn = value != 0.0;
            break;
    }
    // Cleared before the comparison, so that a drive report that changes nothing still uses up the
    // mark and does not leave it to a later, unrelated one.
    const bool instrumentReport = std::exchange(instrumentReport_, false);
    if (drive == deviceDrive_) {
        return;
    }
    // The output group has it and sends it with the device loop's next writes: the
    // instrument takes it after the time it has surely reached now (what it has shown, and
    // what the host's clock and the status blocks tell), and, unless it shows earlier that it
    // holds it, by the change's own window after the way there. The current demodulator then
    // settles on it; the larger the step against the new drive, the longer it takes to come
    // within DriveTimeline::kLevelShare of it, and a slow filter takes as long as it takes.
    const ImpedanceDrive before = deviceDrive_;
    deviceDrive_ = drive;
    // The clock's estimate can lie behind the newest sample seen, and the samples can lie behind
    // the clock when they are handled late, so the larger of the two is the better bound.
    const std::uint64_t earliest = std::max(newestSeen_, instrumentNow());
    const std::uint64_t latest = earliest + kDriveReachTicks + kDriveGiveUpTicks;
    auto step = [&](double frequency) {
        return driveStepShare(before.outputVolts(frequency), drive.outputVolts(frequency));
    };
    // The larger of the sine's step (at any frequency but 0) and the offset's (at 0 Hz).
    const double share = std::max(step(1.0), step(0.0));
    // The demodulator may not report the requested filter yet. Taking the larger time constant and
    // the larger order errs towards waiting longer.
    const double tc = std::max(currentDemod_.timeConstant.value, demodTimeConstant_.value);
    const std::int64_t order = std::max(currentDemod_.order.value, demodOrder_.value);
    // The residue allowed is relative to the step: a share of 1 has to decay to kLevelShare, a
    // share of 2 to half of that. A share of 0 means no step to settle, and the test also avoids
    // dividing by it.
    const double settle =
        share > 0.0 ? demodSettlingTime(order, tc, DriveTimeline::kLevelShare / share) : 0.0;
    // Clamped before the cast, since converting a double too large for the integer type is
    // undefined. A filter slower than that is waited for no longer than kMostSettleTicks.
    const auto settleTicks = static_cast<std::uint64_t>(
        std::clamp(settle * kDeviceClockHz, 0.0, static_cast<double>(kMostSettleTicks)));
    driveTimeline_.change(drive, earliest, latest, settleTicks);
    if (instrumentReport) {
        // The instrument made the change itself and tells it only now: it may have had it
        // since the last result that went out, the results held meanwhile were reckoned with
        // the drive before, and it holds it now.
        driveTimeline_.dateNewestBack(held_.lastReleased());
        driveTimeline_.confirm(*setting, drive.setting(*setting));
        held_.flagAll(ImpedanceFlag::driveChanging);
    }
}

// Leaves deviceDrive_ alone: such a report tells that the instrument holds a value, so it confirms
// a change in the timeline and does not start one.
void ServerModuleImpedance::takeDriveHeld(int paramId, std::uint64_t instance,
                                          std::uint64_t subInstance, double value) {
    if (const std::optional<DriveSetting> setting =
            driveSettingOf(paramId, instance, subInstance)) {
        driveTimeline_.confirm(*setting, value);
    }
}

// Compares the expected drive a with what both readings add up to, the current weighted by 200 on
// type 0 and by 100 otherwise. On type 1 with scales of 1, readings of 0.001 and 0.00001 add up to
// 0.002; a drive of 0.3 is 150 times that, which exceeds the default ratio of 50. A sum of 0
// counts as open and is tested first, ahead of the division.
bool ServerModuleImpedance::openDetected(double a, double vAbs, double iAbs) const {
    const double k = deviceInfo_.deviceTypeCode == 0 ? 200.0 : 100.0;
    const double s = vAbs * std::abs(voltageScale_) + iAbs * k * std::abs(currentScale_);
    return s == 0.0 || std::abs(a / s) > confidence_[kOpenDetect].ratio.value;
}

// Has to read the same clock_ as onStatusBlock(), with the same 0 when none is set, or the stored
// offset would mix two time bases.
std::uint64_t ServerModuleImpedance::instrumentNow() const {
    return instrumentClock_.at(clock_ ? clock_() : 0);
}

// The instrument's time is worked out just while a gate is pending; at other times the time stamp
// alone decides, which spares a clock reading per sample.
bool ServerModuleImpedance::isTsGated(std::uint64_t timeStamp) {
    // A gate that starts holds from the instrument's time now at the earliest: samples handled
    // late are older than the change.
    return gate_.pending() ? gate_.isGated(timeStamp, instrumentNow()) : gate_.isGated(timeStamp);
}

// When the channel is off or the target is not of the impedance kind, this returns without
// touching the queues, so the samples stay in them.
void ServerModuleImpedance::processSamples() {
    if (!isEnabled()) {
        return;
    }
    auto target = std::dynamic_pointer_cast<TargetNodeWrapperImpedance>(getTarget());
    if (!target) {
        return;
    }
    // Comes before the loops, because appendResult() may put results into target->samples as soon
    // as held_ is full.
    target->startStep();
    onceASecond();
    // Mode 1 needs no voltage samples: it takes the voltage from the known drive.
    if (mode_.value == 1) {
        currentOnlyLoop(target->samples);
    } else {
        pairedLoop(target->samples);
    }
    // Comes after the loops, since they move newestTimeStamp_ on, and the overdue test measures
    // against it.
    releaseResults(target->samples);
}

void ServerModuleImpedance::onStatusBlock(std::uint64_t end) {
    instrumentClock_.observe(end, clock_ ? clock_() : 0);
    // Block ends normally grow, so an end of 200 after one of 5000 means that the time began
    // again. The test has to run before lastBlockEnd_ is overwritten below.
    if (end < lastBlockEnd_) {
        // The instrument started its time anew: the times of the drive's changes are gone.
        driveTimeline_.restart(newestSeen_, end);
        // Without this the max() below would keep the large time from before the restart, and the
        // small new times could not replace it.
        newestSeen_ = 0;
    }
    lastBlockEnd_ = end;
    newestSeen_ = std::max(newestSeen_, end);
    // Shown after what the instrument confirmed holding: it took those changes by then.
    driveTimeline_.blockIn(end);
    // Has to precede the oldestCovered() test below, so that this block already counts for the
    // held results.
    held_.blockIn(end, reportedOverloads());
    if (!isEnabled() || held_.empty() || !held_.oldestCovered()) {
        return;
    }
    // At a low rate the next sample may be seconds away: the results go now.
    auto target = std::dynamic_pointer_cast<TargetNodeWrapperImpedance>(getTarget());
    if (!target) {
        return;
    }
    target->startStep();
    releaseResults(target->samples);
    target->deliver();
}

// Releases from the oldest result on and stops at the first that still has to wait, so results
// leave in the order they were held.
void ServerModuleImpedance::releaseResults(std::vector<ImpedanceSample>& out) {
    const std::uint32_t reportedNow = reportedOverloads();
    while (!held_.empty()) {
        const std::uint64_t t = held_.oldest().timeStamp;
        // No status block for a long time (or the instrument's time went back): the result
        // goes with what is known.
        const bool overdue = newestTimeStamp_ < t || newestTimeStamp_ - t >= kResultHoldLimit;
        // Until a first status block has come there is nothing to wait for, and results go out at
        // once.
        if (held_.anyBlock() && !held_.oldestCovered() && !overdue) {
            break;
        }
        held_.release(out, reportedNow);
    }
}

// Empties held_ without asking whether a block covers the results or how old they are; they go
// with the overloads known now. Without a target they stay held.
void ServerModuleImpedance::flushResults() {
    auto target = std::dynamic_pointer_cast<TargetNodeWrapperImpedance>(getTarget());
    if (!target || held_.empty()) {
        return;
    }
    target->startStep();
    const std::uint32_t reportedNow = reportedOverloads();
    while (!held_.empty()) {
        held_.release(target->samples, reportedNow);
    }
    target->deliver();
}

// The settings are copied into the record here, so a change made while the result waits in held_
// does not alter them. The drive is passed in because it belongs to the sample's time and may
// differ from deviceDrive_.
void ServerModuleImpedance::appendResult(Complex z, const QXDemodSample& sample,
                                         std::uint32_t flags, double drive,
                                         std::vector<ImpedanceSample>& out) {
    ImpedanceSampleSettings settings;
    settings.model = model_.value;
    settings.compensationEnable = confidence_[kCompensation].enable.value;
    settings.compensationRatio = confidence_[kCompensation].ratio.value;
    settings.suppressionEnable = confidence_[kSuppression].enable.value;
    settings.suppressionRatio = confidence_[kSuppression].ratio.value;
    settings.suppressionRatioInverse = suppressionRatioInverse_;
    settings.drive = drive;
    // A bias value that is set but not enabled goes into the result as 0.
    settings.bias = biasEnable_.value ? biasValue_.value : 0.0;
    ImpedanceSample record{};
    fillImpedanceSample(record, settings, z, sample.timeStamp, sample.frequency, sample.trigger,
                        flags);
    // Makes room by sending the oldest result early, with the overloads reported so far, so that
    // neither it nor the new one is lost.
    if (held_.full()) {
        held_.release(out, reportedOverloads());
    }
    held_.hold(record);
}

// Pairs samples with exactly equal time stamps and drops the older front until the two match. With
// voltage at 10 and 20 and current at 20, the voltage of 10 is dropped and the two at 20 form a
// pair. A front without a counterpart stays queued while the other queue is empty.
void ServerModuleImpedance::pairedLoop(std::vector<ImpedanceSample>& out) {
    while (!voltageSamples_.empty() && !currentSamples_.empty()) {
        // Copies, not references: both entries are popped before their values are used.
        const QXDemodSample v = voltageSamples_.front();
        const QXDemodSample i = currentSamples_.front();
        if (i.timeStamp < v.timeStamp) {
            currentSamples_.pop_front();
            continue;
        }
        if (v.timeStamp < i.timeStamp) {
            voltageSamples_.pop_front();
            continue;
        }
        voltageSamples_.pop_front();
        currentSamples_.pop_front();
        // Set before the gate test, so that gated samples also move the time against which
        // releaseResults() judges held results.
        newestTimeStamp_ = v.timeStamp;
        if (isTsGated(v.timeStamp)) {
            continue;
        }
        const Complex vz(v.x, v.y);
        const Complex iz(i.x, i.y);
        // The scales enter as one factor, since the ratio of the readings needs just the ratio of
        // the scales. A current of 0 does not stop the loop: z becomes non-finite, and the
        // underflow check, if enabled, flags the result.
        Complex z = vz / iz * (voltageScale_ / currentScale_);
        std::uint32_t flags = 0;
        const double vAbs = std::abs(vz);
        const double iAbs = std::abs(iz);
        if (confidence_[kUnderflow].enable.value) {
            const double ratio = confidence_[kUnderflow].ratio.value;
            // Compares the unscaled reading with its input range. The test for 0 stands first, so
            // the quotient is not formed with a zero magnitude.
            if (vAbs == 0.0 || std::abs(voltageInputRange_.value) / vAbs > ratio) {
                flags |= ImpedanceFlag::voltageUnderflow;
            }
            if (iAbs == 0.0 || std::abs(currentInputRange_.value) / iAbs > ratio) {
                flags |= ImpedanceFlag::currentUnderflow;
            }
            const std::int32_t type = deviceInfo_.deviceTypeCode;
            // A floor on the scaled current, on top of the check relative to the range: a type 2
            // device flags 2e-11 even if the input range is small enough to pass that one. For
            // types without a floor the 0.0 has no effect, as no magnitude lies below it.
            const double floor = type == 0 ? 1e-8 : (type == 2 ? 3e-11 : 0.0);
            if (iAbs * std::abs(currentScale_) < floor) {
                flags |= ImpedanceFlag::currentUnderflow;
            }
        }
        // Changes z and leaves vAbs and iAbs alone, so the checks before and after it judge the
        // readings as measured, whatever the calibration does.
        flags |= correct(z, v.frequency, true, true);
        // Voltage over current needs no drive; open detection weighs them against the drive
        // of their time as the demodulators read it at their frequency (at 0 Hz the offset's
        // level), and against both while the instrument may be taking a new one.
        // While the drive changes, the two demodulators settle on it, and their ratio moves
        // with them on a device whose current is not in phase with its voltage. Which drive
        // it is does not matter to the ratio.
        const DriveTimeline::Verdict drive =
            driveTimeline_.at(v.timeStamp, driveCurrent(i), v.frequency);
        if (drive.settling) {
            flags |= ImpedanceFlag::driveChanging;
        }
        // The earlier drive is looked at just while drive.changing is set. Either drive failing
        // the check is enough, so a sample from the time of change may be flagged on account of
        // the old one.
        if (confidence_[kOpenDetect].enable.value &&
            (openDetected(drive.drive->demodulatedVolts(v.frequency), vAbs, iAbs) ||
             (drive.changing &&
              openDetected(drive.before->demodulatedVolts(v.frequency), vAbs, iAbs)))) {
            flags |= ImpedanceFlag::openDetected;
        }
        // The voltage sample stands for the pair and supplies time stamp, frequency and trigger.
        appendResult(z, v, flags, drive.drive->amplitude, out);
    }
}

// At 0 Hz the reading is turned by -90 degrees: (x, y) becomes (y, -x), so a reading of (0, 2)
// counts as a real current of 2 before scaling. This puts it in line with a real offset voltage.
Complex ServerModuleImpedance::driveCurrent(const QXDemodSample& sample) const {
    // At 0 Hz the offset drives, and its current reads in y.
    const Complex c =
        sample.frequency != 0.0 ? Complex(sample.x, sample.y) : Complex(sample.y, -sample.x);
    return c * currentScale_;
}

// Divides the drive voltage of the sample's time by the measured current, so each current sample
// that is not gated gives a result without waiting for a partner.
void ServerModuleImpedance::currentOnlyLoop(std::vector<ImpedanceSample>& out) {
    while (!currentSamples_.empty()) {
        const QXDemodSample i = currentSamples_.front();
        currentSamples_.pop_front();
        newestTimeStamp_ = i.timeStamp;
        if (isTsGated(i.timeStamp)) {
            continue;
        }
        // The drive of the sample's time; while the instrument may still be taking it, or
        // the current settling on it, the current is not (only) of that drive.
        // A result without drive (the output off) has no impedance to tell.
        const Complex current = driveCurrent(i);
        // The timeline is given the scaled current as well as the time, so the current has to be
        // worked out first.
        const DriveTimeline::Verdict drive = driveTimeline_.at(i.timeStamp, current, i.frequency);
        const Complex u = drive.drive->demodulatedVolts(i.frequency);
        Complex z = u / current;
        // Stricter than pairedLoop(), which flags just drive.settling: there the drive cancels out
        // of the ratio, while here its value enters z directly, and a wrong one gives a wrong
        // impedance.
        std::uint32_t flags =
            drive.changing || drive.drive->outputVolts(i.frequency) == 0.0
                ? ImpedanceFlag::driveChanging
                : 0;
        // The reading without currentScale_, as in pairedLoop(), because it is compared with the
        // input range and not with a current.
        const double cAbs = std::abs(Complex(i.x, i.y));
        if (confidence_[kUnderflow].enable.value &&
            (cAbs == 0.0 ||
             std::abs(currentInputRange_.value) / cAbs > confidence_[kUnderflow].ratio.value)) {
            flags |= ImpedanceFlag::currentUnderflow;
        }
        // The two false arguments choose the two-terminal internal terms and leave out the
        // downward extrapolation of the user calibration's open.
        flags |= correct(z, i.frequency, false, false);
        appendResult(z, i, flags, drive.drive->amplitude, out);
    }
}

// The internal correction goes first and the user correction works on its result, so swapping them
// would change z. The returned flags tell which of the two were applied.
std::uint32_t ServerModuleImpedance::correct(Complex& z, double frequency, bool fourTerminal,
                                             bool paired) {
    std::uint32_t flags = 0;
    // internalCorrection() indexes the traces without a check of its own, so the selected index is
    // tested here.
    if (internalCalibEnable_.value && selectedCalib_.internalFlag != 0 &&
        selectedCalib_.internalIndex < internalCalib_.traces.size()) {
        internalCorrection(z, frequency, fourTerminal);
        flags |= ImpedanceFlag::internalCalib;
    }
    if (userCalibEnable_.value && !userCalib_.traces.empty()) {
        userCorrection(z, frequency, paired);
        flags |= ImpedanceFlag::userCalib;
    }
    return flags;
}

// Pchip interpolation serves frequencies within the trace, ends included; outside them linear
// interpolation takes over even when interpolation_ is 1. On a trace from 100 Hz to 1 MHz, 50 Hz
// is therefore handled linearly. Callers pair each step with its own interpolator, such as step0
// with interp0.
Complex ServerModuleImpedance::traceValue(const CalibTrace& trace,
                                          InterpolatorComplexPchip& interp,
                                          const std::vector<Complex>& step, double f) {
    const auto& x = trace.frequencies;
    if (interpolation_.value == 1 && !x.empty() && f >= x.front() && f <= x.back()) {
        return interp.evaluate(x, step, f);
    }
    return interpolateLinearComplex(x, step, f);
}

// Works the terms out once per frequency and reuses them for the samples that follow. The cache is
// keyed by frequency alone, so a change of anything else that enters the terms has to go through
// clearCalibCaches().
void ServerModuleImpedance::internalCorrection(Complex& z, double f, bool fourTerminal) {
    const std::size_t index = selectedCalib_.internalIndex;
    CalibTrace& trace = internalCalib_.traces[index];
    CalibCache& cache = internalCache_;
    if (!(f == cache.frequency)) {
        if (fourTerminal) {
            cache.zs = traceValue(trace, trace.interp0, trace.step0, f);
            cache.zl = traceValue(trace, trace.interp2, trace.step2, f);
            // Without measured open data the open is modelled as a resistor and a capacitor in
            // parallel, taken from openRC.
            if (internalCalib_.lacksOpenData()) {
                const double ro = trace.openRC.real();
                const double co = trace.openRC.imag();
                const double rl = trace.loadRC.real();
                const Complex open = parallelRC(ro, co, f);
                // Up to a load resistance of 10000 the modelled open is scaled by the measured
                // over the nominal load: 1010 measured for 1000 nominal multiplies it by 1.01.
                // Above that it is used as it is.
                cache.zo = rl > 10000.0 ? open : cache.zl * open / rl;
            } else {
                std::size_t openIndex = index;
                // On type 2, traces past index 23 take their open data from traces 18 to 23,
                // repeating every six: index 24 uses trace 18 and index 31 uses trace 19.
                if (deviceInfo_.deviceTypeCode == 2 && index > 23) {
                    openIndex = (index - 18) % 6 + 18;
                }
                // correct() has tested the index against the traces, so there is at least one and
                // size() - 1 cannot wrap.
                const CalibTrace& openTrace =
                    internalCalib_.traces[std::min(openIndex, internalCalib_.traces.size() - 1)];
                // The open is interpolated linearly whatever interpolation_ says, because its
                // trace may be another than the one whose interpolators are used above.
                cache.zo = interpolateLinearComplex(openTrace.frequencies, openTrace.step1, f);
                if (!openTrace.frequencies.empty() && f < openTrace.frequencies.front() &&
                    deviceInfo_.deviceTypeCode != 0) {
                    // Below the first frequency the open's admittance is shifted as a capacitor's
                    // would be between the two frequencies. With f0 at 1000 and f at 100, its
                    // imaginary part changes by 2 * pi * -900 times the capacitance.
                    const double f0 = openTrace.frequencies.front();
                    cache.zo = 1.0 / (1.0 / cache.zo +
                                      Complex(0.0, 2.0 * std::numbers::pi * (f - f0) *
                                                       openTrace.openRC.imag()));
                }
            }
            cache.zn = parallelRC(trace.loadRC.real(), trace.loadRC.imag(), f);
        } else {
            // The two-terminal form has its own short and load data. It leaves cache.zo as it was,
            // since correctTwoTerminal() does not take it.
            cache.zs = traceValue(trace, trace.interpShort2pt, trace.short2pt, f);
            cache.zl = traceValue(trace, trace.interpLoad2pt, trace.load2pt, f);
            cache.zn = parallelRC(trace.load2tRC.real(), trace.load2tRC.imag(), f);
        }
        // Written last, so that a matching frequency means that the terms of that frequency are
        // complete.
        cache.frequency = f;
    }
    z = fourTerminal ? correctFourTerminal(z, cache.zs, cache.zo, cache.zl, cache.zn)
                     : correctTwoTerminal(z, cache.zs, cache.zl, cache.zn);
}

// Uses the first user trace whatever input ranges are selected; correct() has made sure that there
// is one.
void ServerModuleImpedance::userCorrection(Complex& z, double f, bool paired) {
    CalibTrace& trace = userCalib_.traces.front();
    if (!(f == userCache_.frequency)) {
        userTerms_.a = traceValue(trace, trace.interp0, trace.step0, f);
        userTerms_.b = traceValue(trace, trace.interp1, trace.step1, f);
        userTerms_.c = traceValue(trace, trace.interp2, trace.step2, f);
        // The reference resistances of short, open and load go with steps 0, 1 and 2 in that
        // order.
        userTerms_.n0 = trace.shortRL.real();
        userTerms_.n1 = trace.openRC.real();
        userTerms_.n2 = trace.loadRC.real();
        // The coefficients are derived from the terms filled in above, so they are computed after
        // them and then reused for as long as the frequency stays the same.
        if (userCalib_.mode == ImpedanceCalibModeLLL) {
            userTerms_.computeThreeLoadCoefficients();
        }
        // userCache_ serves here as the frequency mark alone; the values themselves are in
        // userTerms_.
        userCache_.frequency = f;
    }
    // Below the first calibrated frequency the open is carried down by its capacitance. The
    // extrapolated value serves this sample only: folding it into the cached value would
    // extrapolate again with every further sample at the same frequency.
    UserCalibTerms terms = userTerms_;
    const double co = trace.openRC.imag();
    // With a capacitance of 0 the shift would be 0 as well, so the term is left alone. Type 0
    // devices and current-only results also keep the value from traceValue().
    if (paired && !trace.frequencies.empty() && f < trace.frequencies.front() &&
        deviceInfo_.deviceTypeCode != 0 && co != 0.0) {
        const double f0 = trace.frequencies.front();
        terms.b = 1.0 / (1.0 / terms.b + Complex(0.0, 2.0 * std::numbers::pi * (f - f0) * co));
    }
    // A mode that works clears the remembered combination, so an unsupported one that comes back
    // later is logged again.
    if (applyUserCorrection(userCalib_.mode, terms, z)) {
        unsupportedUserMode_.reset();
    } else if (const std::pair mode{userCalib_.mode, paired}; unsupportedUserMode_ != mode) {
        // Every sample meets the same mode: one line per combination, not thousands a
        // second on the device's loop.
        unsupportedUserMode_ = mode;
        QX_LOG_SUMMED(LogSummaryKind::ModuleFailed) << "Unsupported calibration mode.";
    }
}

}  // namespace trlab
