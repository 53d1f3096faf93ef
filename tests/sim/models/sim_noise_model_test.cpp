// White noise at an input as a demodulator's filter passes it: the equivalent noise bandwidth
// against a numerical integral of |H|^2, and the statistics of the sampled noise (its standard
// deviation e sqrt(ENBW) and its correlation from sample to sample) over many samples.
#include "sim/models/sim_noise_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "sim/models/sim_demod_model.h"

namespace trlab {
namespace {

TEST(SimNoiseModel, BandwidthIsTheFiltersPowerIntegral) {
    const double tau = 0.01;
    EXPECT_NEAR(SimNoiseBandwidth(tau, 1), 1.0 / (4.0 * tau), 1e-9);
    EXPECT_NEAR(SimNoiseBandwidth(tau, 2), 1.0 / (8.0 * tau), 1e-9);
    for (unsigned order : {1u, 3u, 8u}) {
        // Integral over f >= 0 of |H(f)|^2, with f = tan(u) / (2 pi tau) to reach infinity.
        double sum = 0.0;
        constexpr int kSteps = 200000;
        for (int i = 0; i < kSteps; ++i) {
            const double u = (i + 0.5) / kSteps * std::numbers::pi / 2;
            const double f = std::tan(u) / (2 * std::numbers::pi * tau);
            const double df = (1 + std::tan(u) * std::tan(u)) / (2 * std::numbers::pi * tau) *
                              std::numbers::pi / 2 / kSteps;
            sum += std::norm(SimLowPassResponse(f, tau, order)) * df;
        }
        EXPECT_NEAR(SimNoiseBandwidth(tau, order), sum, 1e-6 * sum) << order;
    }
}

TEST(SimNoiseModel, SampledNoiseHasTheFiltersDeviationAndMemory) {
    struct Case {
        unsigned order;
        double tau, period;
    };
    // Samples much closer than the filter forgets, about as far, and far apart.
    const Case cases[] = {
        {1, 0.01, 0.001}, {4, 0.001, 0.0011}, {8, 0.0001, 0.01}, {2, 0.005, 0.0005}};
    const double density = 0.02;
    for (const Case& c : cases) {
        SimFilteredNoise noise(density, c.tau, c.order, c.period);
        std::mt19937_64 random(7);
        constexpr int kSamples = 400000;
        double sumSq = 0.0, sumLag = 0.0, sumIm = 0.0;
        std::complex<double> before = noise.next(random);
        for (int i = 0; i < kSamples; ++i) {
            const std::complex<double> z = noise.next(random);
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
