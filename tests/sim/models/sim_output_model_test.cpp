// The simulated signal outputs: mixer sums in time, the lines the inputs see (a square wave
// as one exact line, its odd harmonics for the linear parts), range, offset, the on switch,
// and clipping at the range that agrees with the clip flag.
#include "sim/models/sim_output_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sim/models/sim_converter_model.h"

namespace trlab {
namespace {

using std::numbers::pi;

SimSignalOutput twoChannels() {
    SimSignalOutput out;
    out.on = true;
    out.range = 10.0;
    out.offset = 0.1;
    out.channels = {{.enabled = true, .amplitude = 0.5, .frequency = 1000.0},
                    {.enabled = true, .amplitude = -0.2, .square = true, .frequency = 250.0},
                    {.enabled = false, .amplitude = 0.9, .frequency = 77.0}};
    return out;
}

TEST(SimOutputModel, VoltsAreTheEnabledChannelsTimesTheRangePlusTheOffset) {
    const SimSignalOutput out = twoChannels();
    struct Case {
        double t;
        double volts;
    };
    // Both waves are sines in phase with their oscillators: the 1 kHz sine peaks at 1/4000 s
    // and crosses 0 falling at 1/2000 s, while the square of -0.2 is high (at -0.2) over the
    // first half of its 4 ms period, where its sine is positive.
    const Case cases[] = {
        {0.25e-3, (0.1 + 0.5 - 0.2) * 10.0},
        {0.5e-3, (0.1 + 0.0 - 0.2) * 10.0},
        {0.75e-3, (0.1 - 0.5 - 0.2) * 10.0},
        {2.25e-3, (0.1 + 0.5 + 0.2) * 10.0},  // the square's second half
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(SimOutputVolts(out, c.t), c.volts, 1e-9) << c.t;
    }
    SimSignalOutput off = out;
    off.on = false;
    EXPECT_EQ(SimOutputVolts(off, 0.0), 0.0);
    EXPECT_TRUE(SimOutputLines(off).empty());
}

TEST(SimOutputModel, LinesAreTheChannelsAndTheOffsetAndASquareIsItsOddHarmonics) {
    const std::vector<SimTestSignal> lines = SimOutputLines(twoChannels());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].amplitude, 5.0);
    EXPECT_EQ(lines[0].frequency, 1000.0);
    EXPECT_EQ(lines[1].amplitude, -2.0);
    EXPECT_TRUE(lines[1].square);
    EXPECT_EQ(lines[2].frequency, 0.0);
    EXPECT_NEAR(lines[2].amplitude, 1.0, 1e-12);
    for (const double t : {0.0, 0.1e-3, 0.3e-3, 1.7e-3, 2.5e-3}) {
        EXPECT_NEAR(SimSinusoidsAt(lines, t), SimOutputVolts(twoChannels(), t), 1e-9) << t;
    }
    const std::vector<SimTestSignal> parts = SimSinusoidsOf({lines[1]});
    ASSERT_EQ(parts.size(), (kSimSquareHarmonics + 1) / 2);
    EXPECT_NEAR(parts[0].amplitude, -2.0 * 4.0 / pi, 1e-12);
    EXPECT_EQ(parts[0].frequency, 250.0);
    EXPECT_NEAR(parts[1].amplitude, 2.0 * 4.0 / (3.0 * pi), 1e-12);
    EXPECT_EQ(parts[1].frequency, 750.0);
    // Away from its edges (at 0, 2 and 4 ms), the harmonics follow the square wave.
    for (const double t : {0.8e-3, 1.2e-3, 2.9e-3, 3.1e-3}) {
        EXPECT_NEAR(SimSinusoidsAt(parts, t), SimSinusoidsAt({lines[1]}, t), 0.2) << t;
    }
}

// A channel at 0 Hz gives nothing (its sine stands at 0, and so does a square's): the output's
// DC level is its offset alone, whether it clips too, and a demodulator at 0 Hz reads it in Y.
TEST(SimOutputModel, AChannelAtZeroHertzGivesNothingAndTheOffsetIsTheDcLevel) {
    SimSignalOutput out;
    out.on = true;
    out.range = 0.1;
    out.offset = 0.5;
    out.channels = {{.enabled = true, .amplitude = 0.7, .frequency = 0.0},
                    {.enabled = true, .amplitude = -0.4, .square = true, .frequency = 0.0}};
    const std::vector<SimTestSignal> lines = SimOutputLines(out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].frequency, 0.0);
    for (const double t : {0.0, 0.25, 1.0}) {
        EXPECT_NEAR(SimSinusoidsAt(lines, t), 0.05, 1e-15) << t;
        EXPECT_NEAR(SimOutputVolts(out, t), 0.05, 1e-15) << t;
    }
    EXPECT_FALSE(SimOutputClips(out, 0.0, 0.1));
    const SimDemodSetup atZero{.referenceFrequency = 0.0, .order = 1, .timeConstant = 0.01};
    EXPECT_NEAR(std::abs(SimDemodReading(lines, atZero, 0.5, 0.0) -
                         std::complex<double>(0.0, 0.05 * std::numbers::sqrt2)),
                0.0, 1e-15);
}

// An output gives out at most its range, and it raises its clip flag exactly when the
// channels and offset reach beyond it: both sides of full scale.
TEST(SimOutputModel, TheOutputClipsAtItsRangeExactlyWhenItsClipFlagSaysSo) {
    struct Case {
        const char* what;
        double offset, amplitude;
        bool square, clips;
    };
    const Case cases[] = {
        {"sine just within", 0.5, 0.4999, false, false},
        {"sine just beyond", 0.5, 0.5001, false, true},
        {"sine on the offset far beyond", 0.5, 0.7, false, true},
        {"square just within", -0.3, 0.6999, true, false},
        {"square just beyond", -0.3, 0.7001, true, true},
        {"offset alone beyond", -1.2, 0.0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimSignalOutput out;
        out.on = true;
        out.range = 1.0;
        out.offset = c.offset;
        out.channels = {
            {.enabled = true, .amplitude = c.amplitude, .square = c.square, .frequency = 1000.0}};
        EXPECT_EQ(SimOutputClips(out, 0.0, 0.1), c.clips);
        const std::vector<SimTestSignal> lines = SimOutputLines(out);
        double highest = -10.0, lowest = 10.0;
        for (double t = 0.0; t < 1e-3; t += 1e-6) {
            const double volts = SimOutputVolts(out, t);
            highest = std::max(highest, volts);
            lowest = std::min(lowest, volts);
            // What the inputs are given is that wave: a square wave exact, a clipped sine as
            // its harmonics up to the 15th.
            EXPECT_NEAR(SimSinusoidsAt(lines, t), volts, c.square ? 1e-12 : 0.01) << t;
        }
        const double unclipped = c.offset + c.amplitude;
        EXPECT_NEAR(highest, std::clamp(unclipped, -1.0, 1.0), 1e-4);
        EXPECT_NEAR(lowest, std::clamp(c.offset - c.amplitude, -1.0, 1.0), 1e-4);
        const SimSignalSpan span = SimSpanOf(lines);
        EXPECT_NEAR(std::min(span.highest, 1.0), std::clamp(unclipped, -1.0, 1.0), 1e-9);
        EXPECT_LE(span.highest, 1.0 + 5e-3);  // the harmonics above the 15th left out
        EXPECT_GE(span.lowest, -1.0 - 5e-3);
    }
}

}  // namespace
}  // namespace trlab
