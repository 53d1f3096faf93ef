#include "sim/sim_standard_areas.h"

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
#include "sim/models/sim_output_model.h"

namespace trlab {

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
    if (auxOutputs != nullptr) {
        instrument.addArea(std::make_unique<SimAuxOutArea>(*auxOutputs));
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
    const SimFeatureRange* pidCommon = layout.range(kSimFeaturePids, 0);
    const SimFeatureRange* pidBlocks = layout.range(kSimFeaturePids, 1);
    if (pidCommon != nullptr && pidBlocks != nullptr) {
        instrument.addArea(std::make_unique<SimPidArea>(*pidCommon, *pidBlocks, auxOutputs,
                                                        layout.range(kSimFeatureOscs, 0)));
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
        }
        if (o.auxLoop && auxOutputs != nullptr) {
            const SimAuxOutArea outputs(*auxOutputs);
            const uint32_t count = auxOutputs->count;
            samples->setAuxInputSource([outputs, count](const SimRegisterStore& store) {
                return std::array<double, 2>{count > 0 ? outputs.volts(store, 0) : 0.0,
                                             count > 1 ? outputs.volts(store, 1) : 0.0};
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
                const std::vector<SimTestSignal> looped =
                    SimOutputSinusoids(outputModel->output(store, 0));
                seen.insert(seen.end(), looped.begin(), looped.end());
            }
            return seen;
        });
        samples->setSignal(o.testSignal);
        if (modulators) {
            samples->setModulators(*modulators);
        }
        demodArea = samples.get();
        samples->setDeviceUnderTest(o.deviceUnderTest);
        if (outputModel) {
            // An impedance channel drives the device under test from signal output 0.
            samples->setDrive([outputModel](const SimRegisterStore& store) {
                return SimOutputSinusoids(outputModel->output(store, 0));
            });
        }
        if (accessories) {
            // The device under test's current reaches its input through channel 0 of the
            // transimpedance amplifier on port 0 when one is attached there.
            samples->setTransimpedanceGain([accessories] {
                return accessories->transimpedanceGain(0, 0).value_or(kSimDutTransimpedanceGain);
            });
        }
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
        const SimTestSignal fallback = o.testSignal;
        auto channel = [=](const SimRegisterStore& store, uint32_t c, double t) {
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
                    {demodArea != nullptr ? demodArea->signal() : fallback}, t);
            }
            if (loops(c)) {
                volts += SimOutputVolts(outputModel->output(store, 0), t);
            }
            const double range = inputs ? inputs->rangeAt(store, c) : 1.0;
            return simClipToRange(volts, range) / range;
        };
        instrument.addArea(
            std::make_unique<SimScopeArea>(*scopeSettings, *scopeWindows, std::move(channel)));
    }
    const SimFeatureRecord* plls = layout.find(kSimFeaturePlls);
    instrument.addArea(std::make_unique<SimPllRegisters>(layout.range(kSimFeaturePlls, 0),
                                                         plls != nullptr ? plls->version : 0));
    const SimFeatureRange* auxRegisters = layout.range(kSimFeatureAuxIns, 0);
    const SimFeatureRange* auxSamples = layout.range(kSimFeatureAuxIns, 1);
    if (auxRegisters != nullptr && auxSamples != nullptr) {
        instrument.addArea(std::make_unique<SimAuxInArea>(*auxRegisters, *auxSamples));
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
            status->setConverterExtremes(
                [demodArea](const SimRegisterStore& store)
                    -> std::optional<std::array<uint8_t, 4>> {
                    const auto extremes = demodArea->converterExtremes(store);
                    if (!extremes) {
                        return std::nullopt;
                    }
                    std::array<uint8_t, 4> bytes{};
                    for (std::size_t i = 0; i < bytes.size(); ++i) {
                        bytes[i] = static_cast<uint8_t>((*extremes)[i]);
                    }
                    return bytes;
                });
        }
        instrument.addArea(std::move(status));
    } else {
        instrument.addArea(
            std::make_unique<SimLivenessArea>(SimFeatureLayout::kLivenessAddress));
    }
}

std::shared_ptr<SimInstrument> SimMakeInstrument(const SimInstrumentOptions& options) {
    auto instrument = std::make_shared<SimInstrument>(options);
    SimInstallStandardAreas(*instrument, SimFeatureLayout::make(options));
    return instrument;
}

}  // namespace trlab
