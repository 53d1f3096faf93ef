/*
 * Decodes a modulator's mode from the register store on every call, skipping the block's first
 * word; an index past the range gives a default mode.
 */
#include "sim/areas/sim_modulator_registers.h"

#include "sim/layout/sim_register_store.h"

namespace trlab {

SimModulatorMode SimModulatorRegisters::mode(const SimRegisterStore& store,
                                             std::uint32_t modulator) const {
    if (modulator >= range_.count) {
        return {};
    }
    const std::uint32_t block = range_.base + modulator * range_.stride + kBlockOffset;
    return SimDecodeModulatorBlock(store.word(block + 4), store.word(block + 8),
                                   store.word(block + 12));
}

}  // namespace trlab
