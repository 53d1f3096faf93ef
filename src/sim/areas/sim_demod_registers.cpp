#include "sim/areas/sim_demod_registers.h"

#include <algorithm>

#include "sim/sim_register_store.h"

namespace trlab {

SimDemodRegisters::SimDemodRegisters(const SimFeatureRange* demods, const SimFeatureRange* oscs)
    : hasDemods_(demods != nullptr), hasOscs_(oscs != nullptr) {
    if (demods != nullptr) {
        demods_ = *demods;
    }
    if (oscs != nullptr) {
        oscs_ = *oscs;
    }
}

void SimDemodRegisters::powerOn(SimAreaContext& ctx) const {
    SimRegisterStore& store = ctx.store();
    if (hasDemods_) {
        const uint32_t lastOsc = hasOscs_ && oscs_.count > 0 ? oscs_.count - 1 : 0;
        for (uint32_t n = 0; n < kSimDemodBlocks; ++n) {
            const uint32_t block = demods_.base + n * demods_.stride;
            store.setWord(block + 0, 0);
            store.setWord(block + 4, kSimDemodOrderWord);
            store.setWord(block + 8, kSimDemodFilterWord);
            store.setWord(block + 12, kSimDemodRateWord);
            store.setWord(block + 16, std::min(n, lastOsc));
            store.setWord(block + 20, kSimDemodHarmonicWord);
            store.setWord(block + 24, 0);
            store.setWord(block + 28, 0);
        }
    }
    if (hasOscs_) {
        for (uint32_t n = 0; n < oscs_.count; ++n) {
            const uint32_t at = oscs_.base + n * oscs_.stride;
            store.setWord(at, static_cast<uint32_t>(kSimOscFreqWord));
            store.setWord(at + 4, static_cast<uint32_t>(kSimOscFreqWord >> 32));
        }
    }
}

}  // namespace trlab
