// The transimpedance amplifier's settings as client values and as the 32-bit words its
// accessory registers hold: current gain 100 to 1e8 in decades (word = decade index), voltage
// gain 1 or 10, and the bias output (+-10 V) and channel offsets (+-10 mV) as 16-bit DAC codes
// that run from the top of the range (code 0) down to the bottom (code 65535).
//
// Ownership: plain values. Lifetime: none kept. Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>

namespace trlab {

inline constexpr std::array<std::uint32_t, 7> kTAmpCurrentGainTable = {
    100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The double nearest to 1/65535; the conversions multiply by it rather than divide.
inline constexpr double kTAmpCodeStep = 1.5259021896696422e-05;

// The nearest gain's index (midpoints between neighbours go up); anything below 550 gives 0.
std::uint32_t TAmpCurrentGainWord(std::int64_t gain);
// The gain of a word; 0 for a word beyond the table.
std::int64_t TAmpCurrentGain(std::uint32_t word);
// Word 1 is gain 1, word 0 gain 10; gains below 5 pick 1.
std::uint32_t TAmpVoltageGainWord(std::int64_t gain);
std::int64_t TAmpVoltageGain(std::uint32_t word);
// Bias output: volts clamped to [-10, 10] (NaN as -10) to code, and back.
std::uint32_t TAmpBiasOutWord(double volts);
double TAmpBiasOutVolts(std::uint32_t word);
// Channel offset: volts clamped to [-0.01, 0.01] (NaN as -0.01) to code, and back.
std::uint32_t TAmpOffsetWord(double volts);
double TAmpOffsetVolts(std::uint32_t word);

}  // namespace trlab
