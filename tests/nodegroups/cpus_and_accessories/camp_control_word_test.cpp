// The current amplifier's snapping of client values and its control word, from tables.
#include "nodegroups/cpus_and_accessories/camp_control_word.h"

#include <gtest/gtest.h>

namespace trlab::testing {
namespace {

TEST(CAmpControlWord, ShuntSnapsToTheNearestResistor) {
    // Values switch halfway between neighbouring steps, and the midpoint goes up: between 10 and
    // 100 that is 55. Zero is a step too, so 4 and negatives end there, and values beyond 1000000
    // stay at it.
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {7, 10},           {54, 10},          {55, 100},  {549999, 100000}, {550000, 1000000},
        {3000000, 1000000}, {-3, 0},          {4, 0},     {999, 1000},      {0, 0}};
    for (const auto& [ohms, snapped] : cases) {
        EXPECT_EQ(CAmpShuntOhms(CAmpShuntIndex(ohms)), snapped) << ohms;
    }
}

TEST(CAmpControlWord, GainSnapsToOneOrTen) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {{4, 1},  {5, 10}, {10, 10}, {100, 10},
                                                           {1, 1},  {0, 1},  {-10, 1}};
    for (const auto& [gain, snapped] : cases) {
        EXPECT_EQ(CAmpGainFactor(CAmpGainIndex(gain)), snapped) << gain;
    }
}

TEST(CAmpControlWord, WordIsWrittenInAllFourLanes) {
    const std::uint16_t word = CAmpControlWord({.shunt = 3, .gain = 1, .dc = 1, .singleEnded = 0});
    EXPECT_EQ(word, 0x0384);
    EXPECT_EQ(CAmpControlRegister(word), 0x0384038403840384ull);
    // Shunt n occupies bit n - 1, so shunt 6 gives 0x20, and single-ended adds 0x40.
    EXPECT_EQ(CAmpControlWord({.shunt = 6, .gain = 0, .dc = 0, .singleEnded = 1}), 0x0060);
    EXPECT_EQ(CAmpControlWord({}), 0);
}

TEST(CAmpControlWord, ReadBackTakesTheLowestShuntBitAndIgnoresBit8) {
    // 0x0006 has the bits of shunts 2 and 3 set; the lower one decides. A register with the word
    // repeated in its four lanes decodes like the single word.
    EXPECT_EQ(CAmpDecodeControl(0x0006).shunt, 2);
    EXPECT_EQ(CAmpDecodeControl(0x0100).dc, 0);
    const CAmpSettings all = CAmpDecodeControl(0x0384038403840384ull);
    EXPECT_EQ(all.shunt, 3);
    EXPECT_EQ(all.gain, 1);
    EXPECT_EQ(all.dc, 1);
    EXPECT_EQ(all.singleEnded, 0);
    EXPECT_EQ(CAmpDecodeControl(0).shunt, 0);
}

}  // namespace
}  // namespace trlab::testing
