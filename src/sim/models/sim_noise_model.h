// The physics of white noise at a signal input as a demodulator reports it. Noise of density
// e (V/sqrt(Hz), one-sided) mixed with the reference lands on X and Y with that same density
// (in the rms convention of the demodulator's output), and the demodulator's filter of
// `order` equal first-order stages of time constant tau passes it with its equivalent noise
// bandwidth ENBW = Gamma(order - 1/2) / (4 sqrt(pi) tau Gamma(order)) (1 / (4 tau) for one
// stage), so each of X and Y carries e sqrt(ENBW) rms. Samples taken closer than the filter
// forgets are correlated: the filter's state is carried from sample to sample exactly (the
// stages' state-space form, discretised over the sample period), whatever the period;
// sim_demod_filter.h runs it together with the signal.
//
// Ownership: value types. Lifetime: no references are kept.
// Thread-safety: pure functions.
#pragma once

#include <vector>

namespace trlab {

// The equivalent noise bandwidth in Hz of `order` stages of time constant `timeConstant` s.
double SimNoiseBandwidth(double timeConstant, unsigned order);

// What one step of `period` s does to the filter's stages (`order` of them, clamped to
// kSimNoiseMaxOrder): `transition` = exp(A period) (order x order, row-major, lower
// triangular), and the lower Cholesky factors of the noise covariance one step adds and of the
// steady-state covariance, both for white noise of unit density on one component.
inline constexpr unsigned kSimNoiseMaxOrder = 8;
struct SimFilterStepNoise {
    unsigned order = 1;
    std::vector<double> transition;
    std::vector<double> stepLower;
    std::vector<double> steadyLower;
};
SimFilterStepNoise SimFilterStepNoiseOf(double timeConstant, unsigned order, double period);

}  // namespace trlab
