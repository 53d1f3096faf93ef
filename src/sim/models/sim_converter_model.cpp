#include "sim/models/sim_converter_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace trlab {

double SimClippedSineHarmonic(double amplitude, double level, unsigned k) {
    const double a = std::fabs(amplitude);
    if (k % 2 == 0 || !(level >= 0.0)) {
        return 0.0;
    }
    if (a <= level) {
        return k == 1 ? amplitude : 0.0;
    }
    // The wave follows A sin(x) up to x = alpha and stays at the level from there to pi/2.
    const double alpha = std::asin(level / a);
    const double kd = static_cast<double>(k);
    const double lower = k == 1 ? alpha : std::sin((kd - 1.0) * alpha) / (kd - 1.0);
    const double b = 4.0 / std::numbers::pi *
                     (a / 2.0 * (lower - std::sin((kd + 1.0) * alpha) / (kd + 1.0)) +
                      level * std::cos(kd * alpha) / kd);
    return amplitude < 0.0 ? -b : b;
}

SimSignalSpan SimSpanOf(const std::vector<SimTestSignal>& signals) {
    double dc = 0.0, swing = 0.0;
    for (const SimTestSignal& s : signals) {
        if (s.frequency == 0.0) {
            dc += s.amplitude * std::cos(s.phase);
        } else {
            swing += std::fabs(s.amplitude);
        }
    }
    return {dc - swing, dc + swing};
}

bool SimClips(const SimSignalSpan& span, double range) {
    if (!(range > 0.0)) {
        return span.lowest != 0.0 || span.highest != 0.0;
    }
    return span.highest > range || span.lowest < -range;
}

std::vector<SimTestSignal> SimConverterLines(const std::vector<SimTestSignal>& signals,
                                             double range) {
    const SimSignalSpan span = SimSpanOf(signals);
    if (!SimClips(span, range)) {
        return signals;
    }
    const double level = std::max(range, 0.0);
    std::vector<SimTestSignal> out;
    if (signals.size() == 1 && signals.front().frequency != 0.0) {
        // A cosine is a sine a quarter turn on: harmonic k of the sine series turns into
        // (-1)^((k-1)/2) cos(k x).
        const SimTestSignal& s = signals.front();
        for (unsigned k = 1; k <= kSimClipHarmonics; k += 2) {
            const double b = SimClippedSineHarmonic(s.amplitude, level, k);
            if (b == 0.0) {
                continue;
            }
            SimTestSignal line = s;
            line.amplitude = (k / 2) % 2 == 0 ? b : -b;
            line.frequency = k * s.frequency;
            line.phase = k * s.phase;
            out.push_back(line);
        }
        return out;
    }
    const double peak = std::max(std::fabs(span.lowest), std::fabs(span.highest));
    const double shrink = SimClippedSineHarmonic(peak, level, 1) / peak;
    out = signals;
    for (SimTestSignal& s : out) {
        s.amplitude *= shrink;
    }
    return out;
}

}  // namespace trlab
