#include "sim/models/sim_output_model.h"

#include <cmath>
#include <numbers>

namespace trlab {

namespace {

double cosineAt(double frequency, double phase, double t) {
    const double turns = frequency * t;
    return std::cos(2.0 * std::numbers::pi * (turns - std::floor(turns)) + phase);
}

}  // namespace

double SimOutputVolts(const SimSignalOutput& output, double t) {
    if (!output.on) {
        return 0.0;
    }
    double sum = output.offset;
    for (const SimMixerChannel& c : output.channels) {
        if (!c.enabled) {
            continue;
        }
        const double wave = cosineAt(c.frequency, 0.0, t);
        sum += c.amplitude * (c.square ? (wave >= 0.0 ? 1.0 : -1.0) : wave);
    }
    return sum * output.range;
}

std::vector<SimTestSignal> SimOutputSinusoids(const SimSignalOutput& output) {
    std::vector<SimTestSignal> out;
    if (!output.on) {
        return out;
    }
    for (const SimMixerChannel& c : output.channels) {
        if (!c.enabled || c.amplitude == 0.0) {
            continue;
        }
        const double peak = c.amplitude * output.range;
        if (!c.square) {
            out.push_back({.amplitude = peak, .frequency = c.frequency});
            continue;
        }
        // sign(cos x) = 4/pi (cos x - cos 3x / 3 + cos 5x / 5 - ...)
        for (unsigned k = 1; k <= kSimSquareHarmonics; k += 2) {
            const double sign = (k / 2) % 2 == 0 ? 1.0 : -1.0;
            out.push_back({.amplitude = sign * peak * 4.0 / (std::numbers::pi * k),
                           .frequency = k * c.frequency});
        }
    }
    return out;
}

double SimSinusoidsAt(const std::vector<SimTestSignal>& sinusoids, double t) {
    double sum = 0.0;
    for (const SimTestSignal& s : sinusoids) {
        sum += s.amplitude * cosineAt(s.frequency, s.phase, t);
    }
    return sum;
}

double SimOscillatorPhaseAt(double frequency, double t) {
    const double turns = frequency * t;
    return 2.0 * (turns - std::floor(turns + 0.5));
}

}  // namespace trlab
