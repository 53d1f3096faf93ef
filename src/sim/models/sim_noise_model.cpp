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

SimFilterStepNoise SimFilterStepNoiseOf(double timeConstant, unsigned order, double period) {
    const unsigned n = std::clamp(order, 1u, kSimNoiseMaxOrder);
    const double tau = timeConstant;
    SimFilterStepNoise out;
    out.order = n;
    // Stage i (from 0) after white noise of two-sided density S/2 = 1 / 2: impulse response
    // s^i e^(-s/tau) / (tau^(i+1) i!); the steady covariance of stages i and j is
    // (1 / 2) (i+j)! / (i! j! 2^(i+j+1) tau).
    std::vector<double> steady(n * n);
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j < n; ++j) {
            const double logTerm = std::lgamma(i + j + 1.0) - std::lgamma(i + 1.0) -
                                   std::lgamma(j + 1.0) - (i + j + 1.0) * std::log(2.0);
            steady[i * n + j] = 0.5 * std::exp(logTerm) / tau;
        }
    }
    // Over one period the stages move by exp(A T): entry (i, j), i >= j, is
    // e^(-T/tau) (T/tau)^(i-j) / (i-j)!.
    const double x = period / tau;
    std::vector<double>& phi = out.transition;
    phi.assign(n * n, 0.0);
    for (unsigned j = 0; j < n; ++j) {
        double term = std::exp(-x);
        for (unsigned i = j; i < n; ++i) {
            phi[i * n + j] = term;
            term *= x / static_cast<double>(i - j + 1);
        }
    }
    // The noise one step adds: steady - Phi steady Phi^T.
    std::vector<double> ps(n * n, 0.0), step(n * n, 0.0);
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j < n; ++j) {
            for (unsigned k = 0; k < n; ++k) {
                ps[i * n + j] += phi[i * n + k] * steady[k * n + j];
            }
        }
    }
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j < n; ++j) {
            double sum = 0.0;
            for (unsigned k = 0; k < n; ++k) {
                sum += ps[i * n + k] * phi[j * n + k];
            }
            step[i * n + j] = steady[i * n + j] - sum;
        }
    }
    out.stepLower = cholesky(step, n);
    out.steadyLower = cholesky(steady, n);
    return out;
}

}  // namespace trlab
