// Builds a simulated instrument with the areas its feature list announces: the list itself,
// SYSTEM with HWINFO, the FEATURES block, the command channel, the real-time CPU and the
// keep-alive packets, the demodulator and oscillator setting registers. Node-group areas are
// added here as they come.
//
// Thread-safety: call before the instrument is shared.
#pragma once

#include <memory>

#include "sim/sim_feature_layout.h"
#include "sim/sim_instrument.h"

namespace trlab {

// Adds the areas of `layout` to `instrument`.
void SimInstallStandardAreas(SimInstrument& instrument, const SimFeatureLayout& layout);

// An instrument with the standard areas of the feature profile its options name.
std::shared_ptr<SimInstrument> SimMakeInstrument(const SimInstrumentOptions& options);

}  // namespace trlab
