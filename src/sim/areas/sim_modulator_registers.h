// The modulators' register blocks of a simulated instrument, as the signal outputs and the
// demodulators read them: per modulator n at the MODS range's base + n x stride, the 16-byte
// mode block at +4 (FM coefficient word, sideband 0 code, sideband 1 code, mode word). A
// block that was never written reads as zeros: off. Demodulator and mixer channel 3n + k
// belong to modulator n.
//
// Ownership: a value type; copies read the same store they are given.
// Lifetime: holds no references.
// Thread-safety: reads the store under the instrument's lock like every area.
#pragma once

#include <cstdint>

#include "sim/models/sim_modulation_model.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

class SimRegisterStore;

class SimModulatorRegisters {
  public:
    static constexpr std::uint32_t kComponents = 3;
    static constexpr std::uint32_t kBlockOffset = 4;

    explicit SimModulatorRegisters(const SimFeatureRange& modulators) : range_(modulators) {}

    std::uint32_t count() const { return range_.count; }
    SimModulatorMode mode(const SimRegisterStore& store, std::uint32_t modulator) const;

    // The frequency at which demodulator or mixer channel `index` runs, where own(i) is the
    // frequency index i would run at by itself.
    template <class OwnFrequency>
    double frequency(const SimRegisterStore& store, std::uint32_t index, OwnFrequency own) const {
        const std::uint32_t modulator = index / kComponents;
        const std::uint32_t component = index % kComponents;
        if (modulator >= range_.count || component == 0) {
            return own(index);
        }
        return SimModulatedFrequency(mode(store, modulator), component,
                                     own(modulator * kComponents), own(index));
    }

  private:
    SimFeatureRange range_;
};

}  // namespace trlab
