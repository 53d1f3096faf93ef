// The demodulators' and oscillators' setting registers at power-on. They live in the plain
// register store (writes are kept and read back, other areas such as the sample generator read
// them there); this area only covers no address and fills the store when the instrument powers
// on and whenever its image starts afresh.
//
// Demodulator block (32-bit words at the offsets of the DEMODS record's first range):
// 0 ADCSELECT, 4 ORDER - 1, 8 filter register, 12 RATE word (trigger byte << 24 | divider,
// divider 0xFFFFFF = no stream), 16 OSCSELECT, 20 HARMONIC x 128, 24 phase, 28 SINC.
// Blocks are filled for 8 demodulators even when fewer are announced: demodulators 6 and 7
// exist behind the announced ones for the PLLs. Oscillator n: a 64-bit frequency word at
// base + n x stride.
//
// Ownership: owned by its instrument. Thread-safety: under the instrument's lock.
#pragma once

#include "sim/areas/sim_area.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

// Power-on words.
inline constexpr uint32_t kSimDemodOrderWord = 3;              // 4th order
inline constexpr uint32_t kSimDemodFilterWord = 0x2000E;       // about 10.164 ms
inline constexpr uint32_t kSimDemodRateWord = 0x00FFFFFF;      // no stream, no trigger
inline constexpr uint32_t kSimDemodHarmonicWord = 128;         // the fundamental
inline constexpr uint64_t kSimOscFreqWord = 1340357031956ull;  // 1 MHz
inline constexpr uint32_t kSimDemodBlocks = 8;

// Register decodings shared by the areas that read demodulator blocks.
// The filter register's time constant in seconds: bits 0-16 mantissa, bit 17 the coarse range.
double SimFilterTimeConstant(uint32_t word);
// The filter order of an ORDER word (order - 1, 8 at most).
unsigned SimFilterOrder(uint32_t word);
// The harmonic of a HARMONIC word (harmonic x 128; 128 and below are the fundamental).
unsigned SimHarmonic(uint32_t word);
// The harmonic word a sample packet carries for a HARMONIC word: its 16-bit field holds the
// register's 17 bits up to 0xFFFF (harmonic 511) and stays full at 0xFFFF beyond.
uint16_t SimSampleHarmonicField(uint32_t word);
// The 47-bit frequency word a sample packet carries for a demodulator that runs at `hz` with
// the HARMONIC word `word`: the host multiplies it by the harmonic (from the packet, or its
// own HARMONIC where the packet's field is full) and reads `hz` back, also for a sideband of a
// modulator, which runs at its carrier's frequency plus or minus its own. The word has no sign:
// a frequency below 0 comes back as its size.
uint64_t SimSampleFrequencyWord(double hz, uint32_t word);

class SimDemodRegisters : public SimArea {
  public:
    // Either range may be null when the layout lacks its record.
    SimDemodRegisters(const SimFeatureRange* demods, const SimFeatureRange* oscs);

    std::string name() const override { return "demodregisters"; }
    bool covers(uint32_t) const override { return false; }
    void write(SimAreaContext&, uint32_t, std::span<const uint8_t>) override {}
    void read(SimAreaContext&, uint32_t, std::span<uint8_t>) override {}
    void attached(SimAreaContext& ctx) override { powerOn(ctx); }
    void imageStarted(SimAreaContext& ctx) override { powerOn(ctx); }

  private:
    void powerOn(SimAreaContext& ctx) const;

    bool hasDemods_ = false;
    bool hasOscs_ = false;
    SimFeatureRange demods_;
    SimFeatureRange oscs_;
};

}  // namespace trlab
