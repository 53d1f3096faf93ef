// The demodulator's low-pass filter running in time: a cascade of `order` equal first-order
// sections of time constant tau, fed by the mixer's output (the input's lines moved down by
// the reference, each a phasor turning at its offset from the reference) plus white noise.
//
// The filter is stepped exactly, whatever the step: each stage's state is split into the
// steady response to the present lines (H1(df)^k times the line's phasor for stage k, H1 =
// 1 / (1 + j 2 pi df tau)) and a deviation that decays freely as the cascade's state-space
// form says, exp(A dt) with entries e^(-dt/tau) (dt/tau)^(i-j) / (i-j)! (i >= j). Noise adds
// to the deviation the covariance one step of white noise leaves (sim_noise_model.h), so
// signal and noise pass one filter and the noise keeps its correlation from step to step.
// A change of the lines or of the filter settings keeps each stage's value and lets the
// deviation from the new steady state ring down: the transient the instrument shows. Added
// stages start at the value of the last stage there was.
//
// A step costs one complex multiply per line and, while a deviation or noise is present,
// order x (order + 1) / 2 real multiply-adds per component; a filter that has settled to
// below the output's resolution and carries no noise skips the deviation.
//
// Ownership: value type. Lifetime: holds no references.
// Thread-safety: one caller at a time; `peek` and `output` do not change it.
#pragma once

#include <array>
#include <complex>
#include <random>
#include <vector>

#include "sim/models/sim_demod_model.h"
#include "sim/models/sim_noise_model.h"

namespace trlab {

struct SimFilterSettings {
    unsigned order = 1;         // sections; 1..kMaxOrder (others are clamped)
    double timeConstant = 1.0;  // s, of each section; not positive counts as a very short one
};

class SimDemodFilter {
  public:
    // The noise model's matrices are indexed by the same order.
    static constexpr unsigned kMaxOrder = kSimNoiseMaxOrder;

    // A filter that has seen `lines` forever (settled on them) with `noiseDensity` (units per
    // sqrt(Hz)) of white noise, its noise drawn from the filter's steady state.
    SimDemodFilter(const std::vector<SimMixedLine>& lines, const SimFilterSettings& settings,
                   double noiseDensity, std::mt19937_64& random);

    // New input lines and settings from now on; the stages keep their values. With
    // `continuePhases` and as many lines as before, a line whose offset is unchanged keeps the
    // turns it has reached (a change of amplitude or phase, or a frequency change that moves
    // the reference with it, does not jump its phase); every other line takes its own turns.
    void change(const std::vector<SimMixedLine>& lines, const SimFilterSettings& settings,
                bool continuePhases);
    // The reference moves by `shift` Hz from now on, its phase running on: every line's offset
    // moves by -shift and keeps the turns it has reached, the stages keep their values. (The
    // lines' amplitudes stay: a sinc filter's gain is not taken anew.)
    void retune(double shift);
    void setNoiseDensity(double density) { density_ = density > 0.0 ? density : 0.0; }

    // Moves on by `dt` s (not negative) and returns the output then.
    std::complex<double> advance(double dt, std::mt19937_64& random);
    // The output `dt` s (not negative) from now if nothing changes and no further noise
    // arrives.
    std::complex<double> peek(double dt) const;
    std::complex<double> output() const { return peek(0.0); }
    // Stage k's value now (k from 0; the output is stage order - 1).
    std::complex<double> stage(unsigned k) const;

    const SimFilterSettings& settings() const { return settings_; }
    const std::vector<SimMixedLine>& lines() const { return lines_; }
    double noiseDensity() const { return density_; }

  private:
    using State = std::array<std::complex<double>, kMaxOrder>;

    // The steady response of every stage to the present lines.
    State steady() const;
    // Each stage's value now.
    State values() const;
    // The stages hold `x` under the present lines: what the steady response leaves of it is
    // the deviation that rings down.
    void keep(const State& x);
    void prepareStep(double dt);
    void prepareMatrices(double dt);
    void refreshLines();

    SimFilterSettings settings_;
    std::vector<SimMixedLine> lines_;
    std::vector<std::complex<double>> phasor_;    // each line's input phasor now
    std::vector<std::complex<double>> response_;  // each line's H1^order
    std::vector<std::complex<double>> rotor_;     // each line's turn over the cached step
    State deviation_{};
    bool quiet_ = false;  // the deviation is 0 (settled, no noise)
    double density_ = 0.0;
    // The cached step: its length with the lines' turn over it, and the length exp(A dt)
    // (row-major, lower triangle) and the Cholesky factor of the noise one step adds at unit
    // density were made for.
    double stepDt_ = -1.0;
    double matricesDt_ = -1.0;
    std::vector<double> transition_;
    std::vector<double> stepLower_;
    unsigned sinceRefresh_ = 0;
    std::normal_distribution<double> normal_;
};

}  // namespace trlab
