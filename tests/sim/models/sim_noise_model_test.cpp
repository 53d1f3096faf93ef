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

}  // namespace
}  // namespace trlab
