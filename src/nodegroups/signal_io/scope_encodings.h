// The register words of a scope's settings and the client values they stand for, and the
// 24-byte wave header that every wave record of a scope carries.
//
// Ownership and lifetime: pure functions and a plain layout. Thread-safety: none needed.
#pragma once

#include <cstdint>

namespace trlab {

// The trigger-channel word of a scope that is off, and of one that runs without trigger.
inline constexpr std::uint32_t kScopeOff = 0x80000000u;
inline constexpr std::uint32_t kScopeContinuous = 0x40000000u;

// The wave header: dt (double), scope channel, trigger channel, bandwidth limit (i32 each)
// and the sample count (u32), little-endian.
inline constexpr std::uint32_t kScopeWaveHeaderSize = 24;
inline constexpr std::uint32_t kScopeHeaderDt = 0;
inline constexpr std::uint32_t kScopeHeaderChannel = 8;
inline constexpr std::uint32_t kScopeHeaderTrigChannel = 12;
inline constexpr std::uint32_t kScopeHeaderBWLimit = 16;
inline constexpr std::uint32_t kScopeHeaderCount = 20;

// Input channel 0..3 and decimation exponent 0..15: clamped both ways.
std::uint32_t scopeChannelWord(std::int64_t value);
std::uint32_t scopeTimeWord(std::int64_t value);
// Seconds between samples for a decimation word: 2^e / 210 MHz, e = min(word, 15).
double scopeSampleInterval(std::uint32_t word);
// -2 continuous, any other negative off, 0..13 as they are, above 13 13.
std::uint32_t scopeTrigChannelWord(std::int64_t value);
std::int64_t scopeTrigChannelValue(std::uint32_t word);
// Signed level clamped to -32768..32767.
std::uint32_t scopeTrigLevelWord(std::int64_t value);
std::int64_t scopeTrigLevelValue(std::uint32_t word);
// Hold-off in ms from seconds: limited to 0..65535 (NaN 0), truncated.
std::uint32_t scopeHoldoffWord(double seconds);
double scopeHoldoffValue(std::uint32_t word);

}  // namespace trlab
