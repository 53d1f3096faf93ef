#include "sim/models/sim_demod_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace trlab {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

}  // namespace

std::complex<double> SimTurnsPhasor(double amplitude, double phase, double turns) {
    return std::polar(amplitude, phase + kTwoPi * (turns - std::floor(turns)));
}

SimTestSignal SimSineLine(const SimTestSignal& sine) {
    SimTestSignal line = sine;
    line.phase = sine.phase - kSimSineLag;
    return line;
}

SimTestSignal SimSquareHarmonic(const SimTestSignal& s, double k) {
    // sign(cos x) = 4/pi sum over odd k of (-1)^((k-1)/2) cos(k x) / k.
    const double sign = std::fmod(k, 4.0) == 1.0 ? 1.0 : -1.0;
    SimTestSignal h = s;
    h.square = false;
    h.highPass = 0.0;
    h.amplitude = sign * s.amplitude * 4.0 / (std::numbers::pi * k);
    h.frequency = k * s.frequency;
    h.phase = k * s.phase;
    return h;
}

std::vector<SimTestSignal> SimSquareHarmonics(const SimTestSignal& s, unsigned highest) {
    std::vector<SimTestSignal> out;
    out.reserve((highest + 1) / 2);
    for (unsigned k = 1; k <= highest; k += 2) {
        out.push_back(SimSquareHarmonic(s, k));
    }
    return out;
}

namespace {

// Harmonic h of `s` as it has passed the square's high-pass, if it has one.
SimTestSignal throughHighPass(SimTestSignal h, const SimTestSignal& s) {
    if (s.highPass > 0.0) {
        const std::complex<double> u(0.0, h.frequency / s.highPass);
        const std::complex<double> gain = u / (1.0 + u);
        h.amplitude *= std::abs(gain);
        h.phase += std::arg(gain);
    }
    return h;
}

// Beyond this many harmonics of a square wave a reference is taken as out of its reach (its
// harmonics there are below any filter's resolution).
constexpr double kFarthestHarmonic = 1e12;

void appendSinusoids(const SimTestSignal& s, double reference, std::vector<SimTestSignal>& out) {
    if (!s.square || s.frequency == 0.0) {
        SimTestSignal line = s;
        if (s.square) {
            // A square wave that stands still is a level (or nothing behind a high-pass).
            line.square = false;
            line.highPass = 0.0;
            line.amplitude = s.highPass > 0.0           ? 0.0
                             : std::cos(s.phase) >= 0.0 ? s.amplitude
                                                        : -s.amplitude;
            line.phase = 0.0;
        }
        out.push_back(line);
        return;
    }
    for (const SimTestSignal& h : SimSquareHarmonics(s, kSimSquareHarmonics)) {
        out.push_back(throughHighPass(h, s));
    }
    // The odd harmonic at or just above the reference, and one either side of it.
    const double at = std::fabs(reference / s.frequency);
    if (!(at <= kFarthestHarmonic)) {
        return;
    }
    const double nearest = 2.0 * std::floor(at / 2.0) + 1.0;
    for (double k = nearest - 2.0; k <= nearest + 2.0; k += 2.0) {
        if (k > kSimSquareHarmonics) {
            out.push_back(throughHighPass(SimSquareHarmonic(s, k), s));
        }
    }
}

}  // namespace

std::vector<SimTestSignal> SimSinusoidsOf(const std::vector<SimTestSignal>& lines) {
    return SimSinusoidsNear(lines, 0.0);
}

std::vector<SimTestSignal> SimSinusoidsNear(const std::vector<SimTestSignal>& lines,
                                            double reference) {
    std::vector<SimTestSignal> out;
    out.reserve(lines.size());
    for (const SimTestSignal& s : lines) {
        appendSinusoids(s, reference, out);
    }
    return out;
}

double SimLineAt(const SimTestSignal& s, double angle) {
    if (!s.square) {
        return s.amplitude * std::cos(angle);
    }
    // Where the angle lies in its turn, counted from the rising edge at -pi/2.
    const double turns = (angle + std::numbers::pi / 2) / kTwoPi;
    double since = turns - std::floor(turns);
    const bool high = since < 0.5;
    if (!(s.highPass > 0.0) || s.frequency == 0.0 || !std::isfinite(s.frequency)) {
        return high ? s.amplitude : -s.amplitude;
    }
    if (!high) {
        since -= 0.5;
    }
    // Half a period after an edge the level has fallen by d = exp(-pi highPass / f); the
    // edge's jump of 2 A then starts from -d times the peak.
    const double f = std::fabs(s.frequency);
    const double decay = kTwoPi * s.highPass / f;  // per turn
    const double peak = SimLinePeak(s);
    const double level = peak * std::exp(-decay * since);
    return std::copysign(1.0, s.amplitude) * (high ? level : -level);
}

double SimLinePeak(const SimTestSignal& s) {
    const double a = std::fabs(s.amplitude);
    if (!s.square || !(s.highPass > 0.0) || s.frequency == 0.0 || !std::isfinite(s.frequency)) {
        return a;
    }
    return 2.0 * a / (1.0 + std::exp(-std::numbers::pi * s.highPass / std::fabs(s.frequency)));
}

double SimSinusoidsAt(const std::vector<SimTestSignal>& lines, double t) {
    double sum = 0.0;
    for (const SimTestSignal& s : lines) {
        const double turns = s.frequency * t;
        sum += SimLineAt(s, kTwoPi * (turns - std::floor(turns)) + s.phase);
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
    const std::vector<SimTestSignal> sinusoids = SimSinusoidsNear(lines, setup.referenceFrequency);
    std::vector<SimMixedLine> out;
    out.reserve(2 * sinusoids.size());
    // The reference is the sine of wr t + shift, the cosine of wr t + q with q = shift less a
    // quarter turn: A cos(w t + p) exp(-j(wr t + q)) = (A/2) exp(j((w - wr) t + p - q))
    //                                                + (A/2) exp(-j((w + wr) t + p + q));
    // sqrt(2) scales the result to rms, so each part carries A / sqrt(2).
    const double q = setup.phaseShift - kSimSineLag;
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
        push(amplitude, s.phase - q, s.frequency - setup.referenceFrequency,
             ownTurns - referenceTurns);
        push(amplitude, -s.phase - q, -(s.frequency + setup.referenceFrequency),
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
    // The reference's cosine runs a quarter turn behind its sine (SimMixerProducts).
    const double q = setup.phaseShift - kSimSineLag;
    atZero_ = std::polar(rms, signal.phase - q) * sinc(offset_) *
              SimLowPassResponse(offset_, setup.timeConstant, setup.order);
    sumAtZero_ = std::polar(rms, -signal.phase - q) * sinc(sumOffset_) *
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
