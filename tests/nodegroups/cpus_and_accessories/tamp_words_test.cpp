// The transimpedance amplifier's words <-> client values, from tables.
#include "nodegroups/cpus_and_accessories/tamp_words.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trlab::testing {
namespace {

// Checks the conversions between client values and amplifier words by encoding a value, decoding
// the word and comparing the result with what a client would see. Gains snap to a supported step,
// switching midway between neighbours (550 between 100 and 1000), while bias and offset become
// 16-bit codes that run downwards from the positive end. Codes 0 to 6 stand for 100 to 100000000,
// and an unknown current gain code decodes to 0.
TEST(TAmpWords, CurrentGainSnapsToTheNearestDecade) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {549, 100},           {550, 1000},          {5499, 1000},  {5500, 10000},
        {54999999, 10000000}, {55000000, 100000000}, {-5, 100},     {1000, 1000}};
    for (const auto& [gain, snapped] : cases) {
        EXPECT_EQ(TAmpCurrentGain(TAmpCurrentGainWord(gain)), snapped) << gain;
    }
    EXPECT_EQ(TAmpCurrentGainWord(1000), 1u);
    EXPECT_EQ(TAmpCurrentGain(3), 100000);
    EXPECT_EQ(TAmpCurrentGain(7), 0);
}

// The switch lies between 4 and 5, and zero or negative requests fall to 1. Word 2, which stands
// for neither gain, decodes to 1.
TEST(TAmpWords, VoltageGainIsOneOrTen) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {{4, 1}, {5, 10}, {0, 1}, {-3, 1}};
    for (const auto& [gain, snapped] : cases) {
        EXPECT_EQ(TAmpVoltageGain(TAmpVoltageGainWord(gain)), snapped) << gain;
    }
    EXPECT_EQ(TAmpVoltageGain(2), 1);
}

struct DacCase {
    double volts;
    std::uint32_t word;
    double echo;
};

// The code is (10 - volts) / 20 * 65535 with the fraction dropped: 2.5 V gives 24575.6, hence
// 24575. Zero volts falls between two codes and echoes 10 / 65535. Values beyond the range are
// clamped, and NaN ends at the last code.
TEST(TAmpWords, BiasOutRunsFromPlusTenAtCodeZero) {
    const DacCase cases[] = {{10.0, 0, 10.0},
                             {-10.0, 65535, -10.0},
                             {12.0, 0, 10.0},
                             {std::nan(""), 65535, -10.0},
                             {2.5, 24575, 2.5001907377737087},
                             {0.0, 32767, 0.00015259021896696368}};
    for (const DacCase& c : cases) {
        const std::uint32_t word = TAmpBiasOutWord(c.volts);
        EXPECT_EQ(word, c.word) << c.volts;
        EXPECT_DOUBLE_EQ(TAmpBiasOutVolts(word), c.echo) << c.volts;
    }
}

// Same scheme over 20 mV: 0.005 gives 16383.75, hence 16383.
TEST(TAmpWords, OffsetRunsFromPlusTenMillivoltsAtCodeZero) {
    const DacCase cases[] = {{0.01, 0, 0.01},
                             {-0.01, 65535, -0.01},
                             {0.005, 16383, 0.005000228885328451},
                             {0.0, 32767, 1.5259021896724123e-07},
                             {std::nan(""), 65535, -0.01}};
    for (const DacCase& c : cases) {
        const std::uint32_t word = TAmpOffsetWord(c.volts);
        EXPECT_EQ(word, c.word) << c.volts;
        EXPECT_NEAR(TAmpOffsetVolts(word), c.echo, 1e-15) << c.volts;
    }
}

}  // namespace
}  // namespace trlab::testing
