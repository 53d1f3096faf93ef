#include "sim/models/sim_converter_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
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

namespace {

// DC part and harmonics 1..kSimClipHarmonics of dc + A cos(x + phase) clipped at +-level, by
// the midpoint rule over one period (the wave is even about x = -phase, so only cosines).
std::vector<SimTestSignal> clippedOffsetSine(double dc, const SimTestSignal& s, double level) {
    constexpr int kPoints = 2048;
    const double a = s.amplitude;
    std::array<double, kSimClipHarmonics + 1> cosines{};
    for (int i = 0; i < kPoints; ++i) {
        const double c1 = std::cos(2.0 * std::numbers::pi * (i + 0.5) / kPoints);
        const double v = std::clamp(dc + a * c1, -level, level);
        // cos(k x) by the recurrence cos(k x) = 2 cos(x) cos((k-1) x) - cos((k-2) x).
        double before = 1.0, now = c1;
        cosines[0] += v;
        for (unsigned k = 1; k <= kSimClipHarmonics; ++k) {
            cosines[k] += v * now;
            const double next = 2.0 * c1 * now - before;
            before = now;
            now = next;
        }
    }
    std::vector<SimTestSignal> out;
    const double mean = cosines[0] / kPoints;
    if (mean != 0.0) {
        out.push_back({.amplitude = mean, .frequency = 0.0, .phase = 0.0, .noise = s.noise});
    }
    for (unsigned k = 1; k <= kSimClipHarmonics; ++k) {
        const double c = 2.0 * cosines[k] / kPoints;
        if (std::fabs(c) < 1e-12 * std::max(std::fabs(a), level)) {
            continue;
        }
        SimTestSignal line = s;
        line.amplitude = c;
        line.frequency = k * s.frequency;
        line.phase = k * s.phase;
        out.push_back(line);
    }
    return out;
}

}  // namespace

std::vector<SimTestSignal> SimConverterLines(const std::vector<SimTestSignal>& signals,
                                             double range) {
    const SimSignalSpan span = SimSpanOf(signals);
    if (!SimClips(span, range)) {
        return signals;
    }
    const double level = std::max(range, 0.0);
    double dc = 0.0;
    std::vector<SimTestSignal> swinging;
    for (const SimTestSignal& s : signals) {
        if (s.frequency == 0.0) {
            dc += s.amplitude * std::cos(s.phase);
        } else {
            swinging.push_back(s);
        }
    }
    std::vector<SimTestSignal> out;
    if (swinging.empty()) {
        // A DC level reads at most full scale.
        out.push_back({.amplitude = std::clamp(dc, -level, level), .frequency = 0.0});
        return out;
    }
    if (swinging.size() == 1 && dc != 0.0) {
        return clippedOffsetSine(dc, swinging.front(), level);
    }
    if (swinging.size() == 1) {
        // A cosine is a sine a quarter turn on: harmonic k of the sine series turns into
        // (-1)^((k-1)/2) cos(k x).
        const SimTestSignal& s = swinging.front();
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
    out = swinging;
    for (SimTestSignal& s : out) {
        s.amplitude *= shrink;
    }
    if (dc != 0.0) {
        out.push_back({.amplitude = std::clamp(dc, -level, level), .frequency = 0.0});
    }
    return out;
}

std::vector<SimTestSignal> SimAcCoupledLines(const std::vector<SimTestSignal>& signals,
                                             double corner) {
    std::vector<SimTestSignal> out;
    out.reserve(signals.size());
    for (const SimTestSignal& s : signals) {
        if (s.frequency == 0.0) {
            continue;
        }
        const std::complex<double> u(0.0, s.frequency / corner);
        const std::complex<double> h = u / (1.0 + u);
        SimTestSignal line = s;
        line.amplitude *= std::abs(h);
        line.phase += std::arg(h);
        out.push_back(line);
    }
    return out;
}

}  // namespace trlab
