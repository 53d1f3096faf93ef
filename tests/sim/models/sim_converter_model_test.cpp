// A signal input's converter: a clipped sinusoid's lines against the Fourier series of the
// clipped wave worked out by numerical integration, the span and clip decision with a DC part,
// what several lines clipped together become, DC clipped like any sample, and the high-pass
// of AC coupling.
#include "sim/models/sim_converter_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "sim/models/sim_output_model.h"

namespace trlab {
namespace {

constexpr double pi = std::numbers::pi;

// Coefficient of cos(k x + k p) in clip(A cos(x + p), +-level), by the midpoint rule.
double numericCosineCoefficient(double amplitude, double level, unsigned k) {
    constexpr int kSteps = 200000;
    double sum = 0.0;
    for (int i = 0; i < kSteps; ++i) {
        const double x = 2.0 * pi * (i + 0.5) / kSteps;
        sum += std::clamp(amplitude * std::cos(x), -level, level) * std::cos(k * x);
    }
    return 2.0 * sum / kSteps;
}

TEST(SimConverterModel, ClippedSineLinesAreTheClippedWavesFourierSeries) {
    struct Case {
        double amplitude, level;
    };
    // Within the range, just above it, well above it, far above it (nearly a square wave).
    for (const Case c :
         {Case{0.8, 1.2}, Case{1.0, 0.95}, Case{2.0, 1.2}, Case{1.0, 0.5}, Case{100.0, 1.0}}) {
        const std::vector<SimTestSignal> lines = SimConverterLines(
            {{.amplitude = c.amplitude, .frequency = 1e3, .phase = 0.4}}, c.level);
        for (unsigned k = 1; k <= 7; k += 2) {
            double got = 0.0;
            for (const SimTestSignal& line : lines) {
                if (line.frequency == k * 1e3) {
                    EXPECT_NEAR(line.phase, k * 0.4, 1e-12);
                    got = line.amplitude;
                }
            }
            EXPECT_NEAR(got, numericCosineCoefficient(c.amplitude, c.level, k), 1e-6 * c.amplitude)
                << c.amplitude << " on " << c.level << ", harmonic " << k;
        }
    }
    // The closed form of the fundamental: 2 V into 1.2 V.
    const double r = 0.6;
    EXPECT_NEAR(SimClippedSineHarmonic(2.0, 1.2, 1),
                4.0 / pi * (std::asin(r) + r * std::sqrt(1.0 - r * r)), 1e-12);
    EXPECT_NEAR(SimClippedSineHarmonic(-2.0, 1.2, 1), -SimClippedSineHarmonic(2.0, 1.2, 1), 0);
}

TEST(SimConverterModel, TheLinesRebuildTheClippedWave) {
    const SimTestSignal sine{.amplitude = 1.5, .frequency = 50.0, .phase = -1.0};
    const std::vector<SimTestSignal> lines = SimConverterLines({sine}, 1.0);
    for (double t = 0.0; t < 0.02; t += 0.0007) {
        const double wave = std::clamp(SimSinusoidsAt({sine}, t), -1.0, 1.0);
        EXPECT_NEAR(SimSinusoidsAt(lines, t), wave, 0.02) << t;  // harmonics above 15 left out
    }
}

TEST(SimConverterModel, SpanAndClippingCountTheDcPart) {
    struct Case {
        const char* what;
        std::vector<SimTestSignal> lines;
        double range;
        double lowest, highest;
        bool clips;
    };
    const Case cases[] = {
        {"nothing", {}, 1.0, 0.0, 0.0, false},
        {"a sine within", {{.amplitude = 0.9, .frequency = 10.0}}, 1.0, -0.9, 0.9, false},
        {"at the range", {{.amplitude = 1.0, .frequency = 10.0}}, 1.0, -1.0, 1.0, false},
        {"above it", {{.amplitude = 1.0, .frequency = 10.0}}, 0.5, -1.0, 1.0, true},
        {"lifted by DC",
         {{.amplitude = 0.6, .frequency = 10.0}, {.amplitude = 0.5, .frequency = 0.0}},
         1.0,
         -0.1,
         1.1,
         true},
        {"two lines that do not repeat together: as close to their sum as one likes",
         {{.amplitude = 0.5, .frequency = 10.0},
          {.amplitude = -0.4, .frequency = 10.0 * std::numbers::sqrt2}},
         1.0,
         -0.9,
         0.9,
         false},
        {"a square wave: its peak, not its harmonics' sum",
         {{.amplitude = 0.5, .frequency = 10.0, .square = true}},
         0.5,
         -0.5,
         0.5,
         false},
        {"a square wave on DC",
         {{.amplitude = -0.5, .frequency = 10.0, .square = true},
          {.amplitude = 0.2, .frequency = 0.0}},
         0.6,
         -0.3,
         0.7,
         true},

        {"no range", {{.amplitude = 0.1, .frequency = 10.0}}, 0.0, -0.1, 0.1, true},
        {"a line whose frequency is not a number repeats with nothing",
         {{.amplitude = 0.5, .frequency = 10.0},
          {.amplitude = 0.4, .frequency = std::numeric_limits<double>::quiet_NaN()}},
         1.0,
         -0.9,
         0.9,
         false},
    };
    for (const Case& c : cases) {
        const SimSignalSpan span = SimSpanOf(c.lines);
        EXPECT_NEAR(span.lowest, c.lowest, 1e-12) << c.what;
        EXPECT_NEAR(span.highest, c.highest, 1e-12) << c.what;
        EXPECT_EQ(SimClips(span, c.range), c.clips) << c.what;
    }
    // Lines of one period reach what their sum reaches in time: 0.5 cos x - 0.4 cos 3x peaks
    // where cos x = sqrt(1.7 / 4.8).
    const double c = std::sqrt(1.7 / 4.8);
    const SimSignalSpan span =
        SimSpanOf({{.amplitude = 0.5, .frequency = 10.0}, {.amplitude = -0.4, .frequency = 30.0}});
    EXPECT_NEAR(span.highest, 1.7 * c - 1.6 * c * c * c, 1e-3);
    EXPECT_NEAR(span.lowest, -(1.7 * c - 1.6 * c * c * c), 1e-3);
    // A square wave and a third harmonic whose crest meets the square's top: 0.5 + 0.25.
    const SimSignalSpan withSquare =
        SimSpanOf({{.amplitude = 0.5, .frequency = 10.0, .square = true},
                   {.amplitude = 0.25, .frequency = 30.0, .phase = std::numbers::pi}});
    EXPECT_NEAR(withSquare.highest, 0.75, 1e-3);
    EXPECT_NEAR(withSquare.lowest, -0.75, 1e-3);
}

TEST(SimConverterModel, LinesThatDoNotRepeatTogetherShrinkAlikeWhenClipped) {
    const std::vector<SimTestSignal> lines = {
        {.amplitude = 1.0, .frequency = 10.0},
        {.amplitude = 1.0, .frequency = 10.0 * std::numbers::sqrt2}};
    const std::vector<SimTestSignal> passed = SimConverterLines(lines, 1.0);
    ASSERT_EQ(passed.size(), 2u);
    const double shrink = SimClippedSineHarmonic(2.0, 1.0, 1) / 2.0;
    EXPECT_NEAR(passed[0].amplitude, shrink, 1e-12);
    EXPECT_NEAR(passed[1].amplitude, shrink, 1e-12);
    // Within the range nothing changes.
    EXPECT_EQ(SimConverterLines(lines, 2.5).front().amplitude, 1.0);
}

TEST(SimConverterModel, EveryWaveDcIncludedReadsAtMostFullScale) {
    struct Case {
        const char* what;
        std::vector<SimTestSignal> lines;
    };
    const Case cases[] = {
        {"DC above the range", {{.amplitude = 2.0, .frequency = 0.0}}},
        {"DC below it", {{.amplitude = -3.0, .frequency = 0.0}}},
        {"a sine lifted into the top",
         {{.amplitude = 0.6, .frequency = 50.0, .phase = -1.0},
          {.amplitude = 0.5, .frequency = 0.0}}},
        {"a sine beyond both edges, lowered",
         {{.amplitude = 1.5, .frequency = 50.0, .phase = 0.4},
          {.amplitude = -0.3, .frequency = 0.0}}},
        {"a sine on DC beyond the range",
         {{.amplitude = 0.2, .frequency = 50.0}, {.amplitude = 1.4, .frequency = 0.0}}},
        {"two channels of one period",
         {{.amplitude = 0.9, .frequency = 50.0, .phase = 0.3},
          {.amplitude = 0.6, .frequency = 100.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<SimTestSignal> passed = SimConverterLines(c.lines, 1.0);
        for (double t = 0.0; t < 0.02; t += 0.0007) {
            const double wave = std::clamp(SimSinusoidsAt(c.lines, t), -1.0, 1.0);
            EXPECT_NEAR(SimSinusoidsAt(passed, t), wave, 0.02) << t;  // harmonics above 15 left out
        }
    }
    // Several sines that do not repeat together, on DC, shrink alike; the DC part is held at
    // the range.
    const std::vector<SimTestSignal> passed =
        SimConverterLines({{.amplitude = 0.8, .frequency = 50.0},
                           {.amplitude = 0.5, .frequency = 50.0 * std::numbers::sqrt2},
                           {.amplitude = 1.6, .frequency = 0.0}},
                          1.0);
    ASSERT_EQ(passed.size(), 3u);
    EXPECT_EQ(passed[2].frequency, 0.0);
    EXPECT_EQ(passed[2].amplitude, 1.0);
}

TEST(SimConverterModel, ASquareWaveClipsToASquareWaveBetweenTheClippedLevels) {
    struct Case {
        const char* what;
        double amplitude, dc, level;
        double square, mean;  // the square wave and the DC part that pass
    };
    const Case cases[] = {
        {"within the range: as it is", 0.5, 0.0, 1.0, 0.5, 0.0},
        {"beyond both edges", 0.5, 0.0, 0.3, 0.3, 0.0},
        {"lifted into the top", -0.5, 0.4, 0.8, -0.45, 0.35},
        {"all of it above the range", 0.2, 1.5, 1.0, 0.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SimTestSignal> in = {
            {.amplitude = c.amplitude, .frequency = 100.0, .phase = 0.2, .square = true}};
        if (c.dc != 0.0) {
            in.push_back({.amplitude = c.dc, .frequency = 0.0});
        }
        double square = 0.0, mean = 0.0;
        for (const SimTestSignal& line : SimConverterLines(in, c.level)) {
            if (line.frequency == 0.0) {
                mean += line.amplitude;
            } else {
                EXPECT_TRUE(line.square);
                EXPECT_EQ(line.phase, 0.2);
                square += line.amplitude;
            }
        }
        EXPECT_NEAR(square, c.square, 1e-12);
        EXPECT_NEAR(mean, c.mean, 1e-12);
    }
}

TEST(SimConverterModel, AcCouplingIsAHighPassThatTakesTheDcAway) {
    const double fc = kSimAcCouplingCorner;
    const std::vector<SimTestSignal> passed =
        SimAcCoupledLines({{.amplitude = 0.5, .frequency = 0.0},
                           {.amplitude = 0.2, .frequency = fc, .phase = 0.1},
                           {.amplitude = 0.3, .frequency = 1000 * fc}});
    ASSERT_EQ(passed.size(), 2u) << "no DC";
    EXPECT_NEAR(passed[0].amplitude, 0.2 / std::sqrt(2.0), 1e-12) << "3 dB down at the corner";
    EXPECT_NEAR(passed[0].phase, 0.1 + pi / 4, 1e-12) << "45 degrees ahead there";
    EXPECT_NEAR(passed[1].amplitude, 0.3, 1e-6) << "far above it the line passes";
    EXPECT_EQ(passed[1].frequency, 1000 * fc);
    // Centred: the converter then swings evenly about 0.
    const SimSignalSpan span = SimSpanOf(passed);
    EXPECT_NEAR(span.lowest, -span.highest, 1e-12);
    // A square wave far above the corner passes as the square wave; a slow one as its
    // harmonics, each with its own gain.
    const std::vector<SimTestSignal> fast =
        SimAcCoupledLines({{.amplitude = 0.5, .frequency = 2000.0, .square = true}});
    ASSERT_EQ(fast.size(), 1u);
    EXPECT_TRUE(fast[0].square);
    EXPECT_NEAR(SimSpanOf(fast).highest, 0.5, 1e-6);
    const std::vector<SimTestSignal> slow =
        SimAcCoupledLines({{.amplitude = 0.5, .frequency = 20.0, .square = true}});
    ASSERT_EQ(slow.size(), (kSimSquareHarmonics + 1) / 2);
    EXPECT_FALSE(slow[0].square);
    EXPECT_NEAR(
        slow[0].amplitude,
        2.0 / pi * std::abs(std::complex<double>(0.0, 12.5) / std::complex<double>(1.0, 12.5)),
        1e-12);
}

}  // namespace
}  // namespace trlab
