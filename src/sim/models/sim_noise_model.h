// The physics of white noise at a signal input as a demodulator reports it. Noise of density
// e (V/sqrt(Hz), one-sided) mixed with the reference lands on X and Y with that same density
// (in the rms convention of the demodulator's output), and the demodulator's filter of
// `order` equal first-order stages of time constant tau passes it with its equivalent noise
// bandwidth ENBW = Gamma(order - 1/2) / (4 sqrt(pi) tau Gamma(order)) (1 / (4 tau) for one
// stage), so each of X and Y carries e sqrt(ENBW) rms. Samples taken closer than the filter
// forgets are correlated: the filter's state is carried from sample to sample exactly (the
// stages' state-space form, discretised over the sample period), whatever the period.
//
// Ownership: value types. Lifetime: no references are kept.
// Thread-safety: SimNoiseBandwidth is pure; a SimFilteredNoise belongs to one caller.
#pragma once

#include <array>
#include <complex>
#include <random>
#include <vector>

namespace trlab {

// The equivalent noise bandwidth in Hz of `order` stages of time constant `timeConstant` s.
double SimNoiseBandwidth(double timeConstant, unsigned order);

class SimFilteredNoise {
  public:
    // Noise of `density` V/sqrt(Hz) through the filter (orders above kMaxOrder count as
    // kMaxOrder), sampled every `period` s.
    SimFilteredNoise(double density, double timeConstant, unsigned order, double period);

    // The filter's output noise (X + jY) at the next sample; the first one is drawn from the
    // filter's steady state.
    std::complex<double> next(std::mt19937_64& random);

    bool sameAs(double density, double timeConstant, unsigned order, double period) const {
        return density == density_ && timeConstant == timeConstant_ && order == order_ &&
               period == period_;
    }

    static constexpr unsigned kMaxOrder = 8;

  private:
    using Column = std::array<double, kMaxOrder>;
    Column draw(std::mt19937_64& random, const std::vector<double>& lower);

    double density_, timeConstant_;
    unsigned order_;
    double period_;
    std::vector<double> transition_;   // order x order, row-major
    std::vector<double> stepLower_;    // Cholesky factor of the noise added per step
    std::vector<double> steadyLower_;  // Cholesky factor of the steady-state covariance
    std::array<std::complex<double>, kMaxOrder> state_{};
    bool started_ = false;
    std::normal_distribution<double> normal_;
};

}  // namespace trlab
