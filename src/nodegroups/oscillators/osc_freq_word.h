// Oscillator frequency words: 64-bit phase increments in steps of 210e6 / 2^48 Hz of which
// bits 0-46 count, and the clock constants derived from the same step. An oscillator that
// feeds a demodulator with its sinc filter on runs only at 210e6 / 456 / n Hz.
//
// Ownership: n/a. Thread-safety: pure functions of their arguments (ToOscFreqWord reads the
//   demodulators' oscillator selection and sinc flags of the device state it is given, on the
//   device's loop thread).
#pragma once

#include <cstdint>

#include "foundations/device_clock.h"

namespace trlab {

struct DeviceState;

// A word is hz x 2^48 / kDeviceClockHz.
inline constexpr double kOscFreqWordScale = 0x1p48;
inline constexpr double oscFreqStep = kDeviceClockHz / kOscFreqWordScale;  // Hz per word
inline constexpr double sincBaseFrequency = kDeviceClockHz / 456.0;        // Hz
static_assert(oscFreqStep == 7.460698725481052e-07 && sincBaseFrequency == 460526.3157894737);
inline constexpr double kOscFreqLimit = 100000000.0;
inline constexpr double pllDGainScale = 6781527309.473684;
inline constexpr double pllIGainScale = 1.0232189842160324;
inline constexpr double pllPGainScale = 920.3501348571428;

// The frequency in Hz of a word (bits 47-63 ignored); never negative.
double FromOscFreqWord(std::uint64_t word);

// hz clamped to [0, kOscFreqLimit]; NaN gives 0.
double clampOscFrequency(double hz);

// The nearest word to hz clamped to [0, 1e8] (NaN gives 0); of two words equally near, the
// lower.
std::uint64_t nearestOscFreqWord(double hz);

// The nearest word to hz (clamped to [0, 1e8], NaN gives 0) for oscillator `osc`: snapped to
// sincBaseFrequency / n first while a demodulator with its sinc filter on selects it.
std::uint64_t ToOscFreqWord(const DeviceState& state, std::uint32_t osc, double hz);

}  // namespace trlab
