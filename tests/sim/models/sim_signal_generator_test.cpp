// The test signal's generator: its wave stays continuous through changes of frequency, in
// time, and its asked phase turns it by the difference at the moment of a change.
#include "sim/models/sim_signal_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace trlab {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The difference of two angles, brought into -pi..pi.
double angleBetween(double a, double b) {
    return std::remainder(a - b, kTwoPi);
}

// The wave's angle at `t` (of its sine) as its line gives it, the whole turns left out first.
double angleAt(const SimTestSignal& line, double t) {
    const double turns = line.frequency * t;
    return kTwoPi * (turns - std::floor(turns)) + line.phase + kSimSineLag;
}

TEST(SimSignalGenerator, AFrequencyChangeKeepsTheWaveContinuousWhenItComesAndLate) {
    struct Case {
        double from, to, at;  // Hz, Hz, s
    };
    const Case cases[] = {
        {1000.0, 1000.5, 0.0137},   // a small step early
        {1e6, 1.001e6, 2.5},        // 1 kHz up after a while: 2500 turns of difference
        {1e6, 999'000.25, 3600.0},  // an hour on: no precision lost
        {5e6, 0.0, 0.31},           // to a standstill
        {0.0, 1e3, 7.0},            // from one
        {1e3, -1e3, 0.25},          // through 0 to negative
    };
    for (const Case& c : cases) {
        SimSignalGenerator g({.amplitude = 0.5, .frequency = c.from, .phase = 0.7});
        const SimTestSignal before = g.line();
        EXPECT_NEAR(angleAt(before, 0.0), 0.7, 1e-15)
            << "one frequency since 0: the asked phase at 0";
        g.set({.amplitude = 0.5, .frequency = c.to, .phase = 0.7}, c.at);
        EXPECT_EQ(g.line().frequency, c.to);
        EXPECT_EQ(g.asked().phase, 0.7);
        EXPECT_NEAR(angleBetween(angleAt(g.line(), c.at), angleAt(before, c.at)), 0.0, 1e-6)
            << c.from << " -> " << c.to << " at " << c.at;
        EXPECT_LE(std::fabs(g.line().phase), std::numbers::pi);
        // The wave itself: no step at the change, and the slope keeps its sign.
        EXPECT_NEAR(SimSinusoidsAt({g.line()}, c.at), SimSinusoidsAt({before}, c.at), 1e-6);
    }
}

TEST(SimSignalGenerator, ARampOfStepsRunsOnTheIntegralOfTheFrequency) {
    // 200 steps of 1 ms, 20 Hz apart (a 20 kHz/s ramp from 1 MHz): the angle is 2 pi times the
    // frequency integrated over time, plus the asked phase.
    SimSignalGenerator g({.amplitude = 1.0, .frequency = 1e6, .phase = -0.3});
    double integral = 0.0;  // turns beyond 1 MHz x t
    double t = 0.0;
    for (int k = 1; k <= 200; ++k) {
        integral += 20.0 * (k - 1) * 1e-3;
        t = k * 1e-3;
        g.set({.amplitude = 1.0, .frequency = 1e6 + 20.0 * k, .phase = -0.3}, t);
    }
    const double want = kTwoPi * (integral - std::floor(integral)) - 0.3;  // 1 MHz x t: whole
    EXPECT_NEAR(angleBetween(angleAt(g.line(), t), want), 0.0, 1e-6);
    // And on at the last frequency.
    const double later = t + 0.0123;
    const double on = integral + (1e6 + 4000.0) * 0.0123;
    EXPECT_NEAR(angleBetween(angleAt(g.line(), later), kTwoPi * (on - std::floor(on)) - 0.3), 0.0,
                1e-6);
}

TEST(SimSignalGenerator, ANewPhaseTurnsTheWaveByTheDifferenceAtTheChange) {
    SimSignalGenerator g({.amplitude = 1.0, .frequency = 1000.0, .phase = 0.25});
    const SimTestSignal before = g.line();
    // A quarter turn on, with and without a frequency change (-1.5 pi from there is a
    // quarter turn on again); amplitude and noise as asked.
    g.set({.amplitude = 2.0,
           .frequency = 1000.0,
           .phase = 0.25 + std::numbers::pi / 2,
           .noise = 1e-6},
          1.2345);
    EXPECT_NEAR(angleBetween(angleAt(g.line(), 1.2345), angleAt(before, 1.2345)),
                std::numbers::pi / 2, 1e-9);
    EXPECT_EQ(g.line().amplitude, 2.0);
    EXPECT_EQ(g.line().noise, 1e-6);
    const SimTestSignal turned = g.line();
    g.set({.amplitude = 2.0, .frequency = 1500.0, .phase = 0.25 - std::numbers::pi}, 2.5);
    EXPECT_NEAR(angleBetween(angleAt(g.line(), 2.5), angleAt(turned, 2.5)), std::numbers::pi / 2,
                1e-9);
    // Set again as it stands: nothing moves.
    const SimTestSignal now = g.line();
    g.set(g.asked(), 9.75);
    EXPECT_NEAR(angleBetween(g.line().phase, now.phase), 0.0, 1e-9);
}

// A phase that is not a number starts the sine afresh, whether asked at the start or in a
// change, and a finite phase after it does the same: never a cosine (a quarter turn off).
TEST(SimSignalGenerator, APhaseThatIsNotANumberStartsTheSineAfreshAtEveryStep) {
    const double nan = std::nan("");
    const SimSignalGenerator fresh({.amplitude = 1.0, .frequency = 1e3, .phase = nan});
    SimSignalGenerator changed({.amplitude = 1.0, .frequency = 1e3, .phase = 0.0});
    changed.set({.amplitude = 1.0, .frequency = 1e3, .phase = nan}, 0.0);
    EXPECT_NEAR(angleBetween(changed.line().phase, fresh.line().phase), 0.0, 1e-12);
    changed.set({.amplitude = 1.0, .frequency = 1e3, .phase = 0.0}, 0.0);
    const SimSignalGenerator zero({.amplitude = 1.0, .frequency = 1e3, .phase = 0.0});
    EXPECT_NEAR(angleBetween(changed.line().phase, zero.line().phase), 0.0, 1e-12);
}

}  // namespace
}  // namespace trlab
