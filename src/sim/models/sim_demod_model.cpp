#include "sim/models/sim_demod_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace trlab {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

double cosineAt(double frequency, double phase, double t) {
    const double turns = frequency * t;
    return std::cos(kTwoPi * (turns - std::floor(turns)) + phase);
}

}  // namespace

std::complex<double> SimTurnsPhasor(double amplitude, double phase, double turns) {
    return std::polar(amplitude, phase + kTwoPi * (turns - std::floor(turns)));
}

std::vector<SimTestSignal> SimSinusoidsOf(const std::vector<SimTestSignal>& lines) {
    std::vector<SimTestSignal> out;
    out.reserve(lines.size());
    for (const SimTestSignal& s : lines) {
        if (!s.square || s.frequency == 0.0) {
            SimTestSignal line = s;
            if (s.square) {
                // A square wave that stands still is a level.
                line.square = false;
                line.amplitude = std::cos(s.phase) >= 0.0 ? s.amplitude : -s.amplitude;
                line.phase = 0.0;
            }
            out.push_back(line);
            continue;
        }
        for (unsigned k = 1; k <= kSimSquareHarmonics; k += 2) {
            const double sign = (k / 2) % 2 == 0 ? 1.0 : -1.0;
            SimTestSignal h = s;
            h.square = false;
            h.amplitude = sign * s.amplitude * 4.0 / (std::numbers::pi * k);
            h.frequency = k * s.frequency;
            h.phase = k * s.phase;
            out.push_back(h);
        }
    }
    return out;
}

double SimSinusoidsAt(const std::vector<SimTestSignal>& lines, double t) {
    double sum = 0.0;
    for (const SimTestSignal& s : lines) {
        const double wave = cosineAt(s.frequency, s.phase, t);
        sum += s.amplitude * (s.square ? (wave >= 0.0 ? 1.0 : -1.0) : wave);
    }
    return sum;
}

std::complex<double> SimLowPassResponse(double offset, double timeConstant, unsigned order) {
    const std::complex<double> stage =
        1.0 / std::complex<double>(1.0, kTwoPi * offset * timeConstant);
    std::complex<double> h = 1.0;
    for (unsigned i = 0; i < order; ++i) {
        h *= stage;
    }
    return h;
}

std::complex<double> SimSincResponse(double offset, double referenceFrequency) {
    if (!(referenceFrequency > 0.0) || !std::isfinite(referenceFrequency)) {
        return 1.0;
    }
    // The mean of n filter steps: sin(pi df n / rate) / (n sin(pi df / rate)), delayed by half
    // the window.
    const double n = std::max(1.0, std::round(kSimFilterStepRate / referenceFrequency));
    const double x = std::numbers::pi * offset / kSimFilterStepRate;
    const double below = n * std::sin(x);
    const double gain = std::fabs(below) < 1e-300 ? 1.0 : std::sin(n * x) / below;
    return std::polar(1.0, -x * (n - 1.0)) * gain;
}

std::vector<SimMixedLine> SimMixerProducts(const std::vector<SimTestSignal>& lines,
                                           const SimDemodSetup& setup, double t,
                                           double referenceTurns, double scale) {
    const std::vector<SimTestSignal> sinusoids = SimSinusoidsOf(lines);
    std::vector<SimMixedLine> out;
    out.reserve(2 * sinusoids.size());
    // A cos(w t + p) exp(-j(wr t + shift)) = (A/2) exp(j((w - wr) t + p - shift))
    //                                       + (A/2) exp(-j((w + wr) t + p + shift));
    // sqrt(2) scales the result to rms, so each part carries A / sqrt(2).
    const auto push = [&](double amplitude, double phase, double offset, double turns) {
        std::complex<double> gain = 1.0;
        if (setup.sinc) {
            gain = SimSincResponse(offset, setup.referenceFrequency);
        }
        out.push_back({.amplitude = amplitude * std::abs(gain),
                       .phase = phase + std::arg(gain),
                       .offset = offset,
                       .turns = turns - std::floor(turns)});
    };
    for (const SimTestSignal& s : sinusoids) {
        const double amplitude = s.amplitude / std::numbers::sqrt2 / scale;
        const double own = s.frequency * t;
        const double ownTurns = own - std::floor(own);
        push(amplitude, s.phase - setup.phaseShift, s.frequency - setup.referenceFrequency,
             ownTurns - referenceTurns);
        push(amplitude, -s.phase - setup.phaseShift, -(s.frequency + setup.referenceFrequency),
             -ownTurns - referenceTurns);
    }
    return out;
}

SimDemodModel::SimDemodModel(const SimTestSignal& signal, const SimDemodSetup& setup)
    : offset_(signal.frequency - setup.referenceFrequency),
      sumOffset_(-(signal.frequency + setup.referenceFrequency)),
      referenceFrequency_(setup.referenceFrequency),
      phaseShiftTurns_(setup.phaseShift / kTwoPi) {
    const double rms = signal.amplitude / std::numbers::sqrt2;
    const auto sinc = [&](double offset) {
        return setup.sinc ? SimSincResponse(offset, setup.referenceFrequency)
                          : std::complex<double>(1.0);
    };
    atZero_ = std::polar(rms, signal.phase - setup.phaseShift) * sinc(offset_) *
              SimLowPassResponse(offset_, setup.timeConstant, setup.order);
    sumAtZero_ = std::polar(rms, -signal.phase - setup.phaseShift) * sinc(sumOffset_) *
                 SimLowPassResponse(sumOffset_, setup.timeConstant, setup.order);
}

std::complex<double> SimDemodModel::output(double t) const {
    return atZero_ * SimTurnsPhasor(1.0, 0.0, offset_ * t) +
           sumAtZero_ * SimTurnsPhasor(1.0, 0.0, sumOffset_ * t);
}

double SimDemodModel::referencePhase(double t) const {
    const double turns = referenceFrequency_ * t + phaseShiftTurns_;
    return turns - std::floor(turns);
}

std::complex<double> SimDemodReading(const std::vector<SimTestSignal>& lines,
                                     const SimDemodSetup& setup, double t,
                                     double referenceTurns) {
    std::complex<double> sum = 0.0;
    for (const SimMixedLine& m : SimMixerProducts(lines, setup, t, referenceTurns)) {
        sum += SimTurnsPhasor(m.amplitude, m.phase, m.turns) *
               SimLowPassResponse(m.offset, setup.timeConstant, setup.order);
    }
    return sum;
}

}  // namespace trlab
