// The register encodings of a PID controller: the fields of its control word, the channel
// bounds each input and output type offers on a device, the float words of gains and limits,
// the rate word, the set-point selection and the tip-protection control word.
//
// Client values arrive as int64 (already saturated from doubles) or doubles; every function
// clamps before it narrows, so no value is converted where the conversion is undefined.
//
// Ownership: n/a. Thread-safety: pure functions (they only read the device state's counts).
#pragma once

#include <cstdint>

namespace trlab {

struct DeviceState;

inline constexpr std::uint32_t kPidMaxInputType = 10;
inline constexpr std::uint32_t kPidMaxOutputType = 4;
inline constexpr std::uint32_t kPidEnableBit = 0x80000000u;

// Fields of the control word as the server reports them (types capped, channels raw).
inline std::uint32_t pidInputType(std::uint32_t word) {
    return (word & 0xFu) > kPidMaxInputType ? kPidMaxInputType : word & 0xFu;
}
inline std::uint32_t pidInputChannel(std::uint32_t word) { return (word >> 4) & 0xFu; }
inline std::uint32_t pidOutputType(std::uint32_t word) {
    return ((word >> 8) & 0xFu) > kPidMaxOutputType ? kPidMaxOutputType : (word >> 8) & 0xFu;
}
inline std::uint32_t pidOutputChannel(std::uint32_t word) { return (word >> 12) & 0xFu; }
inline std::uint32_t pidEnabled(std::uint32_t word) { return word >> 31; }

// The word with one 4-bit field (at `shift`) replaced by the low bits of `value`.
inline std::uint32_t pidWithField(std::uint32_t word, unsigned shift, std::uint32_t value) {
    return (word & ~(0xFu << shift)) | ((value & 0xFu) << shift);
}

// Lowest and highest channel a type offers; high may fall below low where the device has
// none of the source or target.
struct PidChannelBounds {
    std::int64_t low = 0;
    std::int64_t high = 0;
};

// Bounds of input type `type` (capped at 10) and output type `type` (capped at 4) from the
// instance counts the other groups left in the device state.
PidChannelBounds pidInputChannelBounds(const DeviceState& state, std::uint32_t type);
PidChannelBounds pidOutputChannelBounds(const DeviceState& state, std::uint32_t type);

// `channel` clamped into the bounds; where high lies below low, low: a type without
// instances gets channel low, never a negative bound's low bits.
std::uint32_t pidClampChannel(std::int64_t channel, PidChannelBounds bounds);

// IEEE narrowing to float32 (round to nearest; beyond the float range the infinity of the
// sign; NaN stays NaN), written without the undefined out-of-range conversion.
float pidNarrowToFloat(double value);
std::uint32_t pidFloatWord(double value);
double pidFloatOfWord(std::uint32_t word);

// Samples per second of a rate word (device clock periods per 10000 updates); 0.0 for 0.
double pidRateOfWord(std::uint32_t word);

// The set-point selection of a SETPOINTSELECT word (a word above 3 reads as 3), and the word of
// a client's selection clamped to 0 .. 3.
inline std::uint32_t pidSetPointSelection(std::uint32_t word) {
    return word < 3 ? word : 3;
}
inline std::uint32_t pidSetPointSelectionWord(std::int64_t selection) {
    return static_cast<std::uint32_t>(selection < 0 ? 0 : selection > 3 ? 3 : selection);
}

// The tip-protection control word's PLL index (bits 27-30) and its bits for a client's index
// clamped to 0 .. PLL count - 1 (no upper bound without PLLs), then to four bits.
inline std::int64_t pidTipProtectPll(std::uint32_t word) { return (word >> 27) & 0xFu; }
std::uint32_t pidTipProtectPllBits(const DeviceState& state, std::int64_t index);

}  // namespace trlab
