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

#include "sim/models/sim_io_model.h"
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
    // A square wave passes whole, at every frequency: the high-pass's tilt goes with it, and
    // its harmonics take the high-pass's gain and phase.
    for (double f : {20.0, 2000.0}) {
        const std::vector<SimTestSignal> square =
            SimAcCoupledLines({{.amplitude = 0.5, .frequency = f, .square = true}});
        ASSERT_EQ(square.size(), 1u);
        EXPECT_TRUE(square[0].square);
        EXPECT_EQ(square[0].highPass, fc);
        const std::vector<SimTestSignal> harmonics = SimSinusoidsOf(square);
        ASSERT_EQ(harmonics.size(), (kSimSquareHarmonics + 1) / 2);
        const std::complex<double> u(0.0, f / fc);
        EXPECT_NEAR(harmonics[0].amplitude, 2.0 / pi * std::abs(u / (1.0 + u)), 1e-12);
        EXPECT_NEAR(harmonics[0].phase, std::arg(u / (1.0 + u)), 1e-12);
    }
}

// The peak of a square wave of peak `amplitude` at `f` Hz through a first-order high-pass of
// corner `corner`, worked out in time as the sum of every earlier edge's step through the
// high-pass (a jump of 2A that decays with the time constant), just after a rising edge.
double edgeSumPeak(double amplitude, double f, double corner) {
    const double tau = 1.0 / (2.0 * pi * corner);
    const double halfPeriod = 0.5 / f;
    const double keep = std::exp(-halfPeriod / tau);
    double sum = 0.0, decayed = 1.0, sign = 2.0;
    while (decayed > 1e-13) {
        sum += sign * amplitude * decayed;
        decayed *= keep;
        sign = -sign;
    }
    return sum;
}

TEST(SimConverterModel, ASquareWaveThroughAcCouplingReadsAsTheTiltedWaveAtEveryFrequency) {
    // Below, about and above the corner; around 1.6 kHz, where a sum of harmonics used to
    // overshoot; amplitudes and input ranges that the tilt does or does not carry past the
    // range.
    struct Case {
        double frequency, amplitude, range;
    };
    const Case cases[] = {
        {0.2, 0.5, 1.2},     {1.6, 0.5, 1.2},    {10.0, 0.5, 1.2},   {100.0, 0.5, 1.2},
        {100.0, 1.0, 1.2},   {100.0, 1.0, 1.0},  {1590.0, 0.5, 1.2}, {1610.0, 0.5, 1.2},
        {1590.0, 0.95, 1.0}, {5000.0, 0.9, 1.0}, {1e5, 0.5, 0.5},    {1e6, 0.3, 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.frequency << " Hz, " << c.amplitude << " V on " << c.range << " V");
        const double peak = edgeSumPeak(c.amplitude, c.frequency, kSimAcCouplingCorner);
        const std::vector<SimTestSignal> lines = SimAcCoupledLines(
            {{.amplitude = c.amplitude, .frequency = c.frequency, .phase = 0.3, .square = true}});
        const SimSignalSpan span = SimSpanOf(lines);
        EXPECT_NEAR(span.highest, peak, 0.02 * peak);
        EXPECT_NEAR(span.lowest, -peak, 0.02 * peak);
        EXPECT_EQ(SimClips(span, c.range), peak > c.range);
        // The wave in time: the peak just after the rising edge (the cosine's angle -pi/2),
        // the level it falls to just before the next edge.
        const double keep = std::exp(-pi * kSimAcCouplingCorner / c.frequency);
        EXPECT_NEAR(SimLineAt(lines[0], -pi / 2), peak, 1e-9 * peak);
        EXPECT_NEAR(SimLineAt(lines[0], pi / 2 - 1e-12), peak * keep, 1e-9 * peak);
        EXPECT_NEAR(SimLineAt(lines[0], pi / 2), -peak, 1e-9 * peak);
        // What a demodulator sees of it is its harmonics through the high-pass, unless the
        // tilted wave itself clips: its sum's overshoot at the edges does not.
        const std::vector<SimTestSignal> passed = SimConverterLines(lines, c.range);
        if (peak <= c.range) {
            ASSERT_EQ(passed.size(), 1u);
            EXPECT_EQ(passed[0].amplitude, c.amplitude);
            EXPECT_TRUE(passed[0].square);
        } else {
            // Clipped in time: the demodulator sees the fundamental of the tilted wave
            // clipped at the range.
            constexpr int kSteps = 100000;
            std::complex<double> fundamental = 0.0;
            for (int i = 0; i < kSteps; ++i) {
                const double x = 2.0 * pi * (i + 0.5) / kSteps;
                fundamental += std::clamp(SimLineAt(lines[0], x + 0.3), -c.range, c.range) *
                               std::polar(2.0 / kSteps, -x);
            }
            std::complex<double> seen = 0.0;
            for (const SimTestSignal& line : SimSinusoidsOf(passed)) {
                if (line.frequency == c.frequency) {
                    seen += std::polar(line.amplitude, line.phase);
                }
            }
            EXPECT_NEAR(std::abs(seen - fundamental), 0.0, 1e-3 * std::abs(fundamental));
        }
    }
}

TEST(SimConverterModel, ASquareWavesExtremesDoNotHangOnHowItGotThere) {
    // The same output registers give the same wave, whatever was set before: a square wave of
    // output 0 on the 1 V range through AC coupling, after the 10 V range and back.
    SimSignalOutput out{
        .on = true,
        .range = 1.0,
        .channels = {{.enabled = true, .amplitude = 0.5, .square = true, .frequency = 100.0}}};
    const auto span = [&] { return SimSpanOf(SimAcCoupledLines(SimOutputLines(out))); };
    const SimSignalSpan first = span();
    out.range = 10.0;
    out.channels[0].amplitude = 0.05;
    const SimSignalSpan tenVolts = span();
    EXPECT_NEAR(tenVolts.highest, first.highest, 1e-12);
    out.range = 1.0;
    out.channels[0].amplitude = 0.5;
    const SimSignalSpan back = span();
    EXPECT_EQ(back.highest, first.highest);
    EXPECT_EQ(back.lowest, first.lowest);
    const SimConverterExtremes e = SimConverterExtremesOf(back.lowest, back.highest, 1.2);
    EXPECT_EQ(e.max, 54);  // 0.5 V tilted by 2.5 %
    EXPECT_EQ(e.min, -54);
}

// A status block sees what the input carries during its 100 ms: a wave slower than that
// swings through part of its range only, a square wave behind AC coupling is beyond the range
// only in the blocks right after its edges, and a wave that repeats within the block reaches
// what it reaches over a whole period.
TEST(SimConverterModel, AStatusBlockSeesTheSpanOfItsOwnHundredMilliseconds) {
    // 1 V at 1 Hz through AC coupling: the edges (at 0.25 and 0.75 s) jump to
    // 2 / (1 + exp(-1.6 pi)) V, which decays at 2 pi 1.6 per second.
    const std::vector<SimTestSignal> tilted =
        SimAcCoupledLines({{.amplitude = 1.0, .frequency = 1.0, .square = true}});
    const double peak = 2.0 / (1.0 + std::exp(-1.6 * pi));
    const auto level = [&](double since) { return peak * std::exp(-2.0 * pi * 1.6 * since); };
    const SimTestSignal fast{
        .amplitude = 0.4, .frequency = 1000.0, .square = true, .highPass = 1.6};
    struct Case {
        const char* what;
        std::vector<SimTestSignal> lines;
        double from, lowest, highest;
    };
    const Case cases[] = {
        {"the falling edge in the block", tilted, 0.2, -peak, level(0.45)},
        {"50 to 150 ms after it", tilted, 0.3, -level(0.05), -level(0.15)},
        {"the rising edge, 3 s on", tilted, 3.7, -level(0.45), peak},
        {"a 1 Hz sine near its crest",
         {{.amplitude = 1.0, .frequency = 1.0}},
         0.95,
         std::cos(0.1 * pi),
         1.0},
        {"a 2 Hz sine on DC, crossing",
         {{.amplitude = 0.5, .frequency = 2.0, .phase = pi / 2},
          {.amplitude = 0.1, .frequency = 0.0}},
         -0.025,
         0.1 - 0.5 * std::sin(0.3 * pi),
         0.1 + 0.5 * std::sin(0.1 * pi)},
        {"slow lines that do not repeat together",
         {{.amplitude = 0.5, .frequency = 1.0},
          {.amplitude = 0.5, .frequency = std::numbers::sqrt2}},
         0.0,
         0.5 * std::cos(0.2 * pi) + 0.5 * std::cos(0.2 * pi * std::numbers::sqrt2),
         1.0},
        {"a fast wave: its whole period", {fast}, 0.123, -SimLinePeak(fast), SimLinePeak(fast)},
        {"fast lines that do not repeat together: the sum of their peaks",
         {{.amplitude = 0.5, .frequency = 1000.0},
          {.amplitude = 0.25, .frequency = 1000.0 * std::numbers::sqrt2}},
         0.5,
         -0.75,
         0.75},
    };
    for (const Case& c : cases) {
        const SimSignalSpan span = SimSpanDuring(c.lines, c.from, c.from + 0.1);
        EXPECT_NEAR(span.lowest, c.lowest, 1e-4) << c.what;
        EXPECT_NEAR(span.highest, c.highest, 1e-4) << c.what;
    }
    // Over a second, the 1.2 V range clips in the blocks that hold an edge or the 50 ms after
    // it (the tilted level falls to 1.2 V 50.2 ms after the edge), not in every block.
    std::vector<double> clipping;
    for (int k = 0; k < 20; ++k) {
        const double from = 0.1 * k + 0.03;
        if (SimClips(SimSpanDuring(tilted, from, from + 0.1), 1.2)) {
            clipping.push_back(from);
        }
    }
    const std::vector<double> want = {0.23, 0.73, 1.23, 1.73};
    ASSERT_EQ(clipping.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_NEAR(clipping[k], want[k], 1e-9);
    }
    EXPECT_TRUE(SimClips(SimSpanDuring(tilted, 0.3, 0.4), 1.2)) << "50.0 ms after the edge";
    EXPECT_FALSE(SimClips(SimSpanDuring(tilted, 0.31, 0.41), 1.2)) << "60 ms after it";
    // A window of no length reads the whole period, as before the clock runs, and a line
    // whose frequency is not a number what it reaches in any time.
    const SimSignalSpan none = SimSpanDuring(tilted, 0.0, 0.0);
    EXPECT_NEAR(none.highest, peak, 1e-9);
    const std::vector<SimTestSignal> nan = {
        {.amplitude = 0.5, .frequency = 1.0},
        {.amplitude = 0.4, .frequency = std::numeric_limits<double>::quiet_NaN()}};
    EXPECT_EQ(SimSpanDuring(nan, 0.0, 0.1).highest, SimSpanOf(nan).highest);
    EXPECT_EQ(SimSpanDuring(nan, 0.0, 0.1).lowest, SimSpanOf(nan).lowest);
}

}  // namespace
}  // namespace trlab
