/*
 * Puts each signal input's power-on settings into the register store and later turns the stored
 * words back into a range and a coupling. No setting is cached, so a register write shows in the
 * next query.
 */
#include "sim/areas/sim_sigin_registers.h"

#include "sim/areas/sim_sigin_tables.h"
#include "sim/layout/sim_register_store.h"

namespace trlab {

SimSigInRegisters::SimSigInRegisters(const SimFeatureRange& inputs, uint8_t hardwareRevision)
    : inputs_(inputs), revision_(hardwareRevision) {}

void SimSigInRegisters::powerOn(SimAreaContext& ctx) const {
    SimRegisterStore& store = ctx.store();
    for (uint32_t n = 0; n < inputs_.count; ++n) {
        const uint32_t block = inputs_.base + n * inputs_.stride;
        // The word's form depends on the revision; rangeAt decodes it with the same one.
        store.setWord(block + 0, simSigInPowerOnWord(revision_, n));
        store.setWord(block + 4, 0);
        store.setWord(block + 8, 0);
        store.setWord(block + 12, 1);
    }
}

double SimSigInRegisters::rangeAt(const SimRegisterStore& store, uint32_t input) const {
    return simSigInRangeVolts(revision_, input, store.word(inputs_.base + input * inputs_.stride));
}

bool SimSigInRegisters::acCoupled(const SimRegisterStore& store, uint32_t input) const {
    // An input beyond the count reads as DC-coupled.
    return input < inputs_.count && store.word(inputs_.base + input * inputs_.stride + 4) != 0;
}

}  // namespace trlab
