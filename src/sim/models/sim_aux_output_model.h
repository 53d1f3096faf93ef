// The physics of a simulated instrument's auxiliary outputs: each gives out a signal of the
// instrument times its scale plus its offset, limited to +-10 V. The select word picks the
// signal: bit 31 set with field 0 is manual (the offset alone, or what a PID writes), bit 31
// with field p >= 1 the output of PID p - 1, otherwise field 0..3 X, Y, R or theta of the
// demodulator in bits 4-7 and field 4 + k the frequency shift of PLL k. The raw scale word
// counts in the instrument's own units, which this model turns into output volts per signal
// unit: raw / 128 for manual and PIDs, for X, Y and R raw / 128 x 10 / (range x 128/57)
// (R further x 1.164435345505209, the instrument's magnitude scaling), raw / 128 / 36 V per
// degree for theta and raw x 2^9 / 6.8817e11 V per Hz for a PLL.
//
// Ownership: value types. Lifetime: no references are kept.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>

namespace trlab {

struct SimAuxOutSelection {
    enum class Kind { kManual, kDemodulator, kPll, kPid };
    Kind kind = Kind::kManual;
    uint32_t signal = 0;  // demodulator: 0 X, 1 Y, 2 R, 3 theta; PLL k; PID p
    uint32_t demod = 0;   // the demodulator bits 4-7 name
};
SimAuxOutSelection SimDecodeAuxOutSelect(uint32_t word);

// Volts per signal unit of `raw` for `selection`; `inputRange` is the range (V) of the input
// the selected demodulator looks at (1 for inputs without one: aux inputs, DIO).
double SimAuxOutScale(int32_t raw, const SimAuxOutSelection& selection, double inputRange);

// What the output gives out: signal x scale + offset, limited to +-10 V (0 + offset for a
// signal that is not a number).
double SimAuxOutVolts(double signal, double scale, double offsetVolts);

}  // namespace trlab
