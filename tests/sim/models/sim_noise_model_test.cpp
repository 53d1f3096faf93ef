// White noise at an input as a demodulator's filter passes it: the equivalent noise bandwidth
// against a numerical integral of |H|^2 (the sampled noise's statistics are tested with the
// filter that carries it, sim_demod_filter_test.cpp).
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

TEST(SimNoiseModel, BandwidthMatchesTheClientReferencesTable) {
    // ENBW x TIMECONSTANT for ORDER 1 to 8 as docs/clients.md gives it:
    // binomial(2n - 2, n - 1) / 4^n, the fractions written out.
    const double table[] = {1.0 / 4,    1.0 / 8,     3.0 / 32,     5.0 / 64,
                            35.0 / 512, 63.0 / 1024, 231.0 / 4096, 429.0 / 8192};
    for (unsigned order = 1; order <= 8; ++order) {
        for (double tau : {1e-3, 0.01, 2.5}) {
            EXPECT_NEAR(SimNoiseBandwidth(tau, order) * tau, table[order - 1], 1e-12)
                << "order " << order << ", " << tau << " s";
        }
    }
}

}  // namespace
}  // namespace trlab
