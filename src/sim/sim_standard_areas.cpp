#include "sim/sim_standard_areas.h"

#include <algorithm>
#include <complex>
#include <optional>
#include <vector>

#include "sim/areas/sim_auxin_area.h"
#include "sim/areas/sim_auxout_area.h"
#include "sim/areas/sim_command_channel_area.h"
#include "sim/areas/sim_cpu_area.h"
#include "sim/areas/sim_demod_registers.h"
#include "sim/areas/sim_demod_sample_area.h"
#include "sim/areas/sim_dio_area.h"
#include "sim/areas/sim_feature_list_area.h"
#include "sim/areas/sim_features_block_area.h"
#include "sim/areas/sim_liveness_area.h"
#include "sim/areas/sim_pid_area.h"
#include "sim/areas/sim_pll_registers.h"
#include "sim/areas/sim_scope_area.h"
#include "sim/areas/sim_sigin_registers.h"
#include "sim/areas/sim_sigin_tables.h"
#include "sim/areas/sim_sigout_registers.h"
#include "sim/areas/sim_status_area.h"
#include "sim/areas/sim_system_area.h"
#include "sim/areas/sim_xport_area.h"
#include "sim/models/sim_converter_model.h"
#include "sim/models/sim_output_model.h"
#include "sim/models/sim_pid_model.h"
#include "sim/models/sim_signal_generator.h"

namespace trlab {
namespace {

constexpr uint64_t kOscWordMask = (uint64_t{1} << 48) - 1;
constexpr double kOscHzPerStep = 210e6 / 281474976710656.0;  // 2^48
// Clip bits of the status flag word: signal outputs 1 and 2, signal inputs 1 and 2.
constexpr uint32_t kOutputClipFlag = 0x10;
constexpr uint32_t kInputClipFlag = 0x40;

// What a signal input sees: signal output 0 is cabled to signal input 0 (as the options say);
// the other inputs, and input 0 unless it sees the loop alone, see the test signal.
struct InputCabling {
    SimInputSource source = SimInputSource::kLoop;
    bool outputCabled = false;  // the instrument has signal output 0

    bool loops(uint32_t input) const {
        return input == 0 && source != SimInputSource::kSignal && outputCabled;
    }
    bool external(uint32_t input) const { return input != 0 || source != SimInputSource::kLoop; }
};

// What an aux input's channel reads: with the loop cable aux outputs 0 and 1 on the first
// input's two channels, otherwise the level applied. One answer for every place that reads an
// aux input: its own samples, the demodulator samples' aux fields and the PIDs.
struct AuxInputLevels {
    std::optional<SimAuxOutArea> looped;
    uint32_t loopedCount = 0;
    SimAuxInArea* area = nullptr;

    double operator()(const SimRegisterStore& store, uint32_t input, uint32_t channel) const {
        if (looped && input == 0 && channel < loopedCount) {
            return looped->volts(store, channel);
        }
        return area != nullptr ? area->level(input, channel) : 0.0;
    }
};

// What a scope channel shows, as a fraction of its range: the signal inputs (0 and 1), the
// signal outputs (2 and 3) and the trigger's oscillator phases (4 on).
struct ScopeChannelSignal {
    std::optional<SimSigInRegisters> inputs;
    uint32_t inputCount = 0;
    InputCabling cabling;
    std::optional<SimSigOutRegisters> outputModel;
    std::optional<SimFeatureRange> oscs;
    SimDemodSampleArea* demodArea = nullptr;
    // The test signal when there are no demodulators to ask (the control protocol may change
    // theirs).
    SimTestSignal fallback;

    double operator()(const SimRegisterStore& store, uint32_t c, double t) const {
        if (c >= 4) {
            return oscillatorPhase(store, c - 4, t);
        }
        if (c >= 2) {
            if (!outputModel) {
                return 0.0;
            }
            const SimSignalOutput out = outputModel->output(store, c - 2);
            return SimOutputVolts(out, t) / out.range;
        }
        if (c >= inputCount) {
            return 0.0;
        }
        return inputVolts(store, c, t);
    }

  private:
    double oscillatorPhase(const SimRegisterStore& store, uint32_t oscillator, double t) const {
        if (!oscs || oscillator >= oscs->count) {
            return 0.0;
        }
        const uint32_t at = oscs->base + oscillator * oscs->stride;
        const uint64_t word = (store.word(at) | uint64_t{store.word(at + 4)} << 32) & kOscWordMask;
        return SimOscillatorPhaseAt(static_cast<double>(word) * kOscHzPerStep, t);
    }

    double inputVolts(const SimRegisterStore& store, uint32_t c, double t) const {
        double volts = 0.0;
        if (cabling.external(c)) {
            volts += SimSinusoidsAt({demodArea != nullptr ? demodArea->signalLine() : fallback}, t);
        }
        if (cabling.loops(c)) {
            const SimSignalOutput output = outputModel->output(store, 0);
            volts += SimOutputVolts(output, t);
            if (inputs && inputs->acCoupled(store, c) && output.on) {
                // AC coupling blocks the output's offset (the high-pass's corner lies far
                // below what a scope window shows).
                volts -= output.offset * output.range;
            }
        }
        const double range = inputs ? inputs->rangeAt(store, c) : 1.0;
        return simClipToRange(volts, range) / range;
    }
};

// The PLL's frequency shift from its centre, Hz: a signed 48-bit frequency word.
double pllFrequencyShift(const SimRegisterStore& store, const SimFeatureRange& plls, uint32_t pll) {
    const uint32_t at = plls.base + pll * plls.stride + kSimPllFreqDelta;
    // 48 bits, two's complement.
    const uint64_t raw = store.word(at) | uint64_t{store.word(at + 4)} << 32;
    const int64_t word = static_cast<int64_t>(raw << 16) >> 16;
    return static_cast<double>(word) * kOscHzPerStep;
}

// The converters' extremes and the clip flags of the inputs and outputs between two times.
SimStatusArea::ConverterReport converterReport(SimDemodSampleArea& demods,
                                               const std::optional<SimSigOutRegisters>& outputs,
                                               const SimRegisterStore& store,
                                               std::chrono::steady_clock::time_point from,
                                               std::chrono::steady_clock::time_point to) {
    const SimDemodSampleArea::ConverterStatus inputs = demods.converterStatus(store, from, to);
    SimStatusArea::ConverterReport report;
    for (std::size_t i = 0; i < report.extremes.size(); ++i) {
        report.extremes[i] = static_cast<uint8_t>(inputs.extremes[i]);
    }
    for (uint32_t n = 0; n < 2; ++n) {
        if (inputs.clipped[n]) {
            report.clipFlags |= kInputClipFlag << n;
        }
        // An output clips, at its range, where its channels and offset reach beyond it.
        if (outputs && n < outputs->outputCount() &&
            SimOutputClips(outputs->output(store, n), demods.clockSeconds(from),
                           demods.clockSeconds(to))) {
            report.clipFlags |= kOutputClipFlag << n;
        }
    }
    return report;
}

// Adds the standard areas in the order the instrument runs them (the PLLs run their loops
// before the demodulators take their oscillators' phases) and wires each to the areas it reads
// or drives. What an area keeps it captures by value, or as a pointer to an area the instrument
// owns and that lives as long as it does; the installer itself lives only while it installs.
class StandardAreaInstaller {
  public:
    StandardAreaInstaller(SimInstrument& instrument, const SimFeatureLayout& layout)
        : instrument_(instrument), layout_(layout), options_(instrument.options()) {}

    void install() {
        addIdentityAreas();
        addAccessoryPorts();
        addCommandChannel();
        addCpu();
        addSignalRegisters();
        addPlls();
        addPids();
        addDemodSamples();
        addScopes();
        addAuxInputs();
        addDios();
        addStatus();
        wireAuxOutputs();
        wirePids();
    }

  private:
    const SimFeatureRange* range(uint16_t code, size_t index) const {
        return layout_.range(code, index);
    }

    std::optional<SimSigInRegisters> signalInputRegisters() const {
        std::optional<SimSigInRegisters> inputs;
        if (const SimFeatureRange* r = range(kSimFeatureSigIns, 0)) {
            inputs.emplace(*r, options_.hardwareRevision & 7u);
        }
        return inputs;
    }

    // The feature list, SYSTEM with HWINFO and the FEATURES block.
    void addIdentityAreas() {
        instrument_.addArea(std::make_unique<SimFeatureListArea>(layout_));
        if (const SimFeatureRange* r = range(kSimFeatureSystem, 0)) {
            instrument_.addArea(std::make_unique<SimSystemArea>(*r, options_.hardwareRevision));
        }
        if (const SimFeatureRange* r = range(kSimFeatureFeatures, 0)) {
            instrument_.addArea(std::make_unique<SimFeaturesBlockArea>(*r, options_));
        }
    }

    void addAccessoryPorts() {
        if (const SimFeatureRange* xports = range(kSimFeatureXports, 0)) {
            accessories_ = std::make_shared<SimAccessoryPorts>(xports->count, options_.accessories);
            instrument_.addArea(std::make_unique<SimXportArea>(*xports, accessories_));
        }
    }

    // The amplifiers on the accessory ports answer through the command channel.
    void addCommandChannel() {
        const SimFeatureRange* command = range(kSimFeatureCommand, 0);
        const SimFeatureRange* data = range(kSimFeatureCommand, 1);
        if (command != nullptr && data != nullptr) {
            auto channel = std::make_unique<SimCommandChannelArea>(*command, *data, options_);
            if (accessories_) {
                channel->setAccessoryPorts(accessories_);
            }
            instrument_.addArea(std::move(channel));
        }
    }

    void addCpu() {
        const SimFeatureRange* control = range(kSimFeatureCpus, 0);
        const SimFeatureRange* program = range(kSimFeatureCpus, 1);
        const SimFeatureRange* kernel = range(kSimFeatureCpus, 2);
        if (control != nullptr && program != nullptr && kernel != nullptr) {
            instrument_.addArea(std::make_unique<SimCpuArea>(*control, *program, *kernel));
        }
    }

    // The demodulators' and oscillators' settings, the signal inputs, the aux outputs, and the
    // signal outputs with the modulators' blocks (which move the sideband mixer channels and
    // demodulators around their carrier).
    void addSignalRegisters() {
        instrument_.addArea(std::make_unique<SimDemodRegisters>(range(kSimFeatureDemods, 0),
                                                                range(kSimFeatureOscs, 0)));
        if (const SimFeatureRange* r = range(kSimFeatureSigIns, 0)) {
            instrument_.addArea(
                std::make_unique<SimSigInRegisters>(*r, options_.hardwareRevision & 7u));
        }
        if (const SimFeatureRange* r = range(kSimFeatureAuxOuts, 0)) {
            auto area = std::make_unique<SimAuxOutArea>(*r);
            auxOutArea_ = area.get();
            instrument_.addArea(std::move(area));
        }
        if (const SimFeatureRange* r = range(kSimFeatureMods, 0)) {
            modulators_.emplace(*r);
        }
        const SimFeatureRange* outputs = range(kSimFeatureSigOuts, 0);
        const SimFeatureRange* mixer = range(kSimFeatureSigOuts, 1);
        if (outputs != nullptr && mixer != nullptr) {
            outputModel_.emplace(*outputs, *mixer, range(kSimFeatureDemods, 0),
                                 range(kSimFeatureOscs, 0));
            if (modulators_) {
                outputModel_->setModulators(*modulators_);
            }
            instrument_.addArea(std::make_unique<SimSigOutRegisters>(*outputModel_));
        }
        cabling_ = {.source = options_.inputSource, .outputCabled = outputModel_.has_value()};
    }

    void addPlls() {
        const SimFeatureRecord* plls = layout_.find(kSimFeaturePlls);
        auto area = std::make_unique<SimPllRegisters>(range(kSimFeaturePlls, 0),
                                                      plls != nullptr ? plls->version : 0);
        pllRegisters_ = area.get();
        instrument_.addArea(std::move(area));
    }

    void addPids() {
        const SimFeatureRange* common = range(kSimFeaturePids, 0);
        const SimFeatureRange* blocks = range(kSimFeaturePids, 1);
        if (common != nullptr && blocks != nullptr) {
            auto area = std::make_unique<SimPidArea>(*common, *blocks, range(kSimFeatureAuxOuts, 0),
                                                     range(kSimFeatureOscs, 0));
            pidArea_ = area.get();
            instrument_.addArea(std::move(area));
        }
    }

    void addDemodSamples() {
        const SimFeatureRange* settings = range(kSimFeatureDemods, 0);
        const SimFeatureRange* blocks = range(kSimFeatureDemods, 1);
        if (settings == nullptr || blocks == nullptr) {
            return;
        }
        const SimFeatureRange* signalInputs = range(kSimFeatureSigIns, 0);
        auto samples =
            std::make_unique<SimDemodSampleArea>(*settings, *blocks, range(kSimFeatureOscs, 0),
                                                 signalInputs != nullptr ? signalInputs->count : 0);
        wireDemodInputs(*samples);
        samples->setOscillatorTrack([pllRegisters = pllRegisters_](uint32_t oscillator) {
            return pllRegisters->oscillatorTrack(oscillator);
        });
        samples->setSignal(options_.testSignal);
        if (modulators_) {
            samples->setModulators(*modulators_);
        }
        demodArea_ = samples.get();
        samples->setDeviceUnderTest(options_.deviceUnderTest);
        wireDeviceUnderTest(*samples);
        wirePllsToDemods(*samples, *settings);
        instrument_.addArea(std::move(samples));
    }

    // What the demodulators' signal inputs see, and which oscillators a PID steers.
    void wireDemodInputs(SimDemodSampleArea& samples) const {
        if (const std::optional<SimSigInRegisters> inputs = signalInputRegisters()) {
            samples.setInputRange(
                [inputs = *inputs](const SimRegisterStore& store, uint32_t input) {
                    return inputs.rangeAt(store, input);
                });
            samples.setInputCoupling(
                [inputs = *inputs](const SimRegisterStore& store, uint32_t input) {
                    return inputs.acCoupled(store, input);
                });
        }
        samples.setInputSignal(
            [cabling = cabling_, outputModel = outputModel_](
                const SimRegisterStore& store, uint32_t input, const SimTestSignal& signal) {
                std::vector<SimTestSignal> seen;
                if (cabling.external(input)) {
                    seen.push_back(signal);
                }
                if (cabling.loops(input)) {
                    // The cable carries output 0 alone: the test signal's noise is not on it.
                    // The output's offset reaches the converter as a line at 0 Hz.
                    const std::vector<SimTestSignal> looped =
                        SimOutputLines(outputModel->output(store, 0));
                    seen.insert(seen.end(), looped.begin(), looped.end());
                }
                return seen;
            });
        if (pidArea_ != nullptr) {
            // An enabled PID whose output is oscillator k's frequency (output type 2).
            const SimFeatureRange pids = *range(kSimFeaturePids, 1);
            samples.setSteered([pids](const SimRegisterStore& store, uint32_t oscillator) {
                for (uint32_t n = 0; n < std::min(pids.count, kSimPidCount); ++n) {
                    const uint32_t control = store.word(pids.base + n * pids.stride);
                    if ((control >> 31) != 0 && ((control >> 8) & 0xFu) == 2 &&
                        ((control >> 12) & 0xFu) == oscillator) {
                        return true;
                    }
                }
                return false;
            });
        }
    }

    // An impedance channel drives the device under test from signal output 0: its waves and
    // its offset. The device under test's current reaches its input through channel 0 of the
    // transimpedance amplifier on port 0 when one is attached there.
    void wireDeviceUnderTest(SimDemodSampleArea& samples) const {
        if (outputModel_) {
            samples.setDrive([outputModel = outputModel_](const SimRegisterStore& store) {
                return SimOutputLines(outputModel->output(store, 0));
            });
        }
        if (accessories_) {
            samples.setTransimpedanceGain([accessories = accessories_] {
                return accessories->transimpedanceGain(0, 0).value_or(kSimDutTransimpedanceGain);
            });
        }
    }

    // A PLL's detector sees what its signal input's converter sees, on the clock the signals
    // and the demodulators count their phases by; the frequency words a PLL takes at its loop's
    // steps go out in time order with the samples.
    void wirePllsToDemods(SimDemodSampleArea& samples, const SimFeatureRange& settings) const {
        SimPllWiring wiring;
        SimDemodSampleArea* demodSamples = &samples;
        wiring.inputLines = [demodSamples](const SimRegisterStore& store, uint32_t input) {
            return demodSamples->converterLines(store, input);
        };
        wiring.clock = [demodSamples](std::chrono::steady_clock::time_point at) {
            return demodSamples->clockSeconds(at);
        };
        if (const SimFeatureRange* r = range(kSimFeatureOscs, 0)) {
            wiring.oscillators = *r;
        }
        wiring.demods = settings;
        pllRegisters_->setWiring(std::move(wiring));
        samples.setTimedValues(
            {.dueAt = [pllRegisters = pllRegisters_] { return pllRegisters->dueAt(); },
             .send = [pllRegisters = pllRegisters_](
                         SimAreaContext& ctx,
                         double seconds) { pllRegisters->sendDue(ctx, seconds); }});
    }

    void addScopes() {
        const SimFeatureRange* settings = range(kSimFeatureScopes, 0);
        const SimFeatureRange* windows = range(kSimFeatureScopes, 1);
        if (settings == nullptr || windows == nullptr) {
            return;
        }
        const SimFeatureRange* signalInputs = range(kSimFeatureSigIns, 0);
        ScopeChannelSignal channel{
            .inputs = signalInputRegisters(),
            .inputCount = signalInputs != nullptr ? signalInputs->count : 0,
            .cabling = cabling_,
            .outputModel = outputModel_,
            .demodArea = demodArea_,
            .fallback = SimSignalGenerator(options_.testSignal).line(),
        };
        if (const SimFeatureRange* oscillators = range(kSimFeatureOscs, 0)) {
            channel.oscs = *oscillators;
        }
        instrument_.addArea(
            std::make_unique<SimScopeArea>(*settings, *windows, std::move(channel)));
    }

    // The aux inputs, and what their channels read wherever they are read.
    void addAuxInputs() {
        const SimFeatureRange* registers = range(kSimFeatureAuxIns, 0);
        const SimFeatureRange* samples = range(kSimFeatureAuxIns, 1);
        const SimFeatureRange* auxOutputs = range(kSimFeatureAuxOuts, 0);
        SimAuxInArea* auxInArea = nullptr;
        if (registers != nullptr && samples != nullptr) {
            // The loop cable's input streams from the start: what it reads is the outputs'.
            auto area = std::make_unique<SimAuxInArea>(*registers, *samples,
                                                       options_.auxLoop && auxOutputs != nullptr
                                                           ? SimAuxInArea::kLoopCableRate
                                                           : SimAuxInArea::kDefaultRate);
            auxInArea = area.get();
            instrument_.addArea(std::move(area));
        }
        auxInputLevels_.area = auxInArea;
        if (options_.auxLoop && auxOutputs != nullptr) {
            auxInputLevels_.looped.emplace(*auxOutputs);
        }
        auxInputLevels_.loopedCount =
            auxOutputs != nullptr ? std::min<uint32_t>(auxOutputs->count, 2) : 0;
        if (auxInArea != nullptr) {
            auxInArea->setLevelSource(auxInputLevels_);
        }
        if (demodArea_ != nullptr && (auxInArea != nullptr || auxInputLevels_.looped)) {
            demodArea_->setAuxInputSource(
                [levels = auxInputLevels_](const SimRegisterStore& store) {
                    return std::array<double, 2>{levels(store, 0, 0), levels(store, 0, 1)};
                });
        }
    }

    void addDios() {
        const SimFeatureRange* registers = range(kSimFeatureDios, 0);
        const SimFeatureRange* samples = range(kSimFeatureDios, 1);
        if (registers != nullptr && samples != nullptr) {
            instrument_.addArea(std::make_unique<SimDioArea>(*registers, *samples));
        }
    }

    // The status push keeps the host from giving the instrument up as silent; without a
    // STATUS block the keep-alive packets do.
    void addStatus() {
        const SimFeatureRange* r = range(kSimFeatureStatus, 0);
        if (r == nullptr) {
            instrument_.addArea(
                std::make_unique<SimLivenessArea>(SimFeatureLayout::kLivenessAddress));
            return;
        }
        auto status = std::make_unique<SimStatusArea>(*r);
        if (demodArea_ != nullptr) {
            status->setConverterSource([demodArea = demodArea_, outputModel = outputModel_](
                                           const SimRegisterStore& store,
                                           std::chrono::steady_clock::time_point from,
                                           std::chrono::steady_clock::time_point to)
                                           -> std::optional<SimStatusArea::ConverterReport> {
                return converterReport(*demodArea, outputModel, store, from, to);
            });
        }
        instrument_.addArea(std::move(status));
    }

    // The signals the aux outputs follow: a PID's output, a PLL's frequency shift or a
    // demodulator's reading.
    void wireAuxOutputs() const {
        if (auxOutArea_ == nullptr) {
            return;
        }
        std::optional<SimFeatureRange> pllBlocks;
        if (const SimFeatureRange* r = range(kSimFeaturePlls, 0)) {
            pllBlocks = *r;
        }
        auxOutArea_->setSignal([demodArea = demodArea_, pidArea = pidArea_, pllBlocks](
                                   const SimRegisterStore& store,
                                   const SimAuxOutSelection& selection,
                                   std::chrono::steady_clock::time_point now) {
            SimAuxOutArea::Followed followed;
            switch (selection.kind) {
                case SimAuxOutSelection::Kind::kManual:
                    break;
                case SimAuxOutSelection::Kind::kPid:
                    followed.value = pidArea != nullptr ? pidArea->output(selection.signal) : 0.0;
                    break;
                case SimAuxOutSelection::Kind::kPll:
                    if (pllBlocks && selection.signal < pllBlocks->count) {
                        followed.value = pllFrequencyShift(store, *pllBlocks, selection.signal);
                    }
                    break;
                case SimAuxOutSelection::Kind::kDemodulator:
                    if (demodArea != nullptr && selection.demod < demodArea->demodCount()) {
                        const std::complex<double> z =
                            demodArea->filteredAt(store, selection.demod, now);
                        followed.value = simPidDemodInput(selection.signal, z, 0.0);
                        followed.inputRange = demodArea->demodInputRange(store, selection.demod);
                    }
                    break;
            }
            return followed;
        });
    }

    // The signals the PIDs read and drive.
    void wirePids() const {
        if (pidArea_ == nullptr) {
            return;
        }
        SimPidWiring wiring;
        if (demodArea_ != nullptr) {
            wireDemodReadings(wiring, demodArea_);
        }
        if (const SimFeatureRange* auxOutputs = range(kSimFeatureAuxOuts, 0)) {
            const SimAuxOutArea looped(*auxOutputs);
            wiring.auxOutputManual = [looped](const SimRegisterStore& store, uint32_t output) {
                return looped.manual(store, output);
            };
        }
        wiring.auxInput = [levels = auxInputLevels_](const SimRegisterStore& store,
                                                     uint32_t channel) {
            return levels(store, channel / 2, channel % 2);
        };
        wiring.signalOutputs = outputModel_;
        if (const SimFeatureRange* mixer = range(kSimFeatureSigOuts, 1)) {
            wiring.mixer = *mixer;
        }
        if (const SimFeatureRange* dios = range(kSimFeatureDios, 0)) {
            wiring.dios = *dios;
        }
        pidArea_->setWiring(std::move(wiring));
    }

    // What a demodulator the instrument has reads, by one of the area's readings, and how the
    // PIDs bring the demodulators up to a time.
    static void wireDemodReadings(SimPidWiring& wiring, SimDemodSampleArea* demodArea) {
        using Reading = std::complex<double> (SimDemodSampleArea::*)(
            const SimRegisterStore&, uint32_t, std::chrono::steady_clock::time_point) const;
        const auto reader = [demodArea](Reading reading) {
            return [demodArea, reading](const SimRegisterStore& store, uint32_t demod,
                                        std::chrono::steady_clock::time_point at)
                       -> std::optional<std::complex<double>> {
                if (demod >= demodArea->demodCount()) {
                    return std::nullopt;
                }
                return (demodArea->*reading)(store, demod, at);
            };
        };
        wiring.demod = reader(&SimDemodSampleArea::filteredAt);
        wiring.advanced = reader(&SimDemodSampleArea::standingAt);
        wiring.advance = [demodArea](SimAreaContext& ctx, std::chrono::steady_clock::time_point at,
                                     std::span<const uint32_t> demods) {
            demodArea->runTo(ctx, at, demods);
        };
    }

    SimInstrument& instrument_;
    const SimFeatureLayout& layout_;
    const SimInstrumentOptions& options_;
    // What the areas added first give to those added after them.
    std::shared_ptr<SimAccessoryPorts> accessories_;
    std::optional<SimModulatorRegisters> modulators_;
    std::optional<SimSigOutRegisters> outputModel_;
    InputCabling cabling_;
    SimAuxOutArea* auxOutArea_ = nullptr;
    SimPllRegisters* pllRegisters_ = nullptr;
    SimPidArea* pidArea_ = nullptr;
    SimDemodSampleArea* demodArea_ = nullptr;
    AuxInputLevels auxInputLevels_;
};

}  // namespace

void SimInstallStandardAreas(SimInstrument& instrument, const SimFeatureLayout& layout) {
    StandardAreaInstaller(instrument, layout).install();
}

std::shared_ptr<SimInstrument> SimMakeInstrument(const SimInstrumentOptions& options) {
    auto instrument = std::make_shared<SimInstrument>(options);
    SimInstallStandardAreas(*instrument, SimFeatureLayout::make(options));
    return instrument;
}

}  // namespace trlab
