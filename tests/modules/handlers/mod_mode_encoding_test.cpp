/*
 * Checks the translation between a raw mode and sideband pair, a row of the mode table, and the
 * four-word block written for it. Going out, a pair is clamped to a row and the row gives the
 * block; coming back, the block is matched to a row and read as a raw pair plus an FM coefficient.
 * Both directions share the one table, so a changed row affects each of them. The last test covers
 * the per-modulator store of chosen rows and its bounds.
 */
#include "modules/handlers/mod_mode_encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_device.h"
#include "modules/module_log.h"

namespace trlab {
namespace {

TEST(ModModeEncoding, BlockBytesAreFourLittleEndianWords) {
    // The values expose byte order and sign: -2 becomes FE FF FF FF, and 0x01020308 becomes 08 03
    // 02 01 with the low byte first.
    const ModsModeBlock block{-2, 1, 2, 0x01020308};
    const auto bytes = encodeModsModeBlock(block);
    const std::array<std::uint8_t, 16> expected{0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0,
                                                2,    0,    0,    0,    8, 3, 2, 1};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(decodeModsModeBlock(bytes), block);
}

TEST(ModModeEncoding, CoefficientWordDropsItsSign) {
    EXPECT_DOUBLE_EQ(modsFmCoeffOfWord(0x1FFFF), 12.566178867492146);
    EXPECT_EQ(modsFmCoeffOfWord(-0x1FFFF), modsFmCoeffOfWord(0x1FFFF));
    EXPECT_EQ(modsFmCoeffOfWord(0), 0.0);
    // The most negative word has no positive twin in 32 bits.
    EXPECT_GT(modsFmCoeffOfWord(std::numeric_limits<std::int32_t>::min()), 0.0);
}

TEST(ModModeEncoding, EveryRowIsFoundFromItsOwnBlockAndChosenFromItsRawPair) {
    // The round trips hold only while each row has a distinct block and a distinct raw pair, so a
    // duplicated row would fail here.
    for (std::size_t row = 0; row < ModsModeTable.size(); ++row) {
        SCOPED_TRACE(row);
        const ModsModeBlock block = modsModeBlockOfRow(row);
        EXPECT_EQ(block.fmCoeffWord, 0);
        // The mode code is derived from the row's position, for example 4 x (9 + 1) = 40 for row
        // 9. Inserting or reordering rows therefore changes the codes.
        EXPECT_EQ(block.modeCode, 4 * (row + 1));
        EXPECT_EQ(modsModeRowOfBlock(block), row);
        // The max turns a negative sideband entry in the table into combination 0 before the
        // lookup.
        EXPECT_EQ(modsModeRowChoice(ModsModeTable[row].rawMode,
                                    std::max(0, ModsModeTable[row].rawSideband)),
                  row);
    }
}

TEST(ModModeEncoding, RowChoiceClampsAndFallsBackToOff) {
    // The mode is clamped to -1 to 2 and the sideband to 0 to 8 before the search. A pair that
    // still matches no row, such as AM with combination 2, falls back to row 0, which is off.
    struct Case {
        std::int64_t mode, sideband;
        std::size_t row;
    } const cases[] = {
        {-1, 5, 0},    // off whatever the sideband
        {-7, 3, 0},    // clamped to off
        {0, 1, 1},     // AM
        {1, 1, 2},     // FM
        {0, 2, 0},     // AM knows only combination 1
        {1, 0, 0},     // FM likewise
        {2, 6, 9},     // manual C - M && OFF
        {2, 0, 6},     // manual OFF && OFF
        {9, 4, 7},     // clamped to manual
        {2, 40, 11},   // clamped to combination 8
        {2, -3, 6},    // clamped to combination 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mode << ", " << c.sideband);
        EXPECT_EQ(modsModeRowChoice(c.mode, c.sideband), c.row);
    }
}

TEST(ModModeEncoding, HandlerStatesGiveTheRegisterWords) {
    // The two middle words are the sideband pair of the combination: 6 gives 2 and 0, and 8 gives
    // 2 and 2. AM and FM share the pair 1 and 2, so only the mode code tells them apart.
    struct Case {
        std::int64_t mode, sideband;
        ModsModeBlock block;
    } const cases[] = {
        {-1, 3, {0, 0, 0, 4}},
        {0, 1, {0, 1, 2, 8}},
        {1, 1, {0, 1, 2, 12}},
        {2, 6, {0, 2, 0, 40}},
        {2, 8, {0, 2, 2, 48}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mode << ", " << c.sideband);
        EXPECT_EQ(modsModeBlockOfRow(modsModeRowChoice(c.mode, c.sideband)), c.block);
    }
}

TEST(ModModeEncoding, UnknownBlockReadsAsOff) {
    // The middle words are those of AM, but 99 is no row's mode code, so the view falls back to
    // off. The coefficient is decoded regardless of the match.
    const ModsRawView view = modsRawViewOfBlock({0x1FFFF, 1, 2, 99});
    EXPECT_EQ(view.rawMode, -1);
    EXPECT_EQ(view.rawSideband, 0);
    EXPECT_DOUBLE_EQ(view.fmCoeff, 12.566178867492146);

    // Mode code 36 belongs to row 36 / 4 - 1 = 8, whose pair 0 and 1 is combination 5.
    const ModsRawView manual = modsRawViewOfBlock({0, 0, 1, 36});
    EXPECT_EQ(manual.rawMode, 2);
    EXPECT_EQ(manual.rawSideband, 5);
    EXPECT_EQ(manual.fmCoeff, 0.0);
}

TEST(ModModeEncoding, OnlyTheCalculatedRowsAreAmAndFm) {
    for (std::size_t row = 0; row < ModsModeTable.size(); ++row) {
        // Row 1 is AM and row 2 is FM; off and the manual rows have calcMode 0.
        const int expected = row == 1 ? 1 : row == 2 ? 2 : 0;
        EXPECT_EQ(ModsModeTable[row].calcMode, expected) << row;
        EXPECT_FALSE(ModsModeTable[row].keepFMCoeff) << row;
    }
    EXPECT_EQ(ModsModeTable[5].name, "Manual C + M  && OFF");
}

TEST(ModModeEncoding, ModeRowIsKeptOnlyForModulatorsWithASlot) {
    testing::ModuleLog log;
    int rows[kModModeRowSlots] = {};
    // Index 7 is the last valid slot, so this pins the upper edge of the accepted range.
    EXPECT_TRUE(storeModModeRow(rows, 7, 9));
    EXPECT_EQ(rows[7], 9);

    // A ninth modulator must not write past the slots.
    int guarded[kModModeRowSlots + 1] = {};
    guarded[kModModeRowSlots] = -42;
    // The span covers all but the last element, so a write one past the slots would land on the
    // -42 marker, in memory the test owns.
    EXPECT_FALSE(storeModModeRow(std::span<int, kModModeRowSlots>(guarded, kModModeRowSlots), 8,
                                 2));
    // The largest index catches a bounds check that narrows the value or adds one to it, since
    // either would wrap around.
    EXPECT_FALSE(storeModModeRow(rows, std::numeric_limits<std::uint64_t>::max(), 2));
    EXPECT_EQ(guarded[kModModeRowSlots], -42);
    // One message for each refused store; the accepted one must not log it.
    EXPECT_EQ(log.count("has no mode slot"), 2);
}

}  // namespace
}  // namespace trlab
