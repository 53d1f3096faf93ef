// The simulated PLL's loop: it locks an oscillator 500 Hz off onto a signal in the time a
// linear loop model with the same filter and gains gives, at two bandwidths, and answers a kick
// of the signal's phase as that model does; it locks with positive gains only, never with
// P = I = 0, at the harmonic (a square wave's 17th too) and set-point it is given, and not
// beyond its range; a filter that follows the oscillator's track sees the loop's error move;
// and its error word.
#include "sim/models/sim_pll_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "sim/models/sim_demod_filter.h"
#include "sim/models/sim_oscillator_track.h"
#include "support/pll_linear_loop.h"

namespace trlab {
namespace {

constexpr double kCenter = 1e6;
constexpr double kOffset = 500.0;

// The gains of a PI loop (H = 1, no filter) with natural frequency `hz` and damping `zeta`:
// phase'' + 360 P phase' + 360 I phase = 0.
SimPllSettings loopOf(double hz, double zeta, double timeConstant) {
    const double w = 2.0 * std::numbers::pi * hz;
    SimPllSettings s;
    s.center = kCenter;
    s.range = 10e3;
    s.p = 2.0 * zeta * w / 360.0;
    s.i = w * w / 360.0;
    s.filter = {1, timeConstant};
    return s;
}

// The last time |error| was above `within` degrees, with the error sampled every `every` s
// for `span` s.
template <class ErrorAt>
double lockTime(ErrorAt errorAt, double span, double every, double within) {
    double last = 0.0;
    for (double t = every; t <= span; t += every) {
        if (std::fabs(errorAt(t)) > within) {
            last = t;
        }
    }
    return last;
}

std::vector<SimTestSignal> signalAt(double frequency) {
    return {SimTestSignal{.amplitude = 1.0, .frequency = frequency}};
}

TEST(SimPllModel, LocksInTheTimeALinearLoopModelGives) {
    for (const double bandwidth : {200.0, 400.0}) {
        // Critically damped, so that the lock time does not jump from one swing to the next;
        // two sections of 10 us keep the mixer's sum-frequency product out of the phase.
        SimPllSettings settings = loopOf(bandwidth, 1.0, 10e-6);
        settings.filter.order = 2;
        SimPllLoop loop(settings, 0.0, kCenter, 0.0);
        std::mt19937_64 random(1);
        const std::vector<SimTestSignal> lines = signalAt(kCenter + kOffset);
        loop.runTo(0.0, lines, 0.0, random);
        test::PllLinearLoop model(settings.p, settings.i, settings.filter.order,
                                  settings.filter.timeConstant, kOffset, loop.error());

        const auto simulated = [&](double t) {
            loop.runTo(t, lines, 0.0, random);
            return loop.error();
        };
        const auto linear = [&](double t) { return model.runTo(t); };
        const double span = 20.0 / bandwidth;
        const double expected = lockTime(linear, span, 1e-5, 1.0);
        const double measured = lockTime(simulated, span, 1e-5, 1.0);
        // A loop of this bandwidth takes a few periods of it.
        EXPECT_GT(expected, 0.5 / bandwidth) << bandwidth;
        EXPECT_LT(expected, 5.0 / bandwidth) << bandwidth;
        EXPECT_NEAR(measured, expected, 0.03 * expected) << bandwidth;
        // Locked: the oscillator at the signal's frequency, the error gone.
        EXPECT_NEAR(loop.frequency(), kCenter + kOffset, 0.1) << bandwidth;
        EXPECT_LT(std::fabs(loop.error()), 0.3) << bandwidth;
    }
}

// A locked loop kicked by a step of its input's phase swings back past the lock as far as the
// linear model with the detector's filter says: for the client docs' recipe (damping 1 with
// ORDER x TIMECONSTANT = 1 / (20 w)), for filters long enough to take the damping down (the
// recipe's earlier example, 1 / (8 w) with two sections, undershoots nearly twice as far), and with
// another order and harmonic.
TEST(SimPllModel, AKickedLoopUndershootsAsTheLinearModelWithItsFilterGives) {
    struct Case {
        unsigned order;
        double filterLag;  // ORDER x TIMECONSTANT x w
        unsigned harmonic;
        double undershoot;  // the linear model's, percent
    };
    const double w = 2.0 * std::numbers::pi * 200.0;
    for (const Case& c : {Case{2, 1.0 / 20, 1, 14.6}, Case{2, 1.0 / 4, 1, 26.1},
                          Case{1, 1.0 / 8, 1, 17.0}, Case{4, 1.0 / 16, 2, 14.9}}) {
        SimPllSettings settings = loopOf(200.0, 1.0, c.filterLag / (w * c.order));
        settings.filter.order = c.order;
        settings.harmonic = c.harmonic;
        // The loop's own gains count at the detector: H times the oscillator's phase.
        settings.p /= c.harmonic;
        settings.i /= c.harmonic;
        const test::PllKickResponse linear =
            test::PllKickResponseOf(settings.p * c.harmonic, settings.i * c.harmonic, c.order,
                                    settings.filter.timeConstant);
        EXPECT_NEAR(100.0 * linear.undershoot, c.undershoot, 0.1) << c.order << " " << c.filterLag;

        // Locked from the start: the signal at the centre, in phase.
        SimPllLoop loop(settings, 0.0, kCenter, 0.0);
        std::mt19937_64 random(6);
        SimTestSignal signal{.amplitude = 1.0, .frequency = c.harmonic * kCenter};
        loop.runTo(0.01, {signal}, 0.0, random);
        // (One section lets through a ripple of the sum-frequency product of 0.05 degrees.)
        ASSERT_LT(std::fabs(loop.error()), 0.1) << c.order;
        constexpr double kKick = 30.0;  // degrees at the detector
        signal.phase += kKick * std::numbers::pi / 180.0;
        double peak = 0.0, deepest = 0.0, deepestAt = 0.0;
        for (double t = 0.01; t < 0.01 + 15.0 / w; t += 2e-6) {
            loop.runTo(t, {signal}, 0.0, random);
            peak = std::max(peak, loop.error());
            if (loop.error() < deepest) {
                deepest = loop.error();
                deepestAt = t - 0.01;
            }
        }
        EXPECT_NEAR(peak / kKick, linear.peak, 0.015) << c.order << " " << c.filterLag;
        EXPECT_NEAR(-deepest / kKick, linear.undershoot, 0.01) << c.order << " " << c.filterLag;
        // (A broad minimum: the ripple of one section moves it a little.)
        EXPECT_NEAR(deepestAt, linear.undershootAt, 0.06 * linear.undershootAt) << c.order;
    }
}

TEST(SimPllModel, LocksWithPositiveGainsAtItsHarmonicAndSetPointWithinItsRange) {
    struct Case {
        const char* what;
        double sign;  // of P and I
        unsigned harmonic;
        double signal;    // Hz
        double setpoint;  // degrees
        double range;     // Hz
        bool locks;       // then the oscillator ends at the signal's frequency over the harmonic
        // The signal is the harmonic of a square wave (at the signal's frequency over the
        // harmonic); the gains count the harmonic in.
        bool square = false;
    };
    const Case cases[] = {
        {"locks", 1.0, 1, kCenter + kOffset, 0.0, 10e3, true},
        {"set-point", 1.0, 1, kCenter + kOffset, 30.0, 10e3, true},
        {"second harmonic", 1.0, 2, 2.0 * (kCenter + kOffset), 0.0, 10e3, true},
        {"signal below", 1.0, 1, kCenter - kOffset, 0.0, 10e3, true},
        // Negative gains push the oscillator away: the phase keeps slipping.
        {"negative gains", -1.0, 1, kCenter + kOffset, 0.0, 10e3, false},
        // The signal lies beyond the range: the oscillator cannot reach it.
        {"out of range", 1.0, 1, kCenter + kOffset, 0.0, 200.0, false},
        // No gains: the oscillator stays at its centre and the phase slips.
        {"no gains", 0.0, 1, kCenter + kOffset, 0.0, 10e3, false},
        // A square wave's 17th harmonic, beyond the lines that make its shape.
        {"square's 17th", 1.0, 17, 17.0 * kCenter + kOffset, 0.0, 10e3, true, true},
    };
    for (const Case& c : cases) {
        SimPllSettings settings = loopOf(200.0, 1.0, 100e-6);
        settings.filter.order = 2;
        settings.p *= c.sign;
        settings.i *= c.sign;
        settings.harmonic = c.harmonic;
        settings.setpoint = c.setpoint;
        settings.range = c.range;
        std::vector<SimTestSignal> lines = signalAt(c.signal);
        if (c.square) {
            settings.p /= c.harmonic;
            settings.i /= c.harmonic;
            lines.front().frequency /= c.harmonic;
            lines.front().square = true;
        }
        SimPllLoop loop(settings, 0.0, kCenter, 0.0);
        std::mt19937_64 random(2);
        loop.runTo(0.1, lines, 0.0, random);
        // The error over the next 0.1 s, sampled off the slip's period, as the lock handler
        // judges it: the RMS of recent errors below 20 degrees means locked.
        double sum = 0.0;
        int n = 0;
        double lowest = loop.frequency(), highest = loop.frequency();
        for (double t = 0.1007; t < 0.2; t += 0.0007, ++n) {
            loop.runTo(t, lines, 0.0, random);
            sum += loop.error() * loop.error();
            lowest = std::min(lowest, loop.frequency());
            highest = std::max(highest, loop.frequency());
        }
        const double rms = std::sqrt(sum / n);
        const double target = c.signal / c.harmonic;
        if (c.locks) {
            EXPECT_LT(rms, 0.5) << c.what;
            EXPECT_NEAR(lowest, target, 0.01) << c.what;
            EXPECT_NEAR(highest, target, 0.01) << c.what;
        } else {
            EXPECT_GT(rms, 60.0) << c.what;
            EXPECT_GT(std::fabs(loop.frequency() - target), 100.0) << c.what;
        }
        EXPECT_GE(lowest, kCenter - c.range) << c.what;
        EXPECT_LE(highest, kCenter + c.range) << c.what;
        if (c.sign == 0.0) {
            EXPECT_EQ(lowest, kCenter);
            EXPECT_EQ(highest, kCenter);
        }
    }
}

TEST(SimPllModel, WithNothingOnItsInputItsPhaseIsNoise) {
    SimPllLoop loop(loopOf(200.0, 1.0, 1e-3), 0.0, kCenter, 0.0);
    std::mt19937_64 random(3);
    double sum = 0.0;
    int n = 0;
    for (double t = 0.01; t < 1.0; t += 0.01, ++n) {
        loop.runTo(t, {}, 0.0, random);
        sum += loop.error() * loop.error();
    }
    EXPECT_GT(std::sqrt(sum / n), 60.0);
}

// A filter like the detector's on the same input that follows the oscillator's track stretch
// by stretch, as a demodulator on the oscillator does, reads the loop's error at every step:
// through the lock, a 90 degree step of the input's phase (which shows, and is pulled back)
// and a 20 kHz/s ramp of its frequency, which the loop follows R / I degrees behind, as a
// linear type-2 loop does.
TEST(SimPllModel, AFilterFollowingItsTrackReadsTheLoopsError) {
    SimPllSettings settings = loopOf(200.0, 1.0, 100e-6);
    settings.filter.order = 2;
    SimPllLoop loop(settings, 0.0, kCenter, 0.0);
    std::mt19937_64 random(4), unused(5);
    SimTestSignal signal{.amplitude = 1.0, .frequency = kCenter + kOffset};
    loop.runTo(0.0, {signal}, 0.0, random);

    double at = 0.0;
    double hz = kCenter;
    const auto take = [&] {
        // The input as the loop takes it, from where the loop stands.
        SimDemodSetup setup;
        setup.referenceFrequency = hz;
        return SimMixerProducts({signal}, setup, at, loop.track().turnsAt(at));
    };
    SimDemodFilter follower(take(), settings.filter, 0.0, unused);
    const auto follow = [&](double until) {
        for (const SimOscillatorTrack::Stretch* next = loop.track().after(at);
             next != nullptr && next->start <= until; next = loop.track().after(at)) {
            follower.advance(next->start - at, unused);
            at = next->start;
            follower.retune(next->frequency - hz);
            hz = next->frequency;
        }
        follower.advance(until - at, unused);
        at = until;
        return std::arg(follower.output()) * 180.0 / std::numbers::pi;
    };

    constexpr double kBlock = 100e-6;  // the input changes between blocks
    constexpr double kStep = 0.1, kRamp = 0.2, kEnd = 0.35, kRate = 20e3;
    const double lag = kRate / settings.i;
    double highest = 0.0, worst = 0.0;
    std::vector<double> ramped;
    for (double t = kBlock; t <= kEnd + 1e-9; t += kBlock) {
        const double start = t - kBlock;
        if (std::fabs(start - kStep) < 1e-9) {
            signal.phase += std::numbers::pi / 2;
        }
        if (start > kRamp - 1e-9) {
            // Continuous in phase at the block's start.
            const double frequency = signal.frequency + kRate * kBlock;
            signal.phase += 2.0 * std::numbers::pi * (signal.frequency - frequency) * start;
            signal.frequency = frequency;
        }
        follow(loop.time());
        follower.change(take(), settings.filter, false);
        loop.runTo(t, {signal}, 0.0, random);
        const double seen = follow(loop.time());
        worst = std::max(worst, std::fabs(seen - loop.error()));
        if (start >= kStep && start < kStep + 0.01) {
            highest = std::max(highest, seen);
        }
        if (start > kRamp + 0.1) {
            ramped.push_back(seen);
        }
    }
    EXPECT_LT(worst, 0.01);
    EXPECT_GT(highest, 45.0);
    ASSERT_FALSE(ramped.empty());
    for (double seen : ramped) {
        EXPECT_NEAR(seen, lag, 0.1);
    }
    // Locked on the ramp: the oscillator runs at the input's frequency, its phase behind.
    EXPECT_NEAR(loop.frequency(), signal.frequency, 2.0 * kRate * kBlock);
}

// The track holds each step's frequency and the phase it starts from; it is searched by time,
// runs on at its last frequency and forgets what lies before a time.
TEST(SimPllModel, TheTrackIsTheOscillatorsPath) {
    SimOscillatorTrack track;
    track.hold(1.0, 100.0, 0.25);
    track.hold(2.0, 100.0, 0.25);  // the same frequency: it only runs on
    track.hold(3.0, 50.0, 0.75);
    EXPECT_EQ(track.size(), 2u);
    EXPECT_EQ(track.at(0.5).frequency, 100.0);  // before the first: the first
    EXPECT_EQ(track.at(2.9).frequency, 100.0);
    EXPECT_EQ(track.at(3.0).frequency, 50.0);
    EXPECT_EQ(track.after(1.0)->start, 3.0);
    EXPECT_EQ(track.after(3.0), nullptr);
    EXPECT_NEAR(track.turnsAt(1.005), 0.75, 1e-9);
    EXPECT_NEAR(track.turnsAt(3.01), 0.25, 1e-9);
    track.forgetBefore(2.5);
    EXPECT_EQ(track.size(), 2u);  // the stretch in force at 2.5 stays
    track.forgetBefore(3.5);
    EXPECT_EQ(track.size(), 1u);
    EXPECT_EQ(SimOscillatorWord(1e6), 1340357031956ull);
    EXPECT_EQ(SimOscillatorWord(-5.0), 0u);
}

TEST(SimPllModel, StepsAreShortAgainstFilterAndGains) {
    SimPllSettings slow;
    slow.filter = {4, 0.5};
    EXPECT_NEAR(SimPllStep(slow), 1e-3, kSimPllUpdatePeriod);
    SimPllSettings fast = loopOf(400.0, 1.0, 1e-3);
    const double step = SimPllStep(fast);
    EXPECT_LE(step * 360.0 * fast.p, 0.05 + 1e-9);
    EXPECT_NEAR(std::remainder(step, kSimPllUpdatePeriod), 0.0, 1e-15);
    SimPllSettings extreme;
    extreme.p = 1e9;
    extreme.filter = {1, 1e-9};
    EXPECT_NEAR(SimPllStep(extreme), 8 * kSimPllUpdatePeriod, 1e-15);
}

TEST(SimPllModel, ErrorWordIs18BitTwosComplement) {
    struct Case {
        double degrees;
        uint32_t word;
    };
    for (const Case& c :
         {Case{359.99725341796875, 0x1FFFF}, Case{-360.0, 0x20000}, Case{1000.0, 0x1FFFF},
          Case{-1000.0, 0x20000}, Case{-0.00274658203125, 0x3FFFF}, Case{0.0, 0}, Case{90.0, 32768},
          Case{std::nan(""), 0x20000}}) {
        EXPECT_EQ(SimPllErrorWord(c.degrees), c.word) << c.degrees;
    }
}

}  // namespace
}  // namespace trlab
