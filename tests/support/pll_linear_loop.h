// The linear model of a PLL that the simulated loop and the client docs' recipe are held
// against: the phase of the input less the oscillator's (degrees) passes the detector's
// filter, `order` first-order sections of `timeConstant`; a PI controller turns the last
// section's output e into the oscillator's shift, P e + I integral(e dt) (Hz), and the
// oscillator's phase runs at 360 x shift degrees a second. With no filter it is the
// second-order loop phase'' + 360 P phase' + 360 I phase = 0: natural frequency
// w = sqrt(360 I), damping 360 P / (2 w). Integrated with Runge-Kutta steps short against the
// filter and the gains.
//
// Ownership: value type. Lifetime: holds no references.
// Thread-safety: one caller at a time; PllKickResponseOf is a pure function.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

namespace trlab::test {

class PllLinearLoop {
  public:
    static constexpr unsigned kMostOrder = 8;

    // A loop whose input runs `offset` Hz above the oscillator's centre, settled on that ramp
    // with the filter's output at `start` degrees (and the integral at 0).
    PllLinearLoop(double p, double i, unsigned order, double timeConstant, double offset = 0.0,
                  double start = 0.0)
        : p_(p),
          i_(i),
          order_(std::clamp(order, 1u, kMostOrder)),
          tau_(timeConstant),
          offset_(offset) {
        const double lag = 360.0 * offset * timeConstant;
        for (unsigned k = 0; k <= order_; ++k) {
            x_[k] = start + (order_ - k) * lag;
        }
        double shortest = timeConstant;
        if (p != 0.0) {
            shortest = std::min(shortest, 1.0 / (360.0 * std::fabs(p)));
        }
        if (i != 0.0) {
            shortest = std::min(shortest, 1.0 / std::sqrt(360.0 * std::fabs(i)));
        }
        step_ = shortest / 50.0;
    }

    // The input's phase jumps by `degrees`.
    void kick(double degrees) { x_[0] += degrees; }

    // Runs on to `until` s; returns the filter's output then (what the loop's error reads).
    double runTo(double until) {
        const unsigned n = order_ + 2;
        while (t_ < until) {
            const double h = std::min(step_, until - t_);
            State k1, k2, k3, k4, y;
            derivatives(x_, k1);
            for (unsigned j = 0; j < n; ++j)
                y[j] = x_[j] + h / 2 * k1[j];
            derivatives(y, k2);
            for (unsigned j = 0; j < n; ++j)
                y[j] = x_[j] + h / 2 * k2[j];
            derivatives(y, k3);
            for (unsigned j = 0; j < n; ++j)
                y[j] = x_[j] + h * k3[j];
            derivatives(y, k4);
            for (unsigned j = 0; j < n; ++j) {
                x_[j] += h / 6 * (k1[j] + 2 * k2[j] + 2 * k3[j] + k4[j]);
            }
            t_ += h;
        }
        return error();
    }

    double time() const { return t_; }
    // The filter's output, degrees.
    double error() const { return x_[order_]; }
    // The input's phase less the oscillator's, degrees (what no filter would delay).
    double phase() const { return x_[0]; }
    // The oscillator's shift from its centre, Hz.
    double shift() const { return p_ * x_[order_] + x_[order_ + 1]; }

  private:
    // The input's phase less the oscillator's, the sections' outputs, the integral.
    using State = std::array<double, kMostOrder + 2>;

    void derivatives(const State& v, State& dv) const {
        dv[0] = 360.0 * (offset_ - (p_ * v[order_] + v[order_ + 1]));
        for (unsigned k = 1; k <= order_; ++k) {
            dv[k] = (v[k - 1] - v[k]) / tau_;
        }
        dv[order_ + 1] = i_ * v[order_];
    }

    double p_, i_;
    unsigned order_;
    double tau_, offset_;
    double step_;
    double t_ = 0.0;
    State x_{};
};

// How a locked loop answers a step of its input's phase, as its error (the filter's output)
// shows it: the peak, then the deepest swing the other way (the undershoot), both as fractions
// of the step, and when that comes after the step (s).
struct PllKickResponse {
    double peak = 0.0;
    double undershoot = 0.0;
    double undershootAt = 0.0;
};

inline PllKickResponse PllKickResponseOf(double p, double i, unsigned order, double timeConstant) {
    PllLinearLoop loop(p, i, order, timeConstant);
    loop.kick(1.0);
    // Long enough for the slowest loop of the recipe to have swung back.
    const double span = 20.0 / std::sqrt(360.0 * std::fabs(i)) + 40.0 * order * timeConstant;
    const double every = span / 20000.0;
    PllKickResponse r;
    bool peaked = false;
    for (double t = every; t <= span; t += every) {
        const double e = loop.runTo(t);
        if (!peaked) {
            if (e >= r.peak) {
                r.peak = e;
                continue;
            }
            peaked = true;
        }
        if (-e > r.undershoot) {
            r.undershoot = -e;
            r.undershootAt = t;
        }
    }
    return r;
}

}  // namespace trlab::test
