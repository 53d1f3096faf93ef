/*
 * Steps a cascade of equal low-pass sections through time in closed form, so the length of a step
 * brings no integration error. The state is split in two: the steady response, worked out from the
 * lines' phasors, and a deviation that holds the transients and the noise. Stepping turns the
 * phasors and decays the deviation; a change of lines, settings or reference first reads the stage
 * values, then swaps the inputs, then stores what the new steady response leaves over as the
 * deviation. Turn factors and decay matrices are cached for one step length each, so a caller that
 * keeps its step constant avoids rebuilding them.
 */
#include "sim/models/sim_demod_filter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sim/models/sim_noise_model.h"

namespace trlab {
namespace {

// Below this (in the caller's units: fractions of the input range) a deviation no longer
// shows in the output's 64-bit words.
constexpr double kSettled = 1e-19;
// Phasors turned step by step are set afresh from their turns this often, before rounding
// builds up.
constexpr unsigned kRefreshSteps = 1024;
// Offsets (Hz) closer than this count as the same: a line and a reference taken from one
// oscillator word may differ in their last bits from one change to the next.
constexpr double kSameOffset = 1e-6;
// A time constant that is not positive counts as this one (the filter then follows at once).
constexpr double kShortest = 1e-12;

// The order ends up at least 1, which the `order - 1` indexing elsewhere relies on. An infinite
// time constant becomes 1e12 s; NaN, zero and negative finite values fail the comparison and
// become kShortest.
SimFilterSettings clamped(const SimFilterSettings& s) {
    SimFilterSettings out = s;
    out.order = std::clamp(s.order, 1u, SimDemodFilter::kMaxOrder);
    if (!(out.timeConstant > kShortest) || !std::isfinite(out.timeConstant)) {
        out.timeConstant = std::isinf(out.timeConstant) ? 1e12 : kShortest;
    }
    return out;
}

// One section's response at `offset` Hz from the reference.
std::complex<double> section(double offset, double tau) {
    // With offset * tau = 1 / (2 pi) this is 1 / (1 + j), a gain of about 0.707 and a lag of 45
    // degrees.
    return 1.0 / std::complex<double>(1.0, 2.0 * std::numbers::pi * offset * tau);
}

}  // namespace

SimDemodFilter::SimDemodFilter(const std::vector<SimMixedLine>& lines,
                               const SimFilterSettings& settings, double noiseDensity,
                               std::mt19937_64& random)
    : settings_(clamped(settings)), lines_(lines) {
    setNoiseDensity(noiseDensity);
    refreshLines();
    deviation_ = {};
    if (density_ > 0.0) {
        // Noise that has been passing the filter forever: a draw from its steady state.
        const SimFilterStepNoise m =
            SimFilterStepNoiseOf(settings_.timeConstant, settings_.order, 1.0);
        const unsigned n = settings_.order;
        // Real and imaginary parts get independent draws. Within one part the stages share the
        // draws w through the lower-triangular factor, which gives them the correlation that noise
        // passing down a cascade has.
        for (unsigned part = 0; part < 2; ++part) {
            std::array<double, kMaxOrder> w{};
            for (unsigned i = 0; i < n; ++i) {
                w[i] = normal_(random);
            }
            for (unsigned i = 0; i < n; ++i) {
                double sum = 0.0;
                for (unsigned k = 0; k <= i; ++k) {
                    sum += m.steadyLower[i * n + k] * w[k];
                }
                deviation_[i] += part == 0 ? std::complex<double>(density_ * sum, 0.0)
                                           : std::complex<double>(0.0, density_ * sum);
            }
        }
    }
    quiet_ = density_ == 0.0;
}

// Rebuilds everything derived from lines_ and settings_, so it must run after either is replaced
// and before steady() or keep() is used.
void SimDemodFilter::refreshLines() {
    phasor_.resize(lines_.size());
    response_.resize(lines_.size());
    rotor_.resize(lines_.size());
    for (std::size_t l = 0; l < lines_.size(); ++l) {
        SimMixedLine& line = lines_[l];
        line.turns -= std::floor(line.turns);
        phasor_[l] = SimTurnsPhasor(line.amplitude, line.phase, line.turns);
        const std::complex<double> h = section(line.offset, settings_.timeConstant);
        std::complex<double> hn = 1.0;
        for (unsigned k = 0; k < settings_.order; ++k) {
            hn *= h;
        }
        response_[l] = hn;
        // advance() skips prepareStep() when the step length is unchanged, so the turn for a
        // cached step must be renewed here. With no step cached (stepDt_ negative) 1.0 only fills
        // the place.
        rotor_[l] = stepDt_ >= 0.0 ? SimTurnsPhasor(1.0, 0.0, line.offset * stepDt_) : 1.0;
    }
    sinceRefresh_ = 0;
}

// The running product gives stage k the factor h^(k+1): for order 3 the stages get h, h^2 and h^3
// times the phasor. Entries beyond the order stay 0.
SimDemodFilter::State SimDemodFilter::steady() const {
    State s{};
    for (std::size_t l = 0; l < lines_.size(); ++l) {
        const std::complex<double> h = section(lines_[l].offset, settings_.timeConstant);
        std::complex<double> v = phasor_[l];
        for (unsigned k = 0; k < settings_.order; ++k) {
            v *= h;
            s[k] += v;
        }
    }
    return s;
}

std::complex<double> SimDemodFilter::stage(unsigned k) const {
    return k < settings_.order ? values()[k] : 0.0;
}

void SimDemodFilter::change(const std::vector<SimMixedLine>& lines,
                            const SimFilterSettings& settings, bool continuePhases) {
    // Must be read before settings_ and lines_ are replaced, since values() depends on both.
    State x = values();
    const unsigned before = settings_.order;
    const SimFilterSettings next = clamped(settings);
    // Going from order 2 to 4 sets x[2] and x[3] to x[1]. When the order falls, keep() ignores the
    // surplus stages.
    for (unsigned k = before; k < next.order; ++k) {
        x[k] = x[before - 1];
    }
    std::vector<SimMixedLine> incoming = lines;
    if (continuePhases && incoming.size() == lines_.size()) {
        for (std::size_t l = 0; l < incoming.size(); ++l) {
            // Lines are paired by position, so a reordered list would not keep its phases unless
            // the offsets happen to match.
            if (std::abs(incoming[l].offset - lines_[l].offset) <= kSameOffset) {
                incoming[l].turns = lines_[l].turns;
            }
        }
    }
    if (next.order != settings_.order || next.timeConstant != settings_.timeConstant) {
        matricesDt_ = -1.0;  // the cached step is the old filter's
    }
    settings_ = next;
    lines_ = std::move(incoming);
    refreshLines();
    keep(x);
}

// The phasors need no update, because the turns reached so far stay; only the response and the
// future rate of turning depend on the offset. The decay matrices stay valid too, as they do not
// involve the lines.
void SimDemodFilter::retune(double shift) {
    if (shift == 0.0 || !std::isfinite(shift)) {
        return;
    }
    const State x = values();
    for (std::size_t l = 0; l < lines_.size(); ++l) {
        lines_[l].offset -= shift;
        response_[l] =
            SimLowPassResponse(lines_[l].offset, settings_.timeConstant, settings_.order);
    }
    stepDt_ = -1.0;  // the lines' turn over the cached step is the old one
    keep(x);
}

SimDemodFilter::State SimDemodFilter::values() const {
    State x = steady();
    for (unsigned k = 0; k < settings_.order; ++k) {
        x[k] += deviation_[k];
    }
    return x;
}

void SimDemodFilter::keep(const State& x) {
    const State s = steady();
    deviation_ = {};
    bool quiet = density_ == 0.0;
    for (unsigned k = 0; k < settings_.order; ++k) {
        deviation_[k] = x[k] - s[k];
        // A remainder this small is dropped only without noise; with noise the deviation is never
        // treated as finished.
        quiet = quiet && std::abs(deviation_[k]) < kSettled;
    }
    if (quiet) {
        deviation_ = {};
    }
    quiet_ = quiet;
}

void SimDemodFilter::prepareStep(double dt) {
    stepDt_ = dt;
    for (std::size_t l = 0; l < lines_.size(); ++l) {
        rotor_[l] = SimTurnsPhasor(1.0, 0.0, lines_[l].offset * dt);
    }
}

void SimDemodFilter::prepareMatrices(double dt) {
    const SimFilterStepNoise m = SimFilterStepNoiseOf(settings_.timeConstant, settings_.order, dt);
    transition_ = m.transition;
    stepLower_ = m.stepLower;
    matricesDt_ = dt;
}

std::complex<double> SimDemodFilter::advance(double dt, std::mt19937_64& random) {
    if (!(dt > 0.0)) {
        return output();
    }
    if (dt != stepDt_) {
        prepareStep(dt);
    }
    const bool refresh = ++sinceRefresh_ >= kRefreshSteps;
    for (std::size_t l = 0; l < lines_.size(); ++l) {
        SimMixedLine& line = lines_[l];
        // The turns are tracked on each step, even when the phasor is only multiplied by its
        // rotor, because the periodic refresh and peek() start from them.
        line.turns += line.offset * dt;
        line.turns -= std::floor(line.turns);
        phasor_[l] = refresh ? SimTurnsPhasor(line.amplitude, line.phase, line.turns)
                             : phasor_[l] * rotor_[l];
    }
    if (refresh) {
        sinceRefresh_ = 0;
    }
    const unsigned n = settings_.order;
    // density_ is tested as well because setNoiseDensity() does not touch quiet_: noise switched
    // on after settling must still enter here.
    if (!quiet_ || density_ > 0.0) {
        if (matricesDt_ != dt) {
            prepareMatrices(dt);
        }
        // Each row reads the old deviation of its own and earlier stages, so the results are
        // collected apart; writing in place would feed updated stages into later rows.
        State moved{};
        for (unsigned i = 0; i < n; ++i) {
            std::complex<double> sum = 0.0;
            for (unsigned k = 0; k <= i; ++k) {
                sum += transition_[i * n + k] * deviation_[k];
            }
            moved[i] = sum;
        }
        if (density_ > 0.0) {
            std::array<double, kMaxOrder> wr{}, wi{};
            for (unsigned i = 0; i < n; ++i) {
                wr[i] = normal_(random);
                wi[i] = normal_(random);
            }
            for (unsigned i = 0; i < n; ++i) {
                double re = 0.0, im = 0.0;
                for (unsigned k = 0; k <= i; ++k) {
                    re += stepLower_[i * n + k] * wr[k];
                    im += stepLower_[i * n + k] * wi[k];
                }
                // The factor is made for unit density, so a change of density needs no new
                // matrices.
                moved[i] += std::complex<double>(density_ * re, density_ * im);
            }
            quiet_ = false;
        } else {
            bool settled = true;
            for (unsigned i = 0; i < n && settled; ++i) {
                settled =
                    std::abs(moved[i].real()) < kSettled && std::abs(moved[i].imag()) < kSettled;
            }
            if (settled) {
                moved = {};
            }
            quiet_ = settled;
        }
        deviation_ = moved;
    }
    std::complex<double> out = deviation_[n - 1];
    for (std::size_t l = 0; l < lines_.size(); ++l) {
        out += response_[l] * phasor_[l];
    }
    return out;
}

// Turns the phasors from their stored turns instead of using the cached rotor, so a dt of any
// length leaves the step cache alone.
std::complex<double> SimDemodFilter::peek(double dt) const {
    const unsigned n = settings_.order;
    std::complex<double> out = 0.0;
    for (std::size_t l = 0; l < lines_.size(); ++l) {
        const std::complex<double> p =
            dt == 0.0 ? phasor_[l]
                      : SimTurnsPhasor(lines_[l].amplitude, lines_[l].phase,
                                       lines_[l].turns + lines_[l].offset * dt);
        out += response_[l] * p;
    }
    if (quiet_) {
        return out;
    }
    if (dt == 0.0) {
        return out + deviation_[n - 1];
    }
    // Row n - 1 of exp(A dt): e^(-x) x^(n-1-j) / (n-1-j)!.
    const double x = dt / settings_.timeConstant;
    // For order 3 the terms are e^(-x) for stage 2, x e^(-x) for stage 1 and x^2 e^(-x) / 2 for
    // stage 0.
    double term = std::exp(-x);
    for (unsigned j = n; j-- > 0;) {
        out += term * deviation_[j];
        term *= x / static_cast<double>(n - j);
    }
    return out;
}

}  // namespace trlab
