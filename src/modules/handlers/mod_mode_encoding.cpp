/*
 * Translates between raw mode and sideband, rows of the mode table and the register block of four
 * 32-bit words. Towards the device, modsModeRowChoice picks a row, modsModeBlockOfRow makes its
 * block and encodeModsModeBlock lays out the bytes; decodeModsModeBlock and modsRawViewOfBlock go
 * the other way. Row lookups take the first match and fall back to row 0, so the order of the
 * table matters.
 */
#include "modules/handlers/mod_mode_encoding.h"

#include <algorithm>
#include <cstdlib>
#include <numbers>
#include <string>

#include "foundations/log_summary.h"

namespace trlab {

namespace {

// Shifting fixes the order to low byte first whatever the host's byte order: 0x01020304 is stored
// as 04 03 02 01.
void putWord(std::uint8_t* out, std::uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
}

std::uint32_t getWord(const std::uint8_t* in) {
    std::uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
        // The cast comes before the shift because a byte promotes to signed int, where a high byte
        // shifted by 24 could reach the sign bit.
        word |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    }
    return word;
}

}  // namespace

std::array<std::uint8_t, kModsModeBlockSize> encodeModsModeBlock(const ModsModeBlock& block) {
    std::array<std::uint8_t, kModsModeBlockSize> bytes{};
    putWord(bytes.data(), static_cast<std::uint32_t>(block.fmCoeffWord));
    putWord(bytes.data() + 4, block.sideband1);
    putWord(bytes.data() + 8, block.sideband2);
    putWord(bytes.data() + 12, block.modeCode);
    return bytes;
}

ModsModeBlock decodeModsModeBlock(std::span<const std::uint8_t, kModsModeBlockSize> bytes) {
    ModsModeBlock block;
    // The word is signed: bytes FF FF FF FF read back as -1.
    block.fmCoeffWord = static_cast<std::int32_t>(getWord(bytes.data()));
    block.sideband1 = getWord(bytes.data() + 4);
    block.sideband2 = getWord(bytes.data() + 8);
    block.modeCode = getWord(bytes.data() + 12);
    return block;
}

double modsFmCoeffOfWord(std::int32_t word) {
    // |INT32_MIN| does not fit an int32: take the magnitude in 64 bits.
    const double magnitude = static_cast<double>(std::llabs(static_cast<long long>(word)));
    // The sign is dropped, so a word and its negative give the same coefficient. A word of 2^30
    // gives 0.25 x pi x 131071, about 102943.
    return 2.0 * magnitude * std::numbers::pi * 131071.0 * 0x1p-33;
}

// The FM coefficient word takes no part in the match. A result of 0 means either that row 0
// matched or that no row did.
std::size_t modsModeRowOfBlock(const ModsModeBlock& block) {
    for (std::size_t row = 0; row < ModsModeTable.size(); ++row) {
        const ModsModeRow& mode = ModsModeTable[row];
        if (mode.sideband1 == block.sideband1 && mode.sideband2 == block.sideband2 &&
            mode.modeCode == block.modeCode) {
            return row;
        }
    }
    return 0;
}

ModsRawView modsRawViewOfBlock(const ModsModeBlock& block) {
    const ModsModeRow& mode = ModsModeTable[modsModeRowOfBlock(block)];
    // A row with raw sideband -1 stands for any sideband, so the view reports 0 instead of a
    // negative combination.
    return {mode.rawMode, mode.rawSideband < 0 ? 0 : mode.rawSideband,
            modsFmCoeffOfWord(block.fmCoeffWord)};
}

std::size_t modsModeRowChoice(std::int64_t rawMode, std::int64_t rawSideband) {
    // Out-of-range requests move to the nearest limit: raw mode 7 becomes 2, and raw sideband 12
    // becomes 8.
    const std::int64_t m = std::clamp<std::int64_t>(rawMode, -1, 2);
    const std::int64_t s = std::clamp<std::int64_t>(rawSideband, 0, 8);
    for (std::size_t row = 0; row < ModsModeTable.size(); ++row) {
        const ModsModeRow& mode = ModsModeTable[row];
        // A row with sideband -1 accepts any combination, so placed ahead of a specific row of the
        // same mode it would hide that row.
        if (mode.rawMode == m && (mode.rawSideband == s || mode.rawSideband == -1)) {
            return row;
        }
    }
    return 0;
}

ModsModeBlock modsModeBlockOfRow(std::size_t row) {
    const ModsModeRow& mode = ModsModeTable[row < ModsModeTable.size() ? row : 0];
    // The FM coefficient word starts at 0; a caller that needs a coefficient has to set it before
    // encoding.
    return {0, mode.sideband1, mode.sideband2, mode.modeCode};
}

bool storeModModeRow(std::span<int, kModModeRowSlots> modModeRow, std::uint64_t instance,
                     std::size_t row) {
    // Checked before indexing, since a span does not check its bounds; a refused instance leaves
    // all slots unchanged.
    if (instance >= modModeRow.size()) {
        QX_LOG_SUMMED(LogSummaryKind::ModuleSettingRefused)
            << "Modulator " << instance << " has no mode slot; its mode row " << row
            << " is not kept.";
        return false;
    }
    modModeRow[instance] = static_cast<int>(row);
    return true;
}

}  // namespace trlab
