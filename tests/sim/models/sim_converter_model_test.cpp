// A signal input's converter: a clipped sinusoid's lines against the Fourier series of the
// clipped wave worked out by numerical integration, the span and clip decision with a DC part,
// and what several lines clipped together become.
#include "sim/models/sim_converter_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
        {"two lines",
         {{.amplitude = 0.5, .frequency = 10.0}, {.amplitude = -0.4, .frequency = 30.0}},
         1.0,
         -0.9,
         0.9,
         false},
        {"no range", {{.amplitude = 0.1, .frequency = 10.0}}, 0.0, -0.1, 0.1, true},
    };
    for (const Case& c : cases) {
        const SimSignalSpan span = SimSpanOf(c.lines);
        EXPECT_NEAR(span.lowest, c.lowest, 1e-12) << c.what;
        EXPECT_NEAR(span.highest, c.highest, 1e-12) << c.what;
        EXPECT_EQ(SimClips(span, c.range), c.clips) << c.what;
    }
}

TEST(SimConverterModel, LinesClippedTogetherShrinkAlike) {
    const std::vector<SimTestSignal> lines = {{.amplitude = 1.0, .frequency = 10.0},
                                              {.amplitude = 1.0, .frequency = 30.0}};
    const std::vector<SimTestSignal> passed = SimConverterLines(lines, 1.0);
    ASSERT_EQ(passed.size(), 2u);
    const double shrink = SimClippedSineHarmonic(2.0, 1.0, 1) / 2.0;
    EXPECT_NEAR(passed[0].amplitude, shrink, 1e-12);
    EXPECT_NEAR(passed[1].amplitude, shrink, 1e-12);
    // Within the range nothing changes.
    EXPECT_EQ(SimConverterLines(lines, 2.5).front().amplitude, 1.0);
}

}  // namespace
}  // namespace trlab
