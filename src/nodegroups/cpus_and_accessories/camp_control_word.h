// The current amplifier's settings in client units and in the amplifier's 16-bit control
// word: the shunt resistor snapped to the nearest of seven values, the gain factor 1 or 10, the
// coupling and the input mode. The control register carries the word four times over, so a
// single 64-bit write sets it whatever 16-bit lane the amplifier latches.
//
// Ownership: plain values. Lifetime: none kept. Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>

namespace trlab {

// Shunt resistors in ohms by shunt index; index 0 is the open (high-ohmic) input.
inline constexpr std::array<std::uint32_t, 7> kCAmpShuntTable = {0,     10,     100,    1000,
                                                                 10000, 100000, 1000000};

// The settings as the nodes keep them: shunt index 0-6, gain 0 (x1) or 1 (x10), DC and
// single-ended 0 or 1.
struct CAmpSettings {
    std::int64_t shunt = 0;
    std::int64_t gain = 0;
    std::int64_t dc = 0;
    std::int64_t singleEnded = 0;
};

// The shunt index nearest to `ohms` (midpoints rounded down go up); negatives give 0.
std::int64_t CAmpShuntIndex(std::int64_t ohms);
// The ohms of a shunt index; 0 for an index outside the table.
std::int64_t CAmpShuntOhms(std::int64_t index);
// 1 (factor 10) for a requested gain of 5 or more, else 0 (factor 1).
std::int64_t CAmpGainIndex(std::int64_t gain);
// The gain factor a stored gain index stands for: 10 for 1, else 1.
std::int64_t CAmpGainFactor(std::int64_t index);

// The control word of the settings: shunt index i sets bit i-1, single-ended bit 6, DC bits
// 7 and 8, gain x10 bit 9.
std::uint16_t CAmpControlWord(const CAmpSettings& settings);
// The 64-bit register value: the word in all four 16-bit lanes.
std::uint64_t CAmpControlRegister(std::uint16_t word);
// The settings a register read back stands for (its low 16 bits): the lowest set shunt bit
// wins; bit 8 is not read.
CAmpSettings CAmpDecodeControl(std::uint64_t registerValue);

}  // namespace trlab
