// The register words of a signal output and its mixer channels and the client values they
// stand for: the range code (0.01, 0.1, 1 or 10 V), the offset (signed 16-bit fraction of the
// range, sign-extended), a channel's amplitude (signed, full scale 131071) and the channel
// control word (bits 0-1 enable state, bit 2 square waveform).
//
// Ownership and lifetime: pure functions. Thread-safety: none needed.
#pragma once

#include <cstdint>

namespace trlab {

inline constexpr std::uint32_t kSigOutRange10V = 3;
inline constexpr std::int32_t kSigOutAmplitudeFullScale = 131071;

// The code for a range in V: above 1 gives 10 V, above 0.1 gives 1 V, above 0.01 gives 0.1 V,
// anything else (NaN included) 0.01 V.
std::uint32_t sigOutRangeCode(double volts);
// Codes 0, 1 and 2 are 0.01, 0.1 and 1 V; any other code is 10 V.
double sigOutRangeVolts(std::uint32_t code);
// Fractions of the range: 1 and above give 32767, -1 and below (and NaN) -32767.
std::uint32_t sigOutOffsetWord(double fraction);
double sigOutOffsetValue(std::uint32_t word);
// The fraction limited to -1 .. 1 (NaN as -1), times 131071, truncated.
std::uint32_t sigOutAmplitudeWord(double fraction);
double sigOutAmplitudeValue(std::uint32_t word);
// The channel control word of an enable state (0..3) and a waveform (0 sine, 1 square).
inline std::uint32_t sigOutChannelWord(std::uint32_t enable, std::uint32_t waveform) {
    return ((waveform & 1u) << 2) | (enable & 3u);
}

}  // namespace trlab
