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

}  // namespace

void SimInstallStandardAreas(SimInstrument& instrument, const SimFeatureLayout& layout) {
    const SimInstrumentOptions& o = instrument.options();
    instrument.addArea(std::make_unique<SimFeatureListArea>(layout));
    if (const SimFeatureRange* r = layout.range(kSimFeatureSystem, 0)) {
        instrument.addArea(std::make_unique<SimSystemArea>(*r, o.hardwareRevision));
    }
    if (const SimFeatureRange* r = layout.range(kSimFeatureFeatures, 0)) {
        instrument.addArea(std::make_unique<SimFeaturesBlockArea>(*r, o));
    }
    // The amplifiers on the accessory ports answer through the command channel.
    const SimFeatureRange* xports = layout.range(kSimFeatureXports, 0);
    std::shared_ptr<SimAccessoryPorts> accessories;
    if (xports != nullptr) {
        accessories = std::make_shared<SimAccessoryPorts>(xports->count, o.accessories);
        instrument.addArea(std::make_unique<SimXportArea>(*xports, accessories));
    }
    const SimFeatureRange* command = layout.range(kSimFeatureCommand, 0);
    const SimFeatureRange* data = layout.range(kSimFeatureCommand, 1);
    if (command != nullptr && data != nullptr) {
        auto channel = std::make_unique<SimCommandChannelArea>(*command, *data, o);
        if (accessories) {
            channel->setAccessoryPorts(accessories);
        }
        instrument.addArea(std::move(channel));
    }
    const SimFeatureRange* control = layout.range(kSimFeatureCpus, 0);
    const SimFeatureRange* program = layout.range(kSimFeatureCpus, 1);
    const SimFeatureRange* kernel = layout.range(kSimFeatureCpus, 2);
    if (control != nullptr && program != nullptr && kernel != nullptr) {
        instrument.addArea(std::make_unique<SimCpuArea>(*control, *program, *kernel));
    }
    instrument.addArea(std::make_unique<SimDemodRegisters>(layout.range(kSimFeatureDemods, 0),
                                                           layout.range(kSimFeatureOscs, 0)));
    const SimFeatureRange* signalInputs = layout.range(kSimFeatureSigIns, 0);
    if (signalInputs != nullptr) {
        instrument.addArea(
            std::make_unique<SimSigInRegisters>(*signalInputs, o.hardwareRevision & 7u));
    }
    const SimFeatureRange* auxOutputs = layout.range(kSimFeatureAuxOuts, 0);
    SimAuxOutArea* auxOutArea = nullptr;
    if (auxOutputs != nullptr) {
        auto area = std::make_unique<SimAuxOutArea>(*auxOutputs);
        auxOutArea = area.get();
        instrument.addArea(std::move(area));
    }
    // The modulators' blocks move the sideband mixer channels and demodulators around their
    // carrier.
    std::optional<SimModulatorRegisters> modulators;
    if (const SimFeatureRange* r = layout.range(kSimFeatureMods, 0)) {
        modulators.emplace(*r);
    }
    // Signal output 0 is cabled to signal input 0 (as the options say); the inputs give what
    // they see to the demodulators and the scopes.
    const SimFeatureRange* outputs = layout.range(kSimFeatureSigOuts, 0);
    const SimFeatureRange* mixer = layout.range(kSimFeatureSigOuts, 1);
    std::optional<SimSigOutRegisters> outputModel;
    if (outputs != nullptr && mixer != nullptr) {
        outputModel.emplace(*outputs, *mixer, layout.range(kSimFeatureDemods, 0),
                            layout.range(kSimFeatureOscs, 0));
        if (modulators) {
            outputModel->setModulators(*modulators);
        }
        instrument.addArea(std::make_unique<SimSigOutRegisters>(*outputModel));
    }
    const SimInputSource source = o.inputSource;
    const auto loops = [source, outputModel](uint32_t input) {
        return input == 0 && source != SimInputSource::kSignal && outputModel.has_value();
    };
    const auto external = [source](uint32_t input) {
        return input != 0 || source != SimInputSource::kLoop;
    };
    // The PLLs run their loops before the demodulators take their oscillators' phases.
    const SimFeatureRecord* plls = layout.find(kSimFeaturePlls);
    auto pllArea = std::make_unique<SimPllRegisters>(layout.range(kSimFeaturePlls, 0),
                                                     plls != nullptr ? plls->version : 0);
    SimPllRegisters* pllRegisters = pllArea.get();
    instrument.addArea(std::move(pllArea));
    const SimFeatureRange* pidCommon = layout.range(kSimFeaturePids, 0);
    const SimFeatureRange* pidBlocks = layout.range(kSimFeaturePids, 1);
    SimPidArea* pidArea = nullptr;
    if (pidCommon != nullptr && pidBlocks != nullptr) {
        auto area = std::make_unique<SimPidArea>(*pidCommon, *pidBlocks, auxOutputs,
                                                 layout.range(kSimFeatureOscs, 0));
        pidArea = area.get();
        instrument.addArea(std::move(area));
    }
    const SimFeatureRange* demodSettings = layout.range(kSimFeatureDemods, 0);
    const SimFeatureRange* demodSamples = layout.range(kSimFeatureDemods, 1);
    SimDemodSampleArea* demodArea = nullptr;
    if (demodSettings != nullptr && demodSamples != nullptr) {
        auto samples = std::make_unique<SimDemodSampleArea>(
            *demodSettings, *demodSamples, layout.range(kSimFeatureOscs, 0),
            signalInputs != nullptr ? signalInputs->count : 0);
        if (signalInputs != nullptr) {
            const SimSigInRegisters inputs(*signalInputs, o.hardwareRevision & 7u);
            samples->setInputRange([inputs](const SimRegisterStore& store, uint32_t input) {
                return inputs.rangeAt(store, input);
            });
            samples->setInputCoupling([inputs](const SimRegisterStore& store, uint32_t input) {
                return inputs.acCoupled(store, input);
            });
        }
        samples->setInputSignal([loops, external, outputModel](const SimRegisterStore& store,
                                                              uint32_t input,
                                                              const SimTestSignal& signal) {
            std::vector<SimTestSignal> seen;
            if (external(input)) {
                seen.push_back(signal);
            }
            if (loops(input)) {
                // The cable carries output 0 alone: the test signal's noise is not on it.
                // The output's offset reaches the converter as a line at 0 Hz.
                const std::vector<SimTestSignal> looped =
                    SimOutputLines(outputModel->output(store, 0));
                seen.insert(seen.end(), looped.begin(), looped.end());
            }
            return seen;
        });
        if (pidCommon != nullptr && pidBlocks != nullptr) {
            // An enabled PID whose output is oscillator k's frequency (output type 2).
            const SimFeatureRange pids = *pidBlocks;
            samples->setSteered([pids](const SimRegisterStore& store, uint32_t oscillator) {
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
        samples->setOscillatorTrack([pllRegisters](uint32_t oscillator) {
            return pllRegisters->oscillatorTrack(oscillator);
        });
        samples->setSignal(o.testSignal);
        if (modulators) {
            samples->setModulators(*modulators);
        }
        demodArea = samples.get();
        samples->setDeviceUnderTest(o.deviceUnderTest);
        if (outputModel) {
            // An impedance channel drives the device under test from signal output 0: its
            // waves and its offset.
            samples->setDrive([outputModel](const SimRegisterStore& store) {
                return SimOutputLines(outputModel->output(store, 0));
            });
        }
        if (accessories) {
            // The device under test's current reaches its input through channel 0 of the
            // transimpedance amplifier on port 0 when one is attached there.
            samples->setTransimpedanceGain([accessories] {
                return accessories->transimpedanceGain(0, 0).value_or(kSimDutTransimpedanceGain);
            });
        }
        // A PLL's detector sees what its signal input's converter sees, on the clock the
        // signals and the demodulators count their phases by.
        SimPllWiring pllWiring;
        SimDemodSampleArea* demodSamples = samples.get();
        pllWiring.inputLines = [demodSamples](const SimRegisterStore& store, uint32_t input) {
            return demodSamples->converterLines(store, input);
        };
        pllWiring.clock = [demodSamples](std::chrono::steady_clock::time_point at) {
            return demodSamples->clockSeconds(at);
        };
        if (const SimFeatureRange* r = layout.range(kSimFeatureOscs, 0)) {
            pllWiring.oscillators = *r;
        }
        pllWiring.demods = *demodSettings;
        pllRegisters->setWiring(std::move(pllWiring));
        // The frequency words a PLL takes at its loop's steps go out in time order with the
        // samples.
        samples->setTimedValues(
            {.dueAt = [pllRegisters] { return pllRegisters->dueAt(); },
             .send = [pllRegisters](SimAreaContext& ctx,
                                    double seconds) { pllRegisters->sendDue(ctx, seconds); }});
        instrument.addArea(std::move(samples));
    }
    const SimFeatureRange* scopeSettings = layout.range(kSimFeatureScopes, 0);
    const SimFeatureRange* scopeWindows = layout.range(kSimFeatureScopes, 1);
    if (scopeSettings != nullptr && scopeWindows != nullptr) {
        std::optional<SimSigInRegisters> inputs;
        if (signalInputs != nullptr) {
            inputs.emplace(*signalInputs, o.hardwareRevision & 7u);
        }
        const uint32_t inputCount = signalInputs != nullptr ? signalInputs->count : 0;
        // The test signal is the one the demodulators see (the control protocol may change it).
        const SimTestSignal fallback = SimSignalGenerator(o.testSignal).line();
        const SimFeatureRange* oscillators = layout.range(kSimFeatureOscs, 0);
        std::optional<SimFeatureRange> oscs;
        if (oscillators != nullptr) {
            oscs = *oscillators;
        }
        auto channel = [=](const SimRegisterStore& store, uint32_t c, double t) {
            if (c >= 4) {
                // The trigger's oscillator phases.
                if (!oscs || c - 4 >= oscs->count) {
                    return 0.0;
                }
                const uint32_t at = oscs->base + (c - 4) * oscs->stride;
                const uint64_t word =
                    (store.word(at) | uint64_t{store.word(at + 4)} << 32) & kOscWordMask;
                return SimOscillatorPhaseAt(static_cast<double>(word) * kOscHzPerStep, t);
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
            double volts = 0.0;
            if (external(c)) {
                volts += SimSinusoidsAt(
                    {demodArea != nullptr ? demodArea->signalLine() : fallback}, t);
            }
            if (loops(c)) {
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
        };
        instrument.addArea(
            std::make_unique<SimScopeArea>(*scopeSettings, *scopeWindows, std::move(channel)));
    }
    const SimFeatureRange* auxRegisters = layout.range(kSimFeatureAuxIns, 0);
    const SimFeatureRange* auxSamples = layout.range(kSimFeatureAuxIns, 1);
    SimAuxInArea* auxInArea = nullptr;
    if (auxRegisters != nullptr && auxSamples != nullptr) {
        // The loop cable's input streams from the start: what it reads is the outputs'.
        auto area = std::make_unique<SimAuxInArea>(*auxRegisters, *auxSamples,
                                                   o.auxLoop && auxOutputs != nullptr
                                                       ? SimAuxInArea::kLoopCableRate
                                                       : SimAuxInArea::kDefaultRate);
        auxInArea = area.get();
        instrument.addArea(std::move(area));
    }
    // What an aux input's channel reads: with the loop cable aux outputs 0 and 1 on the first
    // input's two channels, otherwise the level applied. One answer for every place that reads
    // an aux input: its own samples, the demodulator samples' aux fields and the PIDs.
    std::optional<SimAuxOutArea> loopedOutputs;
    if (o.auxLoop && auxOutputs != nullptr) {
        loopedOutputs.emplace(*auxOutputs);
    }
    const uint32_t loopedCount =
        auxOutputs != nullptr ? std::min<uint32_t>(auxOutputs->count, 2) : 0;
    const auto auxInputVolts = [loopedOutputs, loopedCount, auxInArea](
                                   const SimRegisterStore& store, uint32_t input,
                                   uint32_t channel) {
        if (loopedOutputs && input == 0 && channel < loopedCount) {
            return loopedOutputs->volts(store, channel);
        }
        return auxInArea != nullptr ? auxInArea->level(input, channel) : 0.0;
    };
    if (auxInArea != nullptr) {
        auxInArea->setLevelSource(auxInputVolts);
    }
    if (demodArea != nullptr && (auxInArea != nullptr || loopedOutputs)) {
        demodArea->setAuxInputSource([auxInputVolts](const SimRegisterStore& store) {
            return std::array<double, 2>{auxInputVolts(store, 0, 0), auxInputVolts(store, 0, 1)};
        });
    }
    const SimFeatureRange* dioRegisters = layout.range(kSimFeatureDios, 0);
    const SimFeatureRange* dioSamples = layout.range(kSimFeatureDios, 1);
    if (dioRegisters != nullptr && dioSamples != nullptr) {
        instrument.addArea(std::make_unique<SimDioArea>(*dioRegisters, *dioSamples));
    }
    // The status push keeps the host from giving the instrument up as silent; without a
    // STATUS block the keep-alive packets do.
    if (const SimFeatureRange* r = layout.range(kSimFeatureStatus, 0)) {
        auto status = std::make_unique<SimStatusArea>(*r);
        if (demodArea != nullptr) {
            status->setConverterSource(
                [demodArea, outputModel](const SimRegisterStore& store,
                                         std::chrono::steady_clock::time_point from,
                                         std::chrono::steady_clock::time_point to)
                    -> std::optional<SimStatusArea::ConverterReport> {
                    const SimDemodSampleArea::ConverterStatus inputs =
                        demodArea->converterStatus(store, from, to);
                    SimStatusArea::ConverterReport report;
                    for (std::size_t i = 0; i < report.extremes.size(); ++i) {
                        report.extremes[i] = static_cast<uint8_t>(inputs.extremes[i]);
                    }
                    for (uint32_t n = 0; n < 2; ++n) {
                        if (inputs.clipped[n]) {
                            report.clipFlags |= kInputClipFlag << n;
                        }
                        // An output clips, at its range, where its channels and offset reach
                        // beyond it.
                        if (outputModel && n < outputModel->outputCount() &&
                            SimOutputClips(outputModel->output(store, n),
                                           demodArea->clockSeconds(from),
                                           demodArea->clockSeconds(to))) {
                            report.clipFlags |= kOutputClipFlag << n;
                        }
                    }
                    return report;
                });
        }
        instrument.addArea(std::move(status));
    } else {
        instrument.addArea(
            std::make_unique<SimLivenessArea>(SimFeatureLayout::kLivenessAddress));
    }
    // The signals the aux outputs follow and the PIDs read and drive; the areas are the
    // instrument's and live as long as it does.
    const SimFeatureRange* pllRange = layout.range(kSimFeaturePlls, 0);
    std::optional<SimFeatureRange> pllBlocks;
    if (pllRange != nullptr) {
        pllBlocks = *pllRange;
    }
    if (auxOutArea != nullptr) {
        auxOutArea->setSignal([demodArea, pidArea, pllBlocks](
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
                        // The PLL's frequency shift from its centre (a signed frequency word).
                        const uint32_t at = pllBlocks->base +
                                            selection.signal * pllBlocks->stride +
                                            kSimPllFreqDelta;
                        // 48 bits, two's complement.
                        const uint64_t raw = store.word(at) | uint64_t{store.word(at + 4)} << 32;
                        const int64_t word = static_cast<int64_t>(raw << 16) >> 16;
                        followed.value = static_cast<double>(word) * kOscHzPerStep;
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
    if (pidArea != nullptr) {
        SimPidWiring wiring;
        if (demodArea != nullptr) {
            // What a demodulator the instrument has reads, by one of the area's readings.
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
            wiring.advance = [demodArea](SimAreaContext& ctx,
                                         std::chrono::steady_clock::time_point at,
                                         std::span<const uint32_t> demods) {
                demodArea->runTo(ctx, at, demods);
            };
        }
        if (auxOutputs != nullptr) {
            const SimAuxOutArea looped(*auxOutputs);
            wiring.auxOutputManual = [looped](const SimRegisterStore& store, uint32_t output) {
                return looped.manual(store, output);
            };
        }
        wiring.auxInput = [auxInputVolts](const SimRegisterStore& store, uint32_t channel) {
            return auxInputVolts(store, channel / 2, channel % 2);
        };
        wiring.signalOutputs = outputModel;
        if (mixer != nullptr) {
            wiring.mixer = *mixer;
        }
        if (dioRegisters != nullptr) {
            wiring.dios = *dioRegisters;
        }
        pidArea->setWiring(std::move(wiring));
    }
}

std::shared_ptr<SimInstrument> SimMakeInstrument(const SimInstrumentOptions& options) {
    auto instrument = std::make_shared<SimInstrument>(options);
    SimInstallStandardAreas(*instrument, SimFeatureLayout::make(options));
    return instrument;
}

}  // namespace trlab
