#include "sim/sim_standard_areas.h"

#include "sim/sim_command_channel_area.h"
#include "sim/sim_cpu_area.h"
#include "sim/sim_demod_registers.h"
#include "sim/sim_feature_list_area.h"
#include "sim/sim_features_block_area.h"
#include "sim/sim_liveness_area.h"
#include "sim/sim_system_area.h"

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
    const SimFeatureRange* command = layout.range(kSimFeatureCommand, 0);
    const SimFeatureRange* data = layout.range(kSimFeatureCommand, 1);
    if (command != nullptr && data != nullptr) {
        instrument.addArea(std::make_unique<SimCommandChannelArea>(*command, *data, o));
    }
    const SimFeatureRange* control = layout.range(kSimFeatureCpus, 0);
    const SimFeatureRange* program = layout.range(kSimFeatureCpus, 1);
    const SimFeatureRange* kernel = layout.range(kSimFeatureCpus, 2);
    if (control != nullptr && program != nullptr && kernel != nullptr) {
        instrument.addArea(std::make_unique<SimCpuArea>(*control, *program, *kernel));
    }
    instrument.addArea(std::make_unique<SimDemodRegisters>(layout.range(kSimFeatureDemods, 0),
                                                           layout.range(kSimFeatureOscs, 0)));
    instrument.addArea(std::make_unique<SimLivenessArea>(SimFeatureLayout::kLivenessAddress));
}

std::shared_ptr<SimInstrument> SimMakeInstrument(const SimInstrumentOptions& options) {
    auto instrument = std::make_shared<SimInstrument>(options);
    SimInstallStandardAreas(*instrument, SimFeatureLayout::make(options));
    return instrument;
}

}  // namespace trlab
