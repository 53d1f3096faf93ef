#include "sim/models/sim_noise_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace trlab {
namespace {

// Lower Cholesky factor of a symmetric n x n matrix; pivots that rounding makes negative
// count as 0 (the covariance of a step much shorter than the filter is nearly singular).
std::vector<double> cholesky(const std::vector<double>& m, unsigned n) {
    std::vector<double> l(n * n, 0.0);
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j <= i; ++j) {
            double sum = m[i * n + j];
            for (unsigned k = 0; k < j; ++k) {
                sum -= l[i * n + k] * l[j * n + k];
            }
            if (i == j) {
                l[i * n + i] = sum > 0.0 ? std::sqrt(sum) : 0.0;
            } else {
                l[i * n + j] = l[j * n + j] > 0.0 ? sum / l[j * n + j] : 0.0;
            }
        }
    }
    return l;
}

}  // namespace

double SimNoiseBandwidth(double timeConstant, unsigned order) {
    const double n = std::max(order, 1u);
    return std::exp(std::lgamma(n - 0.5) - std::lgamma(n)) /
           (4.0 * std::sqrt(std::numbers::pi) * timeConstant);
}

SimFilteredNoise::SimFilteredNoise(double density, double timeConstant, unsigned order,
                                   double period)
    : density_(density),
      timeConstant_(timeConstant),
      order_(std::clamp(order, 1u, kMaxOrder)),
      period_(period) {
    const unsigned n = order_;
    const double tau = timeConstant;
    // Stage i (from 0) after white noise of two-sided density S/2 = e^2 / 2: impulse response
    // s^i e^(-s/tau) / (tau^(i+1) i!); the steady covariance of stages i and j is
    // (e^2 / 2) (i+j)! / (i! j! 2^(i+j+1) tau).
    std::vector<double> steady(n * n);
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j < n; ++j) {
            const double logTerm = std::lgamma(i + j + 1.0) - std::lgamma(i + 1.0) -
                                   std::lgamma(j + 1.0) - (i + j + 1.0) * std::log(2.0);
            steady[i * n + j] = density * density / 2.0 * std::exp(logTerm) / tau;
        }
    }
    // Over one period the stages move by exp(A T): entry (i, j), i >= j, is
    // e^(-T/tau) (T/tau)^(i-j) / (i-j)!.
    const double x = period / tau;
    transition_.assign(n * n, 0.0);
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j <= i; ++j) {
            const double k = i - j;
            transition_[i * n + j] =
                std::exp(-x + k * std::log(std::max(x, 1e-300)) - std::lgamma(k + 1.0));
            if (k == 0) {
                transition_[i * n + j] = std::exp(-x);
            }
        }
    }
    // The noise one step adds: steady - Phi steady Phi^T.
    std::vector<double> ps(n * n, 0.0), step(n * n, 0.0);
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j < n; ++j) {
            for (unsigned k = 0; k < n; ++k) {
                ps[i * n + j] += transition_[i * n + k] * steady[k * n + j];
            }
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j < n; ++j) {
            double sum = 0.0;
            for (unsigned k = 0; k < n; ++k) {
                sum += ps[i * n + k] * transition_[j * n + k];
            }
            step[i * n + j] = steady[i * n + j] - sum;
        }
    }
    stepLower_ = cholesky(step, n);
    steadyLower_ = cholesky(steady, n);
}

SimFilteredNoise::Column SimFilteredNoise::draw(std::mt19937_64& random,
                                                const std::vector<double>& lower) {
    const unsigned n = order_;
    Column w{}, out{};
    for (unsigned i = 0; i < n; ++i) {
        w[i] = normal_(random);
    }
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned k = 0; k <= i; ++k) {
            out[i] += lower[i * n + k] * w[k];
        }
    }
    return out;
}

std::complex<double> SimFilteredNoise::next(std::mt19937_64& random) {
    const unsigned n = order_;
    const std::vector<double>& lower = started_ ? stepLower_ : steadyLower_;
    const Column re = draw(random, lower), im = draw(random, lower);
    std::array<std::complex<double>, kMaxOrder> moved{};
    for (unsigned i = 0; i < n; ++i) {
        std::complex<double> sum = 0.0;
        if (started_) {
            for (unsigned k = 0; k <= i; ++k) {
                sum += transition_[i * n + k] * state_[k];
            }
        }
        moved[i] = sum + std::complex<double>(re[i], im[i]);
    }
    state_ = moved;
    started_ = true;
    return state_[n - 1];
}

}  // namespace trlab
