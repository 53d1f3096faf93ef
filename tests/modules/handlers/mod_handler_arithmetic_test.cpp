/*
 * Checks the arithmetic that turns a modulator's settings into mixer amplitudes, FM deviation and
 * index, and raw mode and sideband numbers. The mixer tests start from one set of default
 * settings, change the fields under test and read the resulting plan, indexed first by output and
 * then by carrier or sideband. The raw-update tests use optional results, where an empty one means
 * there is no value to write. No device is involved: inputs are plain values, and the one side
 * effect checked is a log line.
 */
#include "modules/handlers/mod_handler_arithmetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_device.h"
#include "modules/handlers/mod_bessel_table.h"

namespace trlab {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A modulator in its initial state on output 0 with a range of 1 V.
ModMixerSettings defaults() {
    // The leading 1 is a bit mask of outputs: 1 selects output 0, 2 selects output 1 and 3 selects
    // both. Each triple holds the carrier first and then the two sidebands, while the last pair
    // holds one range per output.
    return {1, kModModeAm, {1, 2}, {0.1, 0.005, 0.005}, {false, false, false},
            modsBesselRatio(0.1), {1.0, 1.0}};
}

TEST(ModHandlerArithmetic, AmHalvesTheSidebandsOnTheSelectedOutputOnly) {
    const ModMixerPlan plan = modMixerPlan(defaults());
    EXPECT_DOUBLE_EQ(plan[0][0].amplitude, 0.1);
    // AM splits each sideband amplitude in half before dividing by the range: 0.005 / 2 / 1.0 =
    // 0.0025. The carrier above is divided by the range only.
    EXPECT_DOUBLE_EQ(plan[0][1].amplitude, 0.0025);
    EXPECT_DOUBLE_EQ(plan[0][2].amplitude, 0.0025);
    for (int k = 0; k < 3; ++k) {
        EXPECT_TRUE(plan[0][k].used) << k;
        // An entry can be used and still be disabled, so a plan carries the amplitude of a
        // component that is switched off.
        EXPECT_FALSE(plan[0][k].enable) << k;
        EXPECT_FALSE(plan[1][k].used) << k;
    }
}

TEST(ModHandlerArithmetic, FmSidebandsFollowTheBesselRatioWithOppositeSigns) {
    ModMixerSettings s = defaults();
    s.mode = kModModeFm;
    s.output = 3;
    s.range = {1.0, 0.5};
    const ModMixerPlan plan = modMixerPlan(s);
    // In FM the sidebands ignore their own 0.005 and follow the carrier: 0.1 x 0.0500626 =
    // 0.00500626, negated for the second one.
    EXPECT_NEAR(plan[0][1].amplitude, 0.00500626, 1e-8);
    EXPECT_NEAR(plan[0][2].amplitude, -0.00500626, 1e-8);
    // The amplitude is a fraction of each output's own range.
    EXPECT_NEAR(plan[1][0].amplitude, 0.2, 1e-15);
    EXPECT_NEAR(plan[1][1].amplitude, 2 * 0.00500626, 1e-8);

    // At a zero of J0 the ratio is infinite and passes through unchanged.
    s.besselRatio = kInf;
    // This calls the amplitude step directly, before any division by a range. A finite carrier
    // times an infinite ratio stays infinite, and only the sign differs between the sidebands.
    const ModSidebandAmplitudes at = modSidebandAmplitudes(kModModeFm, s.amplitude, kInf);
    EXPECT_EQ(at.first, kInf);
    EXPECT_EQ(at.second, -kInf);
}

TEST(ModHandlerArithmetic, ManualKeepsOwnAmplitudesAndLeavesOffSidebandsAlone) {
    ModMixerSettings s = defaults();
    s.mode = kModModeManual;
    s.output = 2;
    // Sideband mode 0 is off, so the first sideband must stay unused although its enable flag is
    // set below.
    s.sidebandMode = {0, 1};
    s.amplitude = {0.3, 0.02, 0.04};
    s.enable = {true, true, true};
    s.range = {1.0, 2.0};
    const ModMixerPlan plan = modMixerPlan(s);
    EXPECT_FALSE(plan[0][0].used);
    EXPECT_TRUE(plan[1][0].used);
    // Manual amplitudes are divided by the range without halving: 0.3 / 2.0 = 0.15 for the carrier
    // and 0.04 / 2.0 = 0.02 for the second sideband.
    EXPECT_DOUBLE_EQ(plan[1][0].amplitude, 0.15);
    EXPECT_FALSE(plan[1][1].used);
    EXPECT_TRUE(plan[1][2].used);
    EXPECT_TRUE(plan[1][2].enable);
    EXPECT_DOUBLE_EQ(plan[1][2].amplitude, 0.02);
}

TEST(ModHandlerArithmetic, FmDeviationAndIndexFollowTheModulationFrequency) {
    // With freqDevEnable set, the deviation is given and the index is freqDev / f, so 500 / 1000 =
    // 0.5; a zero or NaN frequency gives an infinite index. Otherwise the index is given and the
    // deviation is index x f, so 0.1 x 1000 = 100.
    struct Case {
        bool freqDevEnable;
        double freqDev, index, f;
        ModFmDeviation expected;
    } const cases[] = {
        {true, 500.0, 0.1, 1000.0, {0.5, 500.0}},
        {true, 500.0, 0.1, 0.0, {kInf, 500.0}},
        {true, 500.0, 0.1, std::nan(""), {kInf, 500.0}},
        {false, 500.0, 0.1, 1000.0, {0.1, 100.0}},
        {false, 0.0, 2.0, 0.0, {2.0, 0.0}},
    };
    for (const Case& c : cases) {
        const ModFmDeviation got = modFmDeviation(c.freqDevEnable, c.freqDev, c.index, c.f);
        EXPECT_EQ(got.index, c.expected.index) << c.f;
        EXPECT_EQ(got.freqDev, c.expected.freqDev) << c.f;
    }
}

TEST(ModHandlerArithmetic, RawModeAndSidebandOfTheHandlerState) {
    // A disabled modulator gives raw mode -1 whatever its mode. AM and FM give combination 1 and
    // ignore the pair, while manual mode maps each of the nine pairs of 0, 1 and 2 to its own
    // combination. An unknown mode yields neither value.
    struct Case {
        bool enabled;
        std::int64_t mode, a, b;
        std::optional<std::int64_t> rawMode, rawSideband;
    } const cases[] = {
        {false, kModModeManual, 2, 0, -1, std::nullopt},
        {true, kModModeAm, 0, 0, 0, 1},
        {true, kModModeFm, 2, 2, 1, 1},
        {true, kModModeManual, 1, 2, 2, 1},
        {true, kModModeManual, 0, 2, 2, 2},
        {true, kModModeManual, 1, 0, 2, 3},
        {true, kModModeManual, 0, 0, 2, 0},
        {true, kModModeManual, 2, 1, 2, 4},
        {true, kModModeManual, 0, 1, 2, 5},
        {true, kModModeManual, 2, 0, 2, 6},
        {true, kModModeManual, 1, 1, 2, 7},
        {true, kModModeManual, 2, 2, 2, 8},
        {true, 7, 1, 2, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.enabled << " " << c.mode << " " << c.a << ","
                                          << c.b);
        const ModRawUpdate got = modRawUpdate(c.enabled, c.mode, {c.a, c.b});
        EXPECT_EQ(got.rawMode, c.rawMode);
        EXPECT_EQ(got.rawSideband, c.rawSideband);
    }
}

TEST(ModHandlerArithmetic, UndefinedManualPairWarnsAndKeepsTheSideband) {
    testing::LogCapture log;
    // The pair is undefined because 3 lies outside 0 to 2. The raw mode is still reported, so only
    // the sideband half of the update is dropped.
    const ModRawUpdate got = modRawUpdate(true, kModModeManual, {3, 0});
    EXPECT_EQ(got.rawMode, 2);
    EXPECT_FALSE(got.rawSideband.has_value());
    EXPECT_TRUE(log.contains("updateRawEPs combination 3, 0 not defined."));
}

TEST(ModHandlerArithmetic, HarmonicsBelowTwoAreOne) {
    // Zero and negative harmonics are raised to 1, and larger values pass through.
    EXPECT_EQ(modHarmonicSetting(0), 1);
    EXPECT_EQ(modHarmonicSetting(-5), 1);
    EXPECT_EQ(modHarmonicSetting(1), 1);
    EXPECT_EQ(modHarmonicSetting(4), 4);
}

}  // namespace
}  // namespace trlab
