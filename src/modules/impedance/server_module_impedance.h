// modules/impedance/: the impedance module: its ranges, bandwidth, settings changes, impedance math
// and the calibration it applies.
//
// The impedance module of one impedance channel: pairs the samples of the channel's current
// and voltage demodulators by timestamp, divides voltage by current, corrects the result with
// the internal and user calibration, judges it (confidence flags), expresses it in the chosen
// equivalent-circuit model and queues one ImpedanceSample per result on its target once the
// status blocks of its time are in, with their overload bits (HeldImpedanceResults holds the
// results meanwhile). A result reckons with the drive the instrument had at its time
// (DriveTimeline): a drive the channel sets counts from when the instrument can have it, not
// from when the channel decided on it, until the instrument shows it holds it (the output
// group's kModuleSigOut...Held values) and the status block after that came. Once per second of host time it runs the automatic
// bandwidth and input-range steps.
//
// Its parameters mirror the IMPS nodes of the channel and the nodes of the other groups it
// drives (signal inputs and output, the two demodulators, oscillators, the transimpedance
// amplifier), found by parameter id, instance and sub-instance.
//
// Ownership: held by shared pointer from the device's module list and the nodes it follows;
//   owns its parameters, sample buffers and calibration data.
// Lifetime: as long as the device state holds it.
// Thread-safety: none; every operation runs on the device's loop thread.
#pragma once

#include <array>
#include <boost/circular_buffer.hpp>
#include <complex>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/state/sample_records.h"
#include "device/state/value_reply.h"
#include "foundations/device_clock.h"
#include "modules/calibration/impedance_calibration.h"
#include "modules/impedance/drive_timeline.h"
#include "modules/impedance/held_impedance_results.h"
#include "modules/impedance/impedance_device_info.h"
#include "modules/impedance/impedance_drive.h"
#include "modules/impedance/impedance_math.h"
#include "modules/impedance/impedance_ranges.h"
#include "modules/impedance/instrument_clock.h"
#include "modules/path_placeholders.h"
#include "modules/server_module_base.h"
#include "modules/target_node_wrapper.h"
#include "modules/vector_write_buffer.h"

namespace trlab {

// The impedance module's output target: the results of one processSamples call, which the
// IMPS group copies into IMPS/n/SAMPLE when delivering.
class TargetNodeWrapperImpedance : public TargetNodeWrapper {
  public:
    // The results of a processing step, oldest first; deliver() hands them on.
    std::vector<ImpedanceSample> samples;
    // Before a processing step adds its results: what was handed on goes (a target whose
    // output had no room for all keeps the rest itself, to go first at its next delivery).
    virtual void startStep() { samples.clear(); }
};

class ServerModuleImpedance : public ServerModuleBase {
  public:
    static constexpr std::size_t kSampleBufferLength = 1000;
    static constexpr std::int64_t kTickNs = 1'000'000'000;
    // How long a result waits at most for the status blocks of its time: 0.5 s of the
    // instrument's time (ticks of the 210 MHz clock), as its later samples tell it.
    static constexpr std::uint64_t kResultHoldLimit = kDeviceClockHz / 2;
    // SIGOUTS/n/RANGE (V) and SIGOUTS/n/AMPLITUDES/m as the output group starts them.
    static constexpr double kSigOutRangeAtStart = 1.0;
    static constexpr double kSigOutAmplitudeAtStart = 1.0;
    // A drive the device nodes were given reaches the instrument within this much of the
    // instrument's time after the time the host's clock and the status blocks tell for then
    // (ticks of the 210 MHz clock: 0.1 s, one status block).
    static constexpr std::uint64_t kDriveReachTicks = kDeviceClockHz / 10;
    // A drive change's own window: the instrument has taken it at the latest this long after
    // it can have reached it (ticks: 1 s), unless it shows earlier that it holds it.
    static constexpr std::uint64_t kDriveGiveUpTicks = kDeviceClockHz;
    // The longest settling a drive change is given (ticks: about eight months of the
    // instrument's time), only so that the times cannot overflow: the filter's own settling
    // time is never cut short.
    static constexpr std::uint64_t kMostSettleTicks = std::uint64_t{1} << 52;

    // Host monotonic time in nanoseconds; tests install their own.
    using Clock = std::function<std::int64_t()>;

    // `deviceType` "KT5" from the IMPS group; `channel` the IMPS instance served.
    ServerModuleImpedance(std::string deviceName, std::uint64_t channel,
                          std::shared_ptr<FeatureList> featureList, const std::string& deviceType);
    ~ServerModuleImpedance() override;

    std::string getModuleType() const override { return "impedance"; }
    bool isEnabled() const override { return enabled_.value; }

    ModuleDouble setParamDouble(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                                double value) override;
    ModuleFloat setParamFloat(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                              float value) override;
    ModuleInt64 setParamInt64(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                              std::int64_t value) override;
    ModuleBool setParamBool(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                            bool value) override;
    ModuleString setParamString(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                                const std::string& value) override;
    // kModuleImpsCalibUserData and kModuleImpsCalibInternalData: a client's calibration JSON
    // for the user or the internal set (writeCalibJson); kModuleRawImpedanceCalibInternalData
    // and kModuleRawImpedanceCalibUserData: blobs read back from the device flash. Other ids
    // do nothing. True when the data was taken.
    bool setParamVector(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                        const std::vector<std::uint8_t>& value) override;
    // The module's values by id (the instance is not looked at: per-channel ids answer for
    // the module's own channel), always with flag false; an unknown id gives 0/false.
    ModuleDouble getParamDouble(int paramId, std::uint64_t instance) override;
    ModuleInt64 getParamInt64(int paramId, std::uint64_t instance) override;
    ModuleBool getParamBool(int paramId, std::uint64_t instance) override;

    // Buffers a sample of the voltage or current demodulator (both when they are the same).
    void onDemodSample(const QXDemodSample& sample, std::uint64_t demod) override;
    // Turns buffered samples into results and runs the once-per-second step. Each result takes
    // the drive of its own time stamp (DriveTimeline): a current-only one whose drive is not
    // certain or not settled, or that has no drive, and a paired one measured while the
    // demodulators moved between drives, is flagged ImpedanceFlag::driveChanging, and open
    // detection tests a paired one whose drive is not certain against both drives. A result goes to the target once
    // the status blocks of its time are in (HeldImpedanceResults), with their overload bits:
    // here when they came before its samples, else as the block that completes them comes
    // (onStatusBlock). It goes earlier, flagged ImpedanceFlag::overloadUnknown,
    // after kResultHoldLimit without them, when HeldImpedanceResults::kLimit results wait
    // already (the oldest makes room), and before the first status block (at once). The work
    // per sample is fixed.
    void processSamples() override;
    // The status block that ends at instrument time `end` is in, converter extremes and all
    // (kModuleStatusBlockEnd): its overload bits are those of the inputs' converters now, and
    // the results whose blocks are now all in go to the target and are delivered at once.
    void onStatusBlock(std::uint64_t end);
    void updateDeviceNodes() override;

    // Drops samples before the end of a gate started after a range change: the gate lasts its
    // length from the instrument's time when the change went out (as the host's clock and the
    // status blocks tell it), or from the first sample after it, whichever is later.
    bool isTsGated(std::uint64_t timeStamp);
    // Selects the internal trace for the present input ranges; true when the selection moved.
    bool selectCalibTrace();

    void setClock(Clock clock) { clock_ = std::move(clock); }

    // Input ranges: apply one entry of the current (voltage) table; true when the calibration
    // selection moved. An index beyond the table throws std::out_of_range.
    bool setCurrentRange(std::uint64_t index);
    bool setVoltageRange(std::uint64_t index);
    // One step of the automatic input range, from the last converter extremes.
    void checkCurrentRange();
    void checkVoltageRange();
    // Sets DEMOD/TIMECONSTANT for FREQ, MAXBANDWIDTH and OMEGASUPPRESSION when AUTO/BW is on;
    // true when it changed.
    bool autoBandwidth();
    const ImpedanceRangeTables& rangeTables() const { return ranges_; }
    std::uint64_t voltageRangeIndex() const { return voltageAuto_.index; }
    std::uint64_t currentRangeIndex() const { return currentAuto_.index; }
    double voltageScale() const { return voltageScale_; }

    // What became of a client's calibration JSON.
    enum class CalibWrite { Taken, Refused, TooLarge };
    // kModuleImpsCalibUserData or kModuleImpsCalibInternalData: replaces that set by the document,
    // publishes INFO and VALID and selects the trace anew. A document that cannot be read, a text
    // longer than the calibration text limit (refused before it is parsed) or a document whose set
    // would read back as more than that limit is refused: INFO tells why, VALID is 0 and the set in
    // use stays as it was.
    CalibWrite writeCalibJson(int paramId, const std::vector<std::uint8_t>& bytes);
    // The longest calibration text (JSON or INFO) a client can read back; set by the IMPS
    // group from the room in the device's output FIFO.
    void setCalibTextLimit(std::size_t bytes) { calibTextLimit_ = bytes; }
    // The bytes of a calibration node: 9 user JSON, 12 user INFO, 15 internal JSON, 18
    // internal INFO; other ids log a warning and leave out as it is. Throws QXException
    // when a set's mode has no name.
    void getVectorData(std::vector<std::uint8_t>& out, int paramId);
    // The user INFO text of the user set.
    void userCalibInfo(std::ostream& stream) const;
    // Load a calibration blob (a file's or the flash's content) into the internal or user
    // set and publish INFO and VALID; a blob that cannot be read leaves the set in use as it
    // was, with the reason in INFO and VALID 0.
    void loadInternalCalibration(const std::vector<std::uint8_t>& bytes);
    void loadUserCalibration(const std::vector<std::uint8_t>& bytes);

    const ImpedanceDeviceInfo& deviceInfo() const { return deviceInfo_; }
    std::uint64_t voltageDemodIndex() const { return voltageDemodIndex_; }
    std::uint64_t currentDemodIndex() const { return currentDemodIndex_; }
    double currentScale() const { return currentScale_; }
    float transimpedanceGain() const { return transimpedanceGain_; }
    const SelectedCalib& selectedCalib() const { return selectedCalib_; }
    CalibTraces& internalCalib() { return internalCalib_; }
    CalibTraces& userCalib() { return userCalib_; }
    // Rebuilds the range-pair map from the internal traces (after a load) and selects.
    void rebuildCalibTraceMap();
    TimestampGate& gate() { return gate_; }
    // The input ranges (V) of the selected inputs, as the range control keeps them.
    void setInputRanges(double voltage, double current);

  protected:
    void initNodePaths(std::vector<std::string>& nodePaths) override;

  private:
    using DoubleParam = SLocalParam<double>;
    using Int64Param = SLocalParam<std::int64_t>;
    using BoolParam = SLocalParam<bool>;
    using StringParam = SLocalParam<std::string>;
    struct DemodParams;

    // The interpolated values of one correction at the frequency of the last sample.
    struct CalibCache {
        double frequency = std::numeric_limits<double>::quiet_NaN();
        std::complex<double> zs, zo, zl, zn;
    };

    // Registers every parameter, in the order the repository lists them: the enables, the
    // calibration nodes, the channel's settings, the signal output and inputs, the two
    // demodulators, the oscillators, the KT5 family's amplifier and the module's own values.
    void registerParameters();
    void registerEnableNodes();
    void registerCalibrationNodes();
    void registerSettingNodes();
    void registerConfidenceNodes();
    void registerSigOutNodes();
    void registerInputNodes();
    void registerDemodNodes(DemodParams& demod, const char* placeholder, std::uint64_t index);
    void registerOscNodes();
    void registerTampNodes();
    void registerModuleValues();
    std::string path(const std::string& pathTemplate) const;
    // The path of `node` below the channel's own IMPS/n/.
    std::string impsPath(const char* node) const;

    // Change operations.
    void onEnableChanged(std::uint64_t channel);
    void onAutoOutputChanged(std::uint64_t channel);
    void onModeChanged();
    void onSuppressionRatioChanged();
    void onCalibEnableChanged();
    void onTampGainChanged();
    void onTampAvailableChanged();
    void onInternalCalibStoreChanged();
    void onUserCalibStoreChanged();
    // Loads both calibration files; run once, at the end of construction.
    void loadStoredCalibrations();
    // Reports a refused write or load: error line in the log and in INFO, VALID 0.
    void reportCalibFailure(bool internal, const std::string& line);

    void onceASecond();
    // The drive as the channel's settings give it now (SIGOUTS/n/AMPLITUDES/m, OFFSET, RANGE),
    // for its ranges; results take the drive of their time from the drive timeline.
    ImpedanceDrive drive() const;
    // The drive setting that a value of the output group (ids kModuleSigOutAmplitude to
    // kModuleSigOutOn, and kModuleSigOutAmplitudeHeld to kModuleSigOutOnHeld) is of, for the
    // channel's output and mixer channel; nothing for other ids and instances.
    std::optional<DriveSetting> driveSettingOf(int paramId, std::uint64_t instance,
                                               std::uint64_t subInstance) const;
    // A value of the drive the output group reports (ids kModuleSigOutAmplitude to
    // kModuleSigOutOn): what its device nodes hold now, on its way to the instrument, which
    // takes it after the instrument's time now and within the change's own window. One that
    // follows kModuleSigOutReported the instrument had already: the results held are flagged
    // ImpedanceFlag::driveChanging, the change may date from the last result sent, and the
    // instrument holds it.
    void takeDriveReport(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                         double value);
    // The instrument holds `value` of the drive (ids kModuleSigOutAmplitudeHeld to
    // kModuleSigOutOnHeld): the changes up to the one that set it are taken by the end of the
    // next status block.
    void takeDriveHeld(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                       double value);
    // A current demodulator's sample as the drive timeline compares the results' currents (A):
    // the same form in both loops; at 0 Hz the offset's current, with its sign, in x.
    std::complex<double> driveCurrent(const QXDemodSample& sample) const;
    // Whether the open detection of `vAbs` and `iAbs` finds the terminals open with a drive
    // that the demodulators read as `volts`.
    bool openDetected(double volts, double vAbs, double iAbs) const;
    // The instrument's time now, as far as the status blocks tell it; 0 before the first.
    std::uint64_t instrumentNow() const;
    // Compute the results of the buffered samples and hold them; a result that makes room
    // goes to `out`.
    void pairedLoop(std::vector<ImpedanceSample>& out);
    void currentOnlyLoop(std::vector<ImpedanceSample>& out);
    // The overload bits that the extremes of the inputs' converters show now.
    std::uint32_t reportedOverloads() const;
    // Hands the held results whose status blocks are in (or that waited too long, or all
    // before the first block) to `out`.
    void releaseResults(std::vector<ImpedanceSample>& out);
    // Sends every held result at once (the channel is being disabled).
    void flushResults();
    std::uint32_t correct(std::complex<double>& z, double frequency, bool fourTerminal,
                          bool paired);
    void internalCorrection(std::complex<double>& z, double frequency, bool fourTerminal);
    void userCorrection(std::complex<double>& z, double frequency, bool paired);
    std::complex<double> traceValue(const CalibTrace& trace, InterpolatorComplexPchip& interp,
                                    const std::vector<std::complex<double>>& step, double f);
    // Holds the result of one sample (pair), making room first when the held results are at
    // their bound (the oldest goes to `out`). Its overload bits come with its status blocks.
    void appendResult(std::complex<double> z, const QXDemodSample& sample, std::uint32_t flags,
                      double drive, std::vector<ImpedanceSample>& out);
    void clearCalibCaches();

    // Range control.
    void initRanges();
    void onAdcExtreme(int paramId, std::uint64_t adc, double value);
    void onAutoInputRangeChanged(std::uint64_t channel);
    void onImpedanceRangeChanged(std::uint64_t channel);
    void onCurrentRangeChanged();
    void onVoltageRangeChanged();
    void onSiginRangeChanged(std::uint64_t input);
    void onCurrinRangeChanged(std::uint64_t input);
    void updateInputRanges();
    bool rangeSearchStep();
    // The extremes last reported for converter `adc`; null for a converter that STATUS does
    // not report.
    const ConverterExtremes* converterExtremes(std::int64_t adc) const;
    // Those of the converter the voltage (current) demodulator reads now; null when it reads
    // none of them.
    const ConverterExtremes* voltageExtremes() const;
    const ConverterExtremes* currentExtremes() const;
    // Their larger magnitude (share of full scale); 0 for none.
    static double largerExtreme(const ConverterExtremes* extremes);
    // CURRENT/RANGE counts in amperes, VOLTAGE/RANGE in volts. The current range in use: the
    // current input's range through the current path's gain.
    double presentCurrentRange() const;
    // The current (A) a table entry holds on this channel's current path.
    double currentEntryRange(const ImpedanceRange& entry) const;
    // The entry of the current (voltage) table with the smallest range that holds `amperes`
    // (`volts`); the largest entry when none does.
    std::uint64_t currentEntryHolding(double amperes) const;
    std::uint64_t voltageEntryHolding(double volts) const;
    // Sets CURRENT/RANGE and VOLTAGE/RANGE to the ranges in use (in every input range mode,
    // so that clients see what the automatic mode chose).
    void reportInputRanges();
    // Applies the current table's entry that holds `amperes`: its input range and amplifier
    // gains. A current equal to the range in use does nothing (a client's own amplifier gains
    // are not undone) but report it.
    void applyCurrentRangeFor(double amperes);
    // The same for the voltage table; a range equal to the voltage input's does nothing.
    void applyVoltageRangeFor(double volts);
    // In manual mode, applyCurrentRangeFor(`amperes`).
    void applyManualCurrentRange(double amperes);
    // Applies the input range mode in force to an enabled channel that (re)starts: the client's
    // ranges `amperes` and `volts` in manual mode, the automatic mode's entries, or those of
    // IMPEDANCERANGE.
    void startInputRanges(double amperes, double volts);
    // The signs of the two scales, from VOLTAGE/INVERT and CURRENT/INVERT: both inputs read
    // the inverse of what they measure on this family.
    void applyVoltageInvert();
    void applyCurrentInvert();
    // Recomputes the current scale from the amplifier's gains; false (scale kept, warning
    // logged) while their product is not a positive number.
    bool applyTransimpedanceGains();
    // The pending IMP50 write of the input the current demodulator reads; null when that
    // input does not exist.
    ModuleBool* current50Ohm();
    bool currentInput50Ohm() {
        const ModuleBool* pair = current50Ohm();
        return pair != nullptr && pair->second;
    }
    // The signal input a select names, or nothing (with `error` logged) when there is none.
    std::optional<std::size_t> selectedSigIn(std::int64_t select, const char* error) const;
    std::int64_t ownAutoInputRange() const;

    // Bandwidth control.
    void onBandwidthLimitChanged();
    void onAutoSuppressChanged();

    // Settings changes.
    void onGlobalEnableChanged();
    void onDeviceEnableChanged();
    void onAcChanged(std::uint64_t channel);
    void onBiasValueChanged();
    void onBiasEnableChanged();
    void onOscSelectChanged();
    void onFreqChanged();
    void onHarmonicChanged();
    void onTimeConstantChanged();
    void onOrderChanged();
    void onSincChanged();
    void onRateChanged();
    void onApplicationChanged();
    void onOutputAmplitudeChanged();
    void onOutputRangeChanged();
    void onOutputOnChanged();
    void onVoltageInputSelectChanged();
    void onCurrentInputSelectChanged();
    void onSiginAcChanged(std::uint64_t input);
    void onSigoutAmplitudeChanged();
    void onSigoutEnableChanged();
    void onSigoutRangeChanged();
    void onSigoutOffsetChanged();
    void onSigoutOnChanged();
    void onOscFreqChanged(std::uint64_t osc);
    void onSelectedOscFreqChanged();
    void onDemodTimeConstantChanged(std::uint64_t demod);
    void onDemodSincChanged(std::uint64_t demod);
    void onDemodOrderChanged(std::uint64_t demod);
    void onDemodOscSelectChanged(std::uint64_t demod);
    void onDemodHarmonicChanged(std::uint64_t demod);
    void onDemodAdcSelectChanged();
    void onDemodPhaseShiftChanged();
    void onVoltageDemodRateChanged();
    void onCurrentDemodRateChanged();
    void onVoltageInputRangeChanged();
    void onCurrentInputRangeChanged();
    void applySettings();
    // Enabling, or a new MODE: the settings, both inputs' configuration and the input ranges.
    void startMeasurement();
    void applyOutputSettings();
    void configureVoltageInput();
    void configureCurrentInput();
    // The demodulator parameters of `demod` when it is one of the channel's and its reports
    // count (the voltage demodulator's do not in the current-only mode); null otherwise.
    DemodParams* reportingDemod(std::uint64_t demod);

    ImpedanceDeviceInfo deviceInfo_;
    bool autoEnableChannel_ = true;
    TimestampGate gate_;
    InstrumentClock instrumentClock_;
    std::int32_t rangeSearchState_ = 0;
    std::uint64_t voltageDemodIndex_;
    std::uint64_t currentDemodIndex_;
    std::int64_t sigOutIndex_ = 0;
    std::int64_t outputAmplitudeIndex_;
    PathPlaceholders placeholders_;
    Clock clock_;

    BoolParam globalEnable_, deviceEnable_;
    SLocalParamOwner channelEnables_, channelAutoOutputs_, channelAutoInputRanges_,
        channelImpedanceRanges_, channelAcs_;
    Int64Param internalFlashLength_, userFlashLength_;
    BoolParam userCalibEnable_, userCalibStore_, internalCalibEnable_, internalCalibStore_;
    BoolParam internalCalibActive_, internalCalibValid_, userCalibActive_, userCalibValid_;
    StringParam internalCalibInfo_, userCalibInfo_;
    Int64Param cableLength_, mode_, model_;
    DoubleParam demodRate_;
    Int64Param demodOscSelect_, demodHarmonic_;
    DoubleParam demodTimeConstant_;
    Int64Param demodOrder_;
    BoolParam autoBw_, autoSuppress_;
    struct ConfidenceCheck {
        DoubleParam ratio;
        BoolParam enable;
    };
    // SUPPRESSION, OPENDETECT, COMPENSATION, UNDERFLOW.
    std::array<ConfidenceCheck, 4> confidence_;
    Int64Param interpolation_, outputDemod_;
    DoubleParam freq_;
    BoolParam demodSinc_;
    DoubleParam omegaSuppression_, maxBandwidth_;
    BoolParam outputOn_;
    DoubleParam outputRange_, outputAmplitude_;
    Int64Param application_, filter_, outputSelect_;
    BoolParam voltageInvert_, currentInvert_;
    DoubleParam currentRange_, voltageRange_;
    Int64Param voltageInputSelect_, currentInputSelect_, voltageDemodSelect_, currentDemodSelect_;
    BoolParam biasEnable_;
    DoubleParam biasValue_;
    DoubleParam sigOutOffset_;
    BoolParam sigOutOn_;
    DoubleParam sigOutAmplitude_, sigOutRange_;
    SLocalParamOwner sigOutEnables_, sigInRanges_, sigInAcs_;
    DoubleParam currInsMinRange_;
    SLocalParamOwner currInRanges_;
    // The voltage demodulator's, then the current demodulator's.
    struct DemodParams {
        DoubleParam rate;
        Int64Param adcSelect, harmonic, oscSelect;
        DoubleParam timeConstant;
        Int64Param order;
        BoolParam sinc;
        DoubleParam phaseShift;
        BoolParam enable;
    };
    DemodParams voltageDemod_, currentDemod_;
    DoubleParam currentDemodFreq_;
    SLocalParamOwner oscFreqParams_;
    Int64Param tampCurrentGain_, tampVoltageGain_;
    DoubleParam tampOffset_;
    BoolParam tampAvailable_;
    BoolParam enabled_, autoOutput_;
    DoubleParam voltageDemodRate_, currentDemodRate_, voltageInputRange_, currentInputRange_,
        selectedOscFreq_;

    // Range control: the tables, where the automatic mode stands in each, the extremes last
    // reported for each converter STATUS reports (kept per converter, not per input: which
    // input reads which converter changes), and on instruments with current inputs those of
    // the current input.
    ImpedanceRangeTables ranges_;
    AutoRangeState voltageAuto_, currentAuto_;
    std::vector<ConverterExtremes> converterExtremes_;
    ConverterExtremes currentInputExtremes_;

    // Device writes that updateDeviceNodes makes while pending. The input couplings start
    // pending, so that the first enable sets them even where no input configuration runs
    // (the voltage input in the current-only mode): differential for the voltage input,
    // single-ended for the current input.
    std::vector<ModuleBool> sigInImp50_;
    ModuleInt64 voltageInputDiff_{true, 1}, currentInputDiff_{true, 0};
    ModuleBool sigOutImp50_{false, false}, sigOutAutoRange_{false, false};
    ModuleDouble sigInMinRange_{false, 0.0};
    ModuleBool rawImpedanceEnable_{false, false}, rawMeas4p_{false, false};
    // kModuleRawImpedanceEnable to kModuleRawImpedanceCalibError as the device reports them.
    std::array<ModuleBool, 5> rawImpedanceFlags_{};
    double savedSigOutOffset_ = 0.0;
    boost::circular_buffer<QXDemodSample> voltageSamples_{kSampleBufferLength};
    boost::circular_buffer<QXDemodSample> currentSamples_{kSampleBufferLength};
    // Results waiting for the status blocks of their time.
    HeldImpedanceResults held_;
    std::uint64_t newestTimeStamp_ = 0;  // of the last sample (pair) taken
    // The newest instrument time the instrument has shown (its samples and status blocks):
    // a setting sent now reaches it after that time.
    std::uint64_t newestSeen_ = 0;
    std::uint64_t lastBlockEnd_ = 0;
    // The next drive value the output group reports is one the instrument changed itself.
    bool instrumentReport_ = false;
    // The drive as the output group last reported it (what its device nodes hold, on its way
    // to the instrument; its start values until it reports others), and the instrument's times
    // of its changes.
    ImpedanceDrive deviceDrive_{.amplitude = kSigOutAmplitudeAtStart,
                                .range = kSigOutRangeAtStart};
    DriveTimeline driveTimeline_{deviceDrive_};
    std::int64_t nextTick_ = 0;
    std::int64_t suppressUntil_ = 0;
    double suppressionRatioInverse_ = 0.01;
    double voltageScale_ = 1.0;
    double currentScale_ = 1.0;
    float transimpedanceGain_ = 1.0f;
    CalibCache internalCache_;
    CalibCache userCache_;
    UserCalibTerms userTerms_;
    // The user calibration mode and loop (paired or current only) last reported as
    // unsupported: the report is made once per combination, not once per sample.
    std::optional<std::pair<std::uint32_t, bool>> unsupportedUserMode_;
    CalibTraceMap calibTraceMap_;
    SelectedCalib selectedCalib_;
    CalibTraces internalCalib_;
    CalibTraces userCalib_;
    // The JSON of each set as last loaded from a blob (what a flash-based device is sent).
    VectorBlock internalCalibData_;
    VectorBlock userCalibData_;
    std::size_t calibTextLimit_ = kLargestByteArrayReply;
};

}  // namespace trlab
