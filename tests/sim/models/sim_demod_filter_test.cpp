// The demodulator's filter running in time: step responses against the closed form of an
// n-stage cascade, what a change of the input or the settings does to the output, and the
// noise's statistics through the same filter.
#include "sim/models/sim_demod_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "sim/models/sim_demod_model.h"
#include "sim/models/sim_noise_model.h"

namespace trlab {
namespace {

// The step response of `order` equal first-order sections at t / tau = x:
// 1 - e^(-x) sum_{k < order} x^k / k!.
double cascadeStep(unsigned order, double x) {
    double sum = 0.0, term = 1.0;
    for (unsigned k = 0; k < order; ++k) {
        sum += term;
        term *= x / (k + 1);
    }
    return 1.0 - std::exp(-x) * sum;
}

TEST(SimDemodFilter, StepResponseIsTheCascadesWhateverTheStep) {
    struct Case {
        unsigned order;
        double tau;
        double dt;       // the step the filter is advanced by
        bool irregular;  // steps of varying length around dt
    };
    const Case cases[] = {
        {1, 0.01, 0.0001, false}, {2, 0.5, 0.01, false},   {4, 0.5, 0.0005, false},
        {4, 0.5, 0.05, true},     {8, 0.001, 1e-5, false}, {8, 0.002, 3e-4, true},
        {3, 1e-4, 0.01, false},  // steps far longer than the filter
    };
    std::mt19937_64 random(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "order " << c.order << " tau " << c.tau << " dt "
                                          << c.dt << (c.irregular ? " irregular" : ""));
        const double from = 0.1, to = 0.5;  // an amplitude step, V rms
        SimDemodFilter filter({{.amplitude = from}}, {c.order, c.tau}, 0.0, random);
        EXPECT_NEAR(filter.output().real(), from, 1e-12) << "settled before the step";
        filter.change({{.amplitude = to}}, {c.order, c.tau}, true);
        EXPECT_NEAR(filter.output().real(), from, 1e-12) << "no jump at the step";
        double t = 0.0;
        for (int i = 0; t < 12.0 * c.order * c.tau; ++i) {
            const double dt = c.irregular ? c.dt * (0.3 + 1.4 * ((i * 7) % 11) / 10.0) : c.dt;
            t += dt;
            const std::complex<double> z = filter.advance(dt, random);
            const double want = from + (to - from) * cascadeStep(c.order, t / c.tau);
            ASSERT_NEAR(z.real(), want, 0.01 * (to - from)) << "t " << t;
            ASSERT_NEAR(z.imag(), 0.0, 1e-12);
        }
    }
}

TEST(SimDemodFilter, AnOrderFourFilterAtHalfASecondTakesSecondsToSettle) {
    std::mt19937_64 random(1);
    SimDemodFilter filter({{.amplitude = 0.1}}, {4, 0.5}, 0.0, random);
    filter.change({{.amplitude = 0.5}}, {4, 0.5}, true);
    double t = 0.0, at10 = 0.0, at90 = 0.0;
    while (at90 == 0.0) {
        t += 0.001;
        const double share = (filter.advance(0.001, random).real() - 0.1) / 0.4;
        if (at10 == 0.0 && share >= 0.1) {
            at10 = t;
        }
        if (share >= 0.9) {
            at90 = t;
        }
    }
    EXPECT_NEAR(at10, 0.87, 0.01);
    EXPECT_NEAR(at90, 3.34, 0.01);
}

TEST(SimDemodFilter, AChangeStartsFromTheStagesAndSettlesOnTheNewInput) {
    struct Case {
        const char* what;
        std::vector<SimMixedLine> lines;
        SimFilterSettings settings;
    };
    const std::vector<SimMixedLine> before = {{.amplitude = 0.3, .phase = 0.2, .offset = 2.0}};
    const SimFilterSettings settings{3, 0.05};
    const Case cases[] = {
        {"amplitude", {{.amplitude = 0.6, .phase = 0.2, .offset = 2.0}}, settings},
        {"phase", {{.amplitude = 0.3, .phase = 1.7, .offset = 2.0}}, settings},
        {"frequency", {{.amplitude = 0.3, .phase = 0.2, .offset = -5.0}}, settings},
        {"time constant", before, {3, 0.01}},
        {"more stages", before, {6, 0.05}},
        {"fewer stages", before, {1, 0.05}},
        {"another input",
         {{.amplitude = 0.1, .offset = 0.0}, {.amplitude = 0.2, .offset = 9.0}},
         settings},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937_64 random(3);
        SimDemodFilter filter(before, settings, 0.0, random);
        filter.advance(0.123, random);
        const std::complex<double> was = filter.output();
        filter.change(c.lines, c.settings, true);
        if (c.settings.order >= settings.order) {
            EXPECT_NEAR(std::abs(filter.output() - was), 0.0, 1e-12) << "the output goes on";
        }
        // Long after, the output is the new input's steady response.
        for (int i = 0; i < 4000; ++i) {
            filter.advance(0.001, random);
        }
        std::complex<double> want = 0.0;
        for (const SimMixedLine& line : filter.lines()) {
            want += std::polar(line.amplitude, line.phase + 2 * std::numbers::pi * line.turns) *
                    SimLowPassResponse(line.offset, c.settings.timeConstant, c.settings.order);
        }
        EXPECT_NEAR(std::abs(filter.output() - want), 0.0, 1e-9);
    }
}

TEST(SimDemodFilter, PhasesGoOnWhileTheOffsetStaysAndPeekLooksAhead) {
    std::mt19937_64 random(5);
    SimDemodFilter filter({{.amplitude = 1.0, .offset = 1.0}}, {2, 0.01}, 0.0, random);
    filter.advance(0.3, random);
    const double turns = filter.lines()[0].turns;
    EXPECT_NEAR(turns, 0.3, 1e-12);
    // A new amplitude: the line goes on, its own turns (0) do not count.
    filter.change({{.amplitude = 2.0, .offset = 1.0}}, {2, 0.01}, true);
    EXPECT_NEAR(filter.lines()[0].turns, turns, 1e-12);
    // A new offset, or no continuation asked for: the line's own turns count.
    filter.change({{.amplitude = 1.0, .offset = 3.0, .turns = 0.6}}, {2, 0.01}, true);
    EXPECT_NEAR(filter.lines()[0].turns, 0.6, 1e-12);
    filter.change({{.amplitude = 1.0, .offset = 3.0, .turns = 0.9}}, {2, 0.01}, false);
    EXPECT_NEAR(filter.lines()[0].turns, 0.9, 1e-12);
    // A look ahead is where stepping takes it, whatever the steps.
    for (const double dt : {0.0005, 0.02, 0.2}) {
        SimDemodFilter ahead = filter;
        const std::complex<double> peeked = ahead.peek(dt);
        ahead.advance(dt / 3, random);
        ahead.advance(2 * dt / 3, random);
        EXPECT_NEAR(std::abs(ahead.output() - peeked), 0.0, 1e-12) << dt;
    }
}

TEST(SimDemodFilter, NoiseHasTheFiltersDeviationAndMemory) {
    struct Case {
        unsigned order;
        double tau, period;
    };
    // Samples much closer than the filter forgets, about as far, and far apart.
    const Case cases[] = {
        {1, 0.01, 0.001}, {4, 0.001, 0.0011}, {8, 0.0001, 0.01}, {2, 0.005, 0.0005}};
    const double density = 0.02;
    for (const Case& c : cases) {
        std::mt19937_64 random(7);
        // A line on the input does not change the noise around it.
        SimDemodFilter filter({{.amplitude = 0.25}}, {c.order, c.tau}, density, random);
        constexpr int kSamples = 400000;
        double sumSq = 0.0, sumLag = 0.0, sumIm = 0.0;
        std::complex<double> before = filter.output() - 0.25;
        for (int i = 0; i < kSamples; ++i) {
            const std::complex<double> z = filter.advance(c.period, random) - 0.25;
            sumSq += z.real() * z.real();
            sumIm += z.imag() * z.imag();
            sumLag += z.real() * before.real();
            before = z;
        }
        const double want = density * std::sqrt(SimNoiseBandwidth(c.tau, c.order));
        // Correlated samples average slower: the tolerance allows for a few thousand
        // independent ones.
        EXPECT_NEAR(std::sqrt(sumSq / kSamples), want, 0.03 * want) << c.order << " " << c.tau;
        EXPECT_NEAR(std::sqrt(sumIm / kSamples), want, 0.03 * want) << c.order << " " << c.tau;
        if (c.order == 1) {
            // One stage: the correlation of neighbouring samples is exp(-T / tau).
            EXPECT_NEAR(sumLag / sumSq, std::exp(-c.period / c.tau), 0.01);
        }
        if (c.period > 20 * c.tau * c.order) {
            EXPECT_NEAR(sumLag / sumSq, 0.0, 0.01);  // forgotten between samples
        }
    }
}

}  // namespace
}  // namespace trlab
