// The operating mode of a modulator as the instrument sees it: a 16-byte register block of four
// little-endian words (FM coefficient, sideband 0 code, sideband 1 code, mode word), the
// constant table of the twelve modes the block may select, and the translations between the
// block and the raw mode, raw sideband combination and FM coefficient that clients see.
//
// Ownership: the mode table is constant static data. Lifetime: the whole process.
// Thread-safety: pure functions over constant data; storeModModeRow writes only the array it
// is given (the caller's device thread owns it) and logs through the thread-safe logger.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace trlab {

// One mode of a modulator. Sideband codes: 0 off, 1 carrier + modulation, 2 carrier -
// modulation. rawMode: -1 off, 0 AM, 1 FM, 2 manual. rawSideband: the manual combination
// 0..8, 1 for AM and FM, -1 (matches any) for off. calcMode: what the demodulator sample path
// computes from the modulator's samples: 0 nothing, 1 AM, 2 FM.
struct ModsModeRow {
    std::uint32_t sideband1;
    std::uint32_t sideband2;
    std::uint32_t modeCode;
    bool keepFMCoeff;
    std::int32_t rawMode;
    std::int32_t rawSideband;
    std::string_view name;
    std::int32_t calcMode;
};

inline constexpr std::size_t kModsModeRowCount = 12;

// The modes in the order the lookups search them; row 0 is "off" and the fallback.
inline constexpr std::array<ModsModeRow, kModsModeRowCount> ModsModeTable{{
    {0, 0, 4, false, -1, -1, "off", 0},
    {1, 2, 8, false, 0, 1, "AM Modulation", 1},
    {1, 2, 12, false, 1, 1, "FM Modulation", 2},
    {1, 2, 16, false, 2, 1, "Manual C + M && C - M", 0},
    {0, 2, 20, false, 2, 2, "Manual OFF && C - M", 0},
    {1, 0, 24, false, 2, 3, "Manual C + M  && OFF", 0},
    {0, 0, 28, false, 2, 0, "Manual OFF && OFF", 0},
    {2, 1, 32, false, 2, 4, "Manual C - M && C + M", 0},
    {0, 1, 36, false, 2, 5, "Manual OFF && C + M", 0},
    {2, 0, 40, false, 2, 6, "Manual C - M && OFF", 0},
    {1, 1, 44, false, 2, 7, "Manual C + M && C + M", 0},
    {2, 2, 48, false, 2, 8, "Manual C - M && C - M", 0},
}};

// The register block of one modulator, word by word.
struct ModsModeBlock {
    std::int32_t fmCoeffWord = 0;
    std::uint32_t sideband1 = 0;
    std::uint32_t sideband2 = 0;
    std::uint32_t modeCode = 0;

    bool operator==(const ModsModeBlock&) const = default;
};

inline constexpr std::size_t kModsModeBlockSize = 16;

std::array<std::uint8_t, kModsModeBlockSize> encodeModsModeBlock(const ModsModeBlock& block);
ModsModeBlock decodeModsModeBlock(std::span<const std::uint8_t, kModsModeBlockSize> bytes);

// The client value of a coefficient word: 2 |w| pi (2^17 - 1) 2^-33; the sign is dropped.
double modsFmCoeffOfWord(std::int32_t word);

// The first row whose sideband codes and mode word equal the block's; row 0 when none does.
std::size_t modsModeRowOfBlock(const ModsModeBlock& block);

// What clients see of a block: its row's raw mode and raw sideband (-1 shown as 0) and the
// coefficient of word 0.
struct ModsRawView {
    std::int64_t rawMode;
    std::int64_t rawSideband;
    double fmCoeff;
};
ModsRawView modsRawViewOfBlock(const ModsModeBlock& block);

// The row for a raw mode and raw sideband, clamped to -1..2 and 0..8 first: the first row
// whose raw mode matches and whose raw sideband matches or is -1; row 0 ("off") when none
// does, so an inconsistent pair switches the sidebands off.
std::size_t modsModeRowChoice(std::int64_t rawMode, std::int64_t rawSideband);

// The block that selects a row. Word 0 stays 0: no row keeps the FM coefficient.
ModsModeBlock modsModeBlockOfRow(std::size_t row);

// Number of modulators whose selected row the device state keeps.
inline constexpr std::size_t kModModeRowSlots = 8;

// Stores `row` as the selected row of modulator `instance`. A modulator beyond the slots is
// not stored (its samples get no modulation calculation) and is logged at warning severity;
// answers whether the row was stored.
bool storeModModeRow(std::span<int, kModModeRowSlots> modModeRow, std::uint64_t instance,
                     std::size_t row);

}  // namespace trlab
