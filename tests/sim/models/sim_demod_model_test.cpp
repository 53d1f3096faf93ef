// The simulated demodulator's physics: the filter's closed form, a tuned demodulator's
// constant vector, a detuned one's roll-off and rotation, the reference phase and the noise.
#include "sim/models/sim_demod_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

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
        {.amplitude = 0.8, .frequency = 1234.5, .phase = 0.7},
        {.referenceFrequency = 1234.5, .phaseShift = 0.2, .order = 4, .timeConstant = 0.01});
    for (double t : {0.0, 0.123, 17.5}) {
        const std::complex<double> z = model.output(t);
        EXPECT_NEAR(std::abs(z), 0.8 / sqrt2, 1e-12) << t;
        EXPECT_NEAR(std::arg(z), 0.5, 1e-12) << t;
    }
}

TEST(SimDemodModel, DetunedDemodulatorShowsTheRollOffAndTurnsAtTheOffset) {
    const double tau = 0.002;
    const double offset = 3.0 / (2.0 * pi * tau);  // 2 pi df tau = 3
    for (unsigned order : {1u, 3u, 8u}) {
        const SimDemodModel model(
            {.amplitude = 2.0, .frequency = 5000.0 + offset, .phase = 0.0},
            {.referenceFrequency = 5000.0, .order = order, .timeConstant = tau});
        const double want = 2.0 / sqrt2 * std::pow(10.0, -0.5 * order);
        EXPECT_NEAR(std::abs(model.output(0.0)), want, 1e-12 * want) << order;
        // A quarter turn of the offset later the vector has turned by 90 degrees.
        const std::complex<double> ratio = model.output(0.25 / offset) / model.output(0.0);
        EXPECT_NEAR(std::arg(ratio), pi / 2, 1e-9) << order;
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
    const SimDemodSetup setup{.referenceFrequency = 1000.0, .phaseShift = 0.3, .order = 2,
                              .timeConstant = 0.01};
    const double t = 0.0123;
    const std::complex<double> want = SimDemodModel(lines[0], setup).output(t) +
                                      SimDemodModel(lines[1], setup).output(t);
    const std::complex<double> got = SimDemodReading(lines, setup, t, 1000.0 * t);
    EXPECT_NEAR(std::abs(got - want), 0.0, 1e-9);
    const std::complex<double> lagging = SimDemodReading(lines, setup, t, 1000.0 * t - 0.25);
    EXPECT_NEAR(std::abs(lagging - want * std::complex<double>(0.0, 1.0)), 0.0, 1e-9);
}

}  // namespace
}  // namespace trlab
