// Builds a simulated instrument with the areas its feature list announces: the list itself,
// SYSTEM with HWINFO, the FEATURES block, the command channel, the real-time CPU, the
// demodulator and oscillator setting registers, the demodulators' sample streams, the
// aux-input and DIO blocks with their sample streams, the accessory ports with the amplifiers
// plugged into them, and the STATUS block with its 10 Hz push
// (the keep-alive packets when there is no STATUS block). Node-group areas are added here as
// they come.
//
// Thread-safety: call before the instrument is shared.
#pragma once

#include <memory>

#include "sim/layout/sim_feature_layout.h"
#include "sim/sim_instrument.h"

namespace trlab {

// Adds the areas of `layout` to `instrument`.
void SimInstallStandardAreas(SimInstrument& instrument, const SimFeatureLayout& layout);

// An instrument with the standard areas of the feature profile its options name.
std::shared_ptr<SimInstrument> SimMakeInstrument(const SimInstrumentOptions& options);

}  // namespace trlab
