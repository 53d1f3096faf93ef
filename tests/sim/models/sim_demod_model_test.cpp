// The simulated demodulator's physics: the filter's closed form, a tuned demodulator's
// vector, a detuned one's roll-off and rotation, the reference phase, and the mixer's 2f
// product as the low-pass and the sinc filter leave it, run through the filter in time.
#include "sim/models/sim_demod_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "sim/models/sim_demod_filter.h"

namespace trlab {
namespace {

using std::numbers::pi;
using std::numbers::sqrt2;

TEST(SimLowPassResponse, IsOneOverOnePlusJOmegaTauToTheOrder) {
    struct Case {
        double offset, tau;
        unsigned order;
        double magnitude, phase;
    };
    const double corner = 1.0 / (2.0 * pi);  // 2 pi df tau = 1 at tau = 1 s
    const Case cases[] = {
        {0.0, 1.0, 4, 1.0, 0.0},
        {corner, 1.0, 1, 1.0 / sqrt2, -pi / 4},
        {corner, 1.0, 2, 0.5, -pi / 2},
        {-corner, 1.0, 3, std::pow(0.5, 1.5), 3 * pi / 4},
        {10 * corner, 1.0, 8, std::pow(101.0, -4.0), std::remainder(-8 * std::atan(10.0), 2 * pi)},
    };
    for (const Case& c : cases) {
        const std::complex<double> h = SimLowPassResponse(c.offset, c.tau, c.order);
        EXPECT_NEAR(std::abs(h), c.magnitude, 1e-12 * c.magnitude) << c.order;
        EXPECT_NEAR(std::arg(h), c.phase, 1e-12) << c.order;
    }
}

TEST(SimDemodModel, TunedDemodulatorReportsRmsAmplitudeAtTheSignalsPhase) {
    const SimDemodModel model(
        SimSineLine({.amplitude = 0.8, .frequency = 1234.5, .phase = 0.7}),
        {.referenceFrequency = 1234.5, .phaseShift = 0.2, .order = 4, .timeConstant = 0.01});
    // The 2f product ripples by |H(2f)| of it, about 2e-9 here.
    for (double t : {0.0, 0.123, 17.5}) {
        const std::complex<double> z = model.output(t);
        EXPECT_NEAR(std::abs(z), 0.8 / sqrt2, 2e-9) << t;
        EXPECT_NEAR(std::arg(z), 0.5, 3e-9) << t;
    }
}

// The instrument's waves are sines and a demodulator's reference is its oscillator's sine:
// besides a sine reading at its own phase (above), a DC level D read at 0 Hz gives X = 0,
// Y = sqrt(2) D, turned by the phase shift as any line, and a sine standing at 0 Hz is the
// level its phase puts it at (nothing at phase 0). The closed form and the mixer agree.
TEST(SimDemodModel, ADcLevelReadsInYTurnedByThePhaseShift) {
    struct Case {
        const char* what;
        SimTestSignal line;
        double shift;
        std::complex<double> want;
    };
    const SimTestSignal level{.amplitude = 0.3, .frequency = 0.0};
    const Case cases[] = {
        {"a level", level, 0.0, {0.0, 0.3 * sqrt2}},
        {"a negative level", {.amplitude = -0.3, .frequency = 0.0}, 0.0, {0.0, -0.3 * sqrt2}},
        {"shifted a quarter turn", level, pi / 2, {0.3 * sqrt2, 0.0}},
        {"shifted 30 degrees", level, pi / 6, std::polar(0.3 * sqrt2, pi / 3)},
        {"a sine standing at 30 degrees",
         SimSineLine({.amplitude = 0.5, .frequency = 0.0, .phase = pi / 6}),
         0.0,
         {0.0, 0.25 * sqrt2}},
        {"a sine standing at 0", SimSineLine({.amplitude = 0.5, .frequency = 0.0}), 0.0, 0.0},
    };
    for (const Case& c : cases) {
        const SimDemodSetup setup{
            .referenceFrequency = 0.0, .phaseShift = c.shift, .order = 4, .timeConstant = 0.01};
        EXPECT_NEAR(std::abs(SimDemodModel(c.line, setup).output(0.37) - c.want), 0.0, 1e-12)
            << c.what;
        EXPECT_NEAR(std::abs(SimDemodReading({c.line}, setup, 0.37, 0.0) - c.want), 0.0, 1e-12)
            << c.what;
    }
}

TEST(SimDemodModel, DetunedDemodulatorShowsTheRollOffAndTurnsAtTheOffset) {
    const double tau = 0.002;
    const double offset = 3.0 / (2.0 * pi * tau);  // 2 pi df tau = 3
    for (unsigned order : {1u, 3u, 8u}) {
        const SimDemodModel model({.amplitude = 2.0, .frequency = 5e6 + offset, .phase = 0.0},
                                  {.referenceFrequency = 5e6, .order = order, .timeConstant = tau});
        const double want = 2.0 / sqrt2 * std::pow(10.0, -0.5 * order);
        // Beside it, what the filter leaves of the sum-frequency product.
        const double ripple = 2.0 / sqrt2 * std::abs(SimLowPassResponse(1e7, tau, order));
        EXPECT_NEAR(std::abs(model.output(0.0)), want, 1e-11 * want + ripple) << order;
        // A quarter turn of the offset later the vector has turned by 90 degrees.
        const std::complex<double> ratio = model.output(0.25 / offset) / model.output(0.0);
        EXPECT_NEAR(std::arg(ratio), pi / 2, 1e-9 + 3.0 * ripple / want) << order;
    }
}

TEST(SimDemodModel, ReferencePhase) {
    const SimDemodModel model({.amplitude = 1.0, .frequency = 100.0},
                              {.referenceFrequency = 100.0, .phaseShift = pi});
    EXPECT_NEAR(model.referencePhase(0.0), 0.5, 1e-12);
    EXPECT_NEAR(model.referencePhase(0.0025), 0.75, 1e-12);
    EXPECT_NEAR(model.referencePhase(0.005), 0.0, 1e-12);
}

// With the reference where frequency x time puts it, the reading is the model's output; a
// reference that lags by a quarter turn turns the vector forward by 90 degrees.
TEST(SimDemodModel, ReadingWithAnAccumulatedReferencePhase) {
    const std::vector<SimTestSignal> lines = {{.amplitude = 1.0, .frequency = 1000.0},
                                              {.amplitude = 0.5, .frequency = 1010.0}};
    const SimDemodSetup setup{
        .referenceFrequency = 1000.0, .phaseShift = 0.3, .order = 2, .timeConstant = 0.01};
    const double t = 0.0123;
    const std::complex<double> want =
        SimDemodModel(lines[0], setup).output(t) + SimDemodModel(lines[1], setup).output(t);
    const std::complex<double> got = SimDemodReading(lines, setup, t, 1000.0 * t);
    EXPECT_NEAR(std::abs(got - want), 0.0, 1e-9);
    const std::complex<double> lagging = SimDemodReading(lines, setup, t, 1000.0 * t - 0.25);
    EXPECT_NEAR(std::abs(lagging - want * std::complex<double>(0.0, 1.0)), 0.0, 1e-9);
}

// A demodulator at harmonic h of a square wave of peak A (the sign of a sine) reads its odd
// harmonics at every h it can select, 4 A / (pi h sqrt 2), at h times the square's phase, and
// next to nothing at even h; behind a high-pass (AC coupling, a device under test's corner)
// each takes the high-pass's gain and phase at h f. A 1 kHz square, filter 10 ms x 4.
TEST(SimDemodModel, ASquareWaveReadsAtEveryHarmonicADemodulatorSelects) {
    struct Case {
        unsigned harmonic;
        double highPass;  // Hz
    };
    const double f = 1000.0, a = 0.8, phase = 0.1;
    for (const Case& c :
         {Case{1, 0.0}, Case{3, 0.0}, Case{15, 0.0}, Case{17, 0.0}, Case{19, 0.0}, Case{63, 0.0},
          Case{65, 0.0}, Case{1023, 0.0}, Case{2, 0.0}, Case{16, 0.0}, Case{18, 0.0},
          Case{1022, 0.0}, Case{17, 1.6}, Case{101, 20e3}}) {
        const SimTestSignal square = SimSineLine({.amplitude = a,
                                                  .frequency = f,
                                                  .phase = phase,
                                                  .square = true,
                                                  .highPass = c.highPass});
        const SimDemodSetup setup{
            .referenceFrequency = c.harmonic * f, .order = 4, .timeConstant = 0.01};
        const double t = 0.5;
        const std::complex<double> got =
            SimDemodReading({square}, setup, t, setup.referenceFrequency * t);
        std::complex<double> want = 0.0;
        if (c.harmonic % 2 == 1) {
            const double h = c.harmonic;
            want = std::polar(4.0 * a / (pi * h * sqrt2), h * phase);
            if (c.highPass > 0.0) {
                const std::complex<double> u(0.0, h * f / c.highPass);
                want *= u / (1.0 + u);
            }
        }
        // The neighbours 2 f away ripple through the filter by far less than this.
        EXPECT_NEAR(std::abs(got - want), 0.0, 1e-6 * a) << c.harmonic << " " << c.highPass;
    }
}

// A tuned demodulator's R, run through the filter in time, ripples at 2f between
// (A / sqrt 2)(1 - |H(2f)|) and (A / sqrt 2)(1 + |H(2f)|), H the low-pass's response times
// the sinc filter's when it is on; on the sinc grid (f = 210 MHz / 456 / m) the sinc filter
// averages over whole periods of the reference and takes the ripple away.
TEST(SimDemodModel, TheTwoFProductRipplesAsTheFilterLeavesItAndTheSincFilterRemovesIt) {
    struct Case {
        double frequency, timeConstant;
        unsigned order;
        bool sinc;
    };
    const double grid = 210e6 / 456.0;
    const Case cases[] = {
        {10.0, 0.01, 1, false},  // +-0.22 V on 0.35 V for 0.5 V peak
        {10.0, 0.01, 4, false},       {10.0, 0.1, 1, false},      {100.0, 0.001, 2, false},
        {1000.0, 1e-4, 3, false},     {50.0, 0.005, 8, false},    {grid / 4605, 0.01, 1, true},
        {grid / 461, 0.001, 2, true}, {grid / 46, 1e-4, 1, true},
    };
    const double amplitude = 0.5;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frequency << " Hz, order " << c.order << ", "
                                        << c.timeConstant << " s, sinc " << c.sinc);
        const SimDemodSetup setup{.referenceFrequency = c.frequency,
                                  .phaseShift = 0.3,
                                  .order = c.order,
                                  .timeConstant = c.timeConstant,
                                  .sinc = c.sinc};
        const std::vector<SimTestSignal> signal = {
            {.amplitude = amplitude, .frequency = c.frequency, .phase = 0.1}};
        std::mt19937_64 random(1);
        SimDemodFilter filter(SimMixerProducts(signal, setup, 0.0, 0.0), {c.order, c.timeConstant},
                              0.0, random);
        std::complex<double> h = SimLowPassResponse(-2.0 * c.frequency, c.timeConstant, c.order);
        if (c.sinc) {
            h *= SimSincResponse(-2.0 * c.frequency, c.frequency);
        }
        const double mean = amplitude / sqrt2;
        double highest = 0.0, lowest = 1.0;
        const double dt = 1.0 / (c.frequency * 400.0);
        for (int i = 1; i <= 400; ++i) {  // one period of the reference, two of the ripple
            const std::complex<double> z = filter.advance(dt, random);
            highest = std::max(highest, std::abs(z));
            lowest = std::min(lowest, std::abs(z));
            // The filter in time stays on the closed form.
            const double t = i * dt;
            EXPECT_NEAR(std::abs(z - SimDemodReading(signal, setup, t, c.frequency * t)), 0.0,
                        1e-9);
        }
        EXPECT_NEAR(highest, mean * (1.0 + std::abs(h)), 2e-4 * mean);
        EXPECT_NEAR(lowest, mean * (1.0 - std::abs(h)), 2e-4 * mean);
        if (c.sinc) {
            EXPECT_LT(highest - lowest, 1e-9);
        }
    }
    // 0.5 V at 10 Hz, order 1, 10 ms: R swings by about +-0.22 V about 0.354 V.
    EXPECT_NEAR(0.5 / sqrt2 * std::abs(SimLowPassResponse(20.0, 0.01, 1)), 0.22, 0.005);
    // The sinc filter passes what stands still and what turns slowly.
    EXPECT_NEAR(std::abs(SimSincResponse(0.0, 100.0)), 1.0, 1e-12);
    EXPECT_NEAR(std::abs(SimSincResponse(1.0, 100.0)), 1.0, 1e-3);
}

}  // namespace
}  // namespace trlab
