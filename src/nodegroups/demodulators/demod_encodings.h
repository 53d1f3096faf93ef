// The register encodings of a demodulator's settings: filter register <-> time constant,
// rate divider <-> samples per second, phase word <-> degrees, harmonic word <-> harmonic and
// order word <-> filter order.
// Client values are saturated into the register's range before any integer conversion, so no
// double (NaN, infinite, huge) reaches a conversion undefined for it.
//
// Ownership: n/a. Thread-safety: pure functions.
#pragma once

#include <cstdint>

namespace trlab {

// Divider field of the RATE word that stops the continuous stream.
inline constexpr std::uint32_t kDemodNoStream = 0xFFFFFF;
// Largest power-of-two divider the rate search picks.
inline constexpr std::uint32_t kDemodSlowestDivider = 0x800000;
inline constexpr std::uint32_t kDemodFilterCoarseBit = 0x20000;

// Time constant in seconds of one filter stage for a filter register (bit 0x20000: coarse
// range, mantissa in bits 0-16).
double demodRegisterToTc(std::uint32_t reg);
// The register whose time constant is nearest to tc, clamped to the register range (NaN gives
// the shortest); on a tie the longer time constant. Never 0, never 0x20001.
std::uint32_t demodTcToRegister(double tc);

// Samples per second of a RATE divider: 0.0 for the no-stream divider, 16777214.0 for 0.
double demodRateOfDivider(std::uint32_t divider);
// The power-of-two divider (2^0 .. 2^23) whose rate is nearest to `rate` (ties to the faster
// one), or the no-stream divider when rate is not above 0.
std::uint32_t demodRateDivider(double rate);

// Degrees of a phase word, in (-180, 180] for words up to 0xFFFFFF.
double demodPhaseOfWord(std::uint32_t word);
// The phase word of `degrees` wrapped into [0, 360), truncated to whole steps of 360/16777215.
// NaN gives the word of -180 degrees, infinities the word of +-180.
std::uint32_t demodPhaseWord(double degrees);

// The harmonic of a HARMONIC word (1 up to 128, else word >> 7).
std::int64_t demodHarmonicOfWord(std::uint32_t word);
// harmonic x 128 for harmonic in [1, 1023]; below 1 gives 128, 1024 and above 0x1FFFF.
std::uint32_t demodHarmonicWord(std::int64_t harmonic);

// The filter order of an ORDER word, which holds order - 1 (word + 1 in 32 bits).
std::int64_t demodOrderOfWord(std::uint32_t word);
// The ORDER word of `order` clamped to [1, 8].
std::uint32_t demodOrderWord(std::int64_t order);

// A sample packet's harmonic field: 16 bits of the HARMONIC register, so harmonics up to 511
// exactly; a register word beyond them (harmonic 512 and above) leaves it full, at 0xFFFF.
inline constexpr std::uint16_t kDemodSampleHarmonicFull = 0xFFFF;
// The harmonic a sample was taken at, from its packet's `field` and `held`, the HARMONIC
// register word as the server holds it: the field's harmonic, but a full field stands for the
// held word's harmonic when that word lies beyond the field. (A full field while the held word
// fits is a sample from before a change of HARMONIC: it reads 511.)
std::int64_t demodSampleHarmonic(std::uint16_t field, std::uint32_t held);

}  // namespace trlab
