// The register encodings of a PLL's settings: the P, I and D gains of its controller (18-bit
// mantissas with scale flags), its centre frequency, range and deviation words, its phase
// error and setpoint, the edge threshold and the averaging exponent. Client doubles are
// saturated into each register's range before any integer conversion: a NaN lands on the
// lower bound, infinities on the nearer bound. The PLL's time constant uses the demodulator's
// filter encoding (nodegroups/demodulators/demod_encodings.h).
//
// The gain conversions log their steps at severity debug; the texts are composed only when a
// record at debug would be written or watched.
//
// Ownership: n/a. Thread-safety: pure functions (the logs go through the thread-safe logger).
#pragma once

#include <cstdint>

#include "foundations/device_clock.h"

namespace trlab {

// The PLL's update rate and its filter steps per second: one step per 114 clock ticks.
inline constexpr double kPllRate = kDeviceClockHz / 114.0;
static_assert(kPllRate == 1842105.2631578948);
// A register word's bit 18 and 19: the gains' scale flags.
inline constexpr std::uint32_t kPllGainFlag18 = 0x40000;
inline constexpr std::uint32_t kPllGainFlag19 = 0x80000;

// Bits 0-17 of a word as a two's-complement number.
std::int32_t pllMantissa(std::uint32_t word);

// P in Hz/deg: the 18-bit mantissa, with bit 18 set meaning mantissa x 256.
unsigned int ToPGain(double p);
double pllPOfWord(std::uint32_t word);

// I in Hz^2/deg: bit 18 means mantissa x 2^-16 (small gains), else bit 19 mantissa x 64.
unsigned int ToIGain(double i);
double FromIGain(std::uint32_t word);

// D in 1/deg: truncated; bit 18 means mantissa x 2^-8.
std::uint32_t pllDWord(double d);
double pllDOfWord(std::uint32_t word);

// Centre frequency: the nearest oscillator word to hz clamped to [0, 1e8] (ties keep the
// lower word); decoded with FromOscFreqWord.
std::uint64_t pllFreqCenterWord(double hz);
// Range: hz clamped to [0, 1e8], truncated to steps of 2 x 210e6 / 2^48 Hz.
std::uint64_t pllFreqRangeWord(double hz);
double pllFreqRangeOfWord(std::uint64_t word);
// Deviation from the centre: a signed 48-bit frequency word.
double pllFreqDeltaOfWord(std::uint64_t word);

// Phase error in degrees of bits 0-17 (45 / 2^14 degrees per step, +-360 in all).
double pllErrorOfWord(std::uint32_t word);

// Setpoint: degrees clamped to [-180, 180], +-65535 for +-180, truncated toward zero.
std::int32_t pllSetpointWord(double degrees);
double pllSetpointOfWord(std::uint32_t word);

// Edge threshold: -4096 .. 4095 in 13 bits.
std::int64_t pllClampThreshold(std::int64_t value);
std::uint32_t pllThresholdWord(std::int64_t clamped);
std::int64_t pllThresholdOfWord(std::uint32_t word);

// Averaging: the exponent of the largest power of two not above n (0 for n < 2, at most 7);
// the count of an exponent word is 2^min(word, 7).
std::uint32_t pllAuxAvgExponent(std::int64_t n);
std::int64_t pllAuxAvgOfWord(std::uint32_t word);

}  // namespace trlab
