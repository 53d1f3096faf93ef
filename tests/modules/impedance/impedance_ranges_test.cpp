#include "modules/impedance/impedance_ranges.h"

#include <gtest/gtest.h>

#include "foundations/qx_exception.h"

namespace trlab {
namespace {

TEST(ImpedanceRangeTables, TheFamiliesTables) {
    const ImpedanceRangeTables kt5 = impedanceRangeTables(0);
    ASSERT_EQ(kt5.voltage.size(), 4u);
    ASSERT_EQ(kt5.current.size(), 4u);
    const float volts[] = {0.05F, 0.3F, 1.0F, 1.5F};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(kt5.voltage[i].range, volts[i]);
        EXPECT_EQ(kt5.voltage[i].inputRange, volts[i]);
        EXPECT_EQ(kt5.voltage[i].taCurrentGain, 1.0F);
        EXPECT_EQ(kt5.voltage[i].taVoltageGain, 1.0F);
    }
    struct Current {
        float range, input, currentGain, voltageGain;
    };
    const Current current[] = {{1e-5F, 0.1F, 1000, 10},
                               {1e-4F, 0.1F, 1000, 1},
                               {1e-3F, 1.0F, 1000, 1},
                               {1e-2F, 1.0F, 100, 1}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(kt5.current[i].range, current[i].range) << i;
        EXPECT_EQ(kt5.current[i].inputRange, current[i].input) << i;
        EXPECT_EQ(kt5.current[i].taCurrentGain, current[i].currentGain) << i;
        EXPECT_EQ(kt5.current[i].taVoltageGain, current[i].voltageGain) << i;
        EXPECT_EQ(kt5.current[i].taOffset, 0.0) << i;
    }
    // Single precision, as the instrument keeps them.
    EXPECT_EQ(static_cast<double>(kt5.voltage[0].range), 0.05000000074505806);

    const ImpedanceRangeTables pm7 = impedanceRangeTables(1);
    EXPECT_EQ(pm7.voltage.size(), 6u);
    ASSERT_EQ(pm7.current.size(), 2u);
    EXPECT_EQ(pm7.current[0].inputRange, 0.1F);
    EXPECT_EQ(pm7.current[1].inputRange, 1.0F);
    const ImpedanceRangeTables vq = impedanceRangeTables(2);
    EXPECT_EQ(vq.voltage.back().range, 3.0F);
    EXPECT_EQ(vq.current.front().range, 1e-7F);
    EXPECT_EQ(vq.current.front().inputRange, 1e-7F);

    try {
        impedanceRangeTables(3);
        FAIL() << "no exception";
    } catch (const QXException& e) {
        EXPECT_STREQ(e.what(), "Unsupported device for range set.");
    }
}

// One table of consecutive checks on one state: extreme, host time (ns), threshold, expected
// step and index.
TEST(ImpedanceAutoRange, OverUpAtOnceUnderDownAfterTheWaitHoldOffBetween) {
    constexpr std::int64_t s = 1'000'000'000;
    struct Check {
        double x;
        std::int64_t now;
        double threshold;
        RangeStep step;
        std::uint64_t index;
    };
    AutoRangeState state{1};
    const Check checks[] = {
        {0.8, 10 * s, kCurrentOverRange, RangeStep::up, 2},            // over 0.7: up at once
        {0.8, 10 * s + s / 5, kCurrentOverRange, RangeStep::none, 2},  // hold-off of 0.5 s
        {0.8, 10 * s + s / 2, kCurrentOverRange, RangeStep::none, 2},  // not before its end
        {0.01, 11 * s, kCurrentOverRange, RangeStep::none, 2},         // under: arms the wait
        {0.01, 12 * s, kCurrentOverRange, RangeStep::none, 2},         // 1 s later: waits
        {0.06, 12 * s + 1, kCurrentOverRange, RangeStep::none, 2},     // back in range: disarms
        {0.01, 13 * s + 2, kCurrentOverRange, RangeStep::none, 2},     // arms again
        {0.01, 15 * s + 3, kCurrentOverRange, RangeStep::down, 1},     // more than 2 s later
        {0.01, 15 * s + 4, kCurrentOverRange, RangeStep::none, 1},     // arms anew
        {0.6, 16 * s, kCurrentOverRange, RangeStep::none, 1},          // 0.6 is no current overload
        {0.6, 17 * s, kVoltageOverRange, RangeStep::none, 1},  // the armed wait holds it off
        {0.6, 18 * s, kVoltageOverRange, RangeStep::up, 2},    // but it is a voltage overload
        {0.9, 19 * s, kCurrentOverRange, RangeStep::up, 3},
        {0.9, 20 * s, kCurrentOverRange, RangeStep::none, 3},  // the largest entry: stays
    };
    for (std::size_t i = 0; i < std::size(checks); ++i) {
        const Check& c = checks[i];
        EXPECT_EQ(autoRangeStep(state, c.x, c.now, 4, c.threshold), c.step) << "check " << i;
        EXPECT_EQ(state.index, c.index) << "check " << i;
    }

    AutoRangeState smallest{0};
    for (std::int64_t t = 0; t < 10; ++t) {
        EXPECT_EQ(autoRangeStep(smallest, 0.01, t * s, 4, kCurrentOverRange), RangeStep::none);
    }
    EXPECT_EQ(smallest.index, 0u);
}

TEST(ImpedanceTransimpedance, ScaleAndGainFromTheAmplifiersGains) {
    struct Case {
        double voltageGain, currentGain;
        bool fiftyOhm;
        double scale;
        float gain;
    };
    for (const Case& c :
         {Case{1, 1000, false, 1e-3, 1000.0F}, Case{10, 1000, false, 1e-4, 10000.0F},
          Case{1, 100, false, 1e-2, 100.0F}, Case{1, 1000, true, 2e-3, 500.0F}}) {
        const auto scale = transimpedanceScale(c.voltageGain, c.currentGain, c.fiftyOhm);
        ASSERT_TRUE(scale);
        EXPECT_DOUBLE_EQ(scale->currentScale, c.scale);
        EXPECT_EQ(scale->transimpedanceGain, c.gain);
    }
    // Gains the amplifier has not reported, or nonsense: no scale.
    for (double gain : {0.0, -10.0, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(transimpedanceScale(1.0, gain, false)) << gain;
    }
    // Products beyond 64-bit integers stay exact in floating point.
    EXPECT_DOUBLE_EQ(transimpedanceScale(1e10, 1e10, false)->currentScale, 1e-20);
}

TEST(ImpedanceExpectedRanges, FromTheExpectedImpedanceAndTheDrive) {
    const ExpectedImpedanceRanges r = impedanceRangeInputRanges(3, 0.5);
    EXPECT_DOUBLE_EQ(r.current, 0.5 / 10100.0);
    EXPECT_DOUBLE_EQ(r.voltage, 1.2 * 0.5 * 100000.0 / 100100.0);
    // A small impedance: the voltage is the drive's 1.2 at most.
    const ExpectedImpedanceRanges low = impedanceRangeInputRanges(0, 1.0);
    EXPECT_DOUBLE_EQ(low.current, 1.0 / 110.0);
    EXPECT_DOUBLE_EQ(low.voltage, 0.6);
}

}  // namespace
}  // namespace trlab
