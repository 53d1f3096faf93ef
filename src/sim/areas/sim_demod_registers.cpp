/*
 * Decodes demodulator register words into physical settings and writes the power-on words into the
 * register store. The decoders are pure functions, while powerOn() overwrites what the host had
 * set in those registers.
 */
#include "sim/areas/sim_demod_registers.h"

#include <algorithm>
#include <cmath>

#include "sim/layout/sim_register_store.h"
#include "sim/models/sim_oscillator_track.h"

namespace trlab {

double SimFilterTimeConstant(uint32_t word) {
    const double mantissa = static_cast<double>(word & 0x1FFFF);
    double alpha = (word & 0x20000) != 0 ? mantissa * 0x1p-18 : mantissa * 0x1p-30;
    // A mantissa of 0 would make the logarithm 0 and the division below infinite. Word 0x2000E
    // gives 14 / 2^18, about 5.34e-5, and so about 10.16 ms.
    alpha = std::clamp(alpha, 0x1p-30, 0.5);
    return -5.428571428571428e-7 / std::log1p(-alpha);
}

unsigned SimFilterOrder(uint32_t word) {
    // Word 3 is order 4; words above 7 all give 8.
    return std::min<uint32_t>(word, 7) + 1;
}

unsigned SimHarmonic(uint32_t word) {
    // The shift drops fractions: 300 gives harmonic 2.
    return word <= 128 ? 1 : (word & 0x1FFFF) >> 7;
}

uint16_t SimSampleHarmonicField(uint32_t word) {
    return static_cast<uint16_t>(std::min<uint32_t>(word & 0x1FFFF, 0xFFFF));
}

uint64_t SimSampleFrequencyWord(double hz, uint32_t word) {
    return SimOscillatorWord(std::fabs(hz) / SimHarmonic(word));
}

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
        // Demodulators beyond the last oscillator share it: with two oscillators the selections
        // are 0, 1, 1, 1 and so on. The count check keeps 0 - 1 from wrapping.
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
