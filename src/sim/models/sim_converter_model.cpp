#include "sim/models/sim_converter_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <optional>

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

namespace {

// Lines that repeat with one period: every swinging line at a whole multiple (at most
// kMostHarmonic) of the lowest frequency among them.
constexpr unsigned kMostHarmonic = 64;

struct Periodic {
    double fundamental = 0.0;         // Hz
    std::vector<unsigned> harmonics;  // per swinging line, its multiple of the fundamental
};

std::optional<Periodic> periodicOf(const std::vector<SimTestSignal>& swinging) {
    Periodic p;
    p.fundamental = std::numeric_limits<double>::infinity();
    for (const SimTestSignal& s : swinging) {
        p.fundamental = std::min(p.fundamental, std::fabs(s.frequency));
    }
    if (!(p.fundamental > 0.0) || !std::isfinite(p.fundamental)) {
        return std::nullopt;
    }
    for (const SimTestSignal& s : swinging) {
        const double ratio = std::fabs(s.frequency) / p.fundamental;
        const double k = std::round(ratio);
        if (!std::isfinite(ratio) || k > kMostHarmonic || std::fabs(ratio - k) > 1e-9 * ratio) {
            return std::nullopt;
        }
        p.harmonics.push_back(static_cast<unsigned>(k));
    }
    return p;
}

unsigned highestOf(const Periodic& p) {
    return *std::max_element(p.harmonics.begin(), p.harmonics.end());
}

// The wave of `swinging` (DC left out) at `points` evenly spaced times over one period of the
// fundamental, at the midpoints of the steps (so that a square wave's edge never falls on a
// point), square waves exact: each sinusoid's phasor is turned step by step.
std::vector<double> periodWave(const std::vector<SimTestSignal>& swinging, const Periodic& p,
                               unsigned points) {
    std::vector<double> wave(points, 0.0);
    for (std::size_t l = 0; l < swinging.size(); ++l) {
        const SimTestSignal& s = swinging[l];
        const double step = 2.0 * std::numbers::pi * p.harmonics[l] / points;
        if (s.square) {
            for (unsigned i = 0; i < points; ++i) {
                wave[i] += SimLineAt(s, s.phase + step * (i + 0.5));
            }
            continue;
        }
        const std::complex<double> turn = std::polar(1.0, step);
        std::complex<double> z = std::polar(1.0, s.phase + step / 2.0);
        for (unsigned i = 0; i < points; ++i) {
            wave[i] += s.amplitude * z.real();
            z *= turn;
            if (i % 256 == 255) {
                z /= std::abs(z);  // no drift of the magnitude over many turns
            }
        }
    }
    return wave;
}

// The wave at `u` periods of the fundamental.
double waveAt(const std::vector<SimTestSignal>& swinging, const Periodic& p, double u) {
    double sum = 0.0;
    for (std::size_t l = 0; l < swinging.size(); ++l) {
        sum +=
            SimLineAt(swinging[l], swinging[l].phase + 2.0 * std::numbers::pi * p.harmonics[l] * u);
    }
    return sum;
}

// The lowest and highest value of the wave over one period: at the sampled points, and on both
// sides of every square wave's edges, where a tilted square wave reaches its peak.
SimSignalSpan periodSpan(const std::vector<SimTestSignal>& swinging, const Periodic& p) {
    const std::vector<double> wave = periodWave(swinging, p, std::max(256u, 32u * highestOf(p)));
    const auto [lo, hi] = std::minmax_element(wave.begin(), wave.end());
    SimSignalSpan span{*lo, *hi};
    constexpr double kBeside = 1e-9;  // of a period: on one side of the edge, close to it
    for (std::size_t l = 0; l < swinging.size(); ++l) {
        if (!swinging[l].square) {
            continue;
        }
        const unsigned h = p.harmonics[l];
        for (unsigned m = 0; m < 2 * h; ++m) {
            // The cosine's angle crosses pi/2 + m pi here.
            const double angle = std::numbers::pi / 2 + m * std::numbers::pi - swinging[l].phase;
            double u = angle / (2.0 * std::numbers::pi * h);
            u -= std::floor(u);
            for (double side : {u - kBeside, u + kBeside}) {
                const double v = waveAt(swinging, p, side);
                span.lowest = std::min(span.lowest, v);
                span.highest = std::max(span.highest, v);
            }
        }
    }
    return span;
}

// DC part and harmonics of dc + the periodic lines clipped at +-level, by the midpoint rule
// over one period: the harmonics of the fundamental up to kSimClipHarmonics (or the highest
// line's, if higher).
std::vector<SimTestSignal> clippedPeriodic(double dc, const std::vector<SimTestSignal>& swinging,
                                           const Periodic& p, double level) {
    const unsigned top = std::max(kSimClipHarmonics, highestOf(p));
    const unsigned points = std::max(2048u, 64u * top);
    std::vector<double> wave = periodWave(swinging, p, points);
    double noise = 0.0, scale = level;
    for (const SimTestSignal& s : swinging) {
        noise = std::max(noise, s.noise);
        scale = std::max(scale, std::fabs(s.amplitude));
    }
    double mean = 0.0;
    for (double& v : wave) {
        v = std::clamp(dc + v, -level, level);
        mean += v;
    }
    mean /= points;
    std::vector<SimTestSignal> out;
    if (mean != 0.0) {
        out.push_back({.amplitude = mean, .frequency = 0.0, .phase = 0.0, .noise = noise});
    }
    for (unsigned k = 1; k <= top; ++k) {
        const double step = 2.0 * std::numbers::pi * k / points;
        const std::complex<double> turn = std::polar(1.0, step);
        std::complex<double> z = std::polar(1.0, step / 2.0), sum = 0.0;
        for (unsigned i = 0; i < points; ++i) {
            sum += wave[i] * std::conj(z);
            z *= turn;
            if (i % 256 == 255) {
                z /= std::abs(z);
            }
        }
        // (2/N) sum v e^(-jkx) = a + jb for v = |a + jb| cos(kx + arg(a + jb)).
        const std::complex<double> c = 2.0 * sum / static_cast<double>(points);
        if (std::abs(c) < 1e-12 * scale) {
            continue;
        }
        out.push_back({.amplitude = std::abs(c),
                       .frequency = k * p.fundamental,
                       .phase = std::arg(c),
                       .noise = noise});
    }
    return out;
}

}  // namespace

SimSignalSpan SimSpanOf(const std::vector<SimTestSignal>& signals) {
    double dc = 0.0, swing = 0.0;
    std::vector<SimTestSignal> swinging;
    for (const SimTestSignal& s : signals) {
        if (s.frequency == 0.0) {
            dc += s.amplitude * std::cos(s.phase);
        } else {
            swing += SimLinePeak(s);
            swinging.push_back(s);
        }
    }
    if (swinging.size() > 1) {
        // Lines that repeat together reach what their sum reaches over one period; others
        // come as close to the sum of their peaks as one likes, given time.
        if (const std::optional<Periodic> p = periodicOf(swinging)) {
            const SimSignalSpan span = periodSpan(swinging, *p);
            return {dc + span.lowest, dc + span.highest};
        }
    }
    return {dc - swing, dc + swing};
}

SimSignalSpan SimSpanDuring(const std::vector<SimTestSignal>& signals, double from, double to) {
    double dc = 0.0, fastest = 0.0;
    bool finite = true;
    std::vector<SimTestSignal> swinging;
    for (const SimTestSignal& s : signals) {
        if (s.frequency == 0.0) {
            dc += s.amplitude * std::cos(s.phase);
        } else {
            fastest = std::max(fastest, std::fabs(s.frequency));
            finite = finite && std::isfinite(s.frequency);
            swinging.push_back(s);
        }
    }
    const double length = to - from;
    if (swinging.empty() || !finite || !(length > 0.0) || !std::isfinite(length) ||
        !std::isfinite(from)) {
        return SimSpanOf(signals);
    }
    const std::optional<Periodic> p = periodicOf(swinging);
    const double turns = fastest * length;
    if (p ? length * p->fundamental >= 1.0 : !(turns <= kSimSpanTurns)) {
        return SimSpanOf(signals);
    }
    // The wave in time: 128 points a turn of the fastest line (a sinusoid's peak between two
    // of them is missed by at most 0.03 %), the window's ends, and both sides of each edge.
    const auto points = static_cast<unsigned>(std::max(1024.0, std::ceil(128.0 * turns)));
    SimSignalSpan span{std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()};
    const auto add = [&](double t) {
        const double v = SimSinusoidsAt(swinging, std::clamp(t, from, to));
        span.lowest = std::min(span.lowest, v);
        span.highest = std::max(span.highest, v);
    };
    for (unsigned i = 0; i <= points; ++i) {
        add(from + length * i / points);
    }
    for (const SimTestSignal& s : swinging) {
        if (!s.square) {
            continue;
        }
        // Its edges lie where the cosine's turns reach a quarter and three quarters, at
        // u = f t + phase / 2 pi = 1/4 + m/2.
        const double shift = s.phase / (2.0 * std::numbers::pi);
        const double u0 = s.frequency * from + shift, u1 = s.frequency * to + shift;
        const double first = std::ceil(2.0 * (std::min(u0, u1) - 0.25));
        const double last = std::floor(2.0 * (std::max(u0, u1) - 0.25));
        const double beside = 1e-9 / std::fabs(s.frequency);  // of a turn: close to the edge
        for (double m = first; m <= last; m += 1.0) {
            const double t = (0.25 + m / 2.0 - shift) / s.frequency;
            add(t - beside);
            add(t + beside);
        }
    }
    return {dc + span.lowest, dc + span.highest};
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
    if (swinging.size() == 1 && swinging.front().square && !(swinging.front().highPass > 0.0)) {
        // A square wave clipped is a square wave between the clipped levels.
        const SimTestSignal& s = swinging.front();
        const double high = std::clamp(dc + std::fabs(s.amplitude), -level, level);
        const double low = std::clamp(dc - std::fabs(s.amplitude), -level, level);
        if (high != low) {
            SimTestSignal line = s;
            line.amplitude = std::copysign((high - low) / 2.0, s.amplitude);
            out.push_back(line);
        }
        if (high + low != 0.0) {
            out.push_back({.amplitude = (high + low) / 2.0, .frequency = 0.0});
        }
        return out;
    }
    if (swinging.size() == 1 && dc == 0.0 && !swinging.front().square) {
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
    if (const std::optional<Periodic> p = periodicOf(swinging)) {
        return clippedPeriodic(dc, swinging, *p, level);
    }
    // Lines that do not repeat together: each shrinks as one sinusoid of their summed peak
    // would (a square wave whole, so that all its harmonics shrink alike).
    // An unbounded level (a short's current) leaves them nothing.
    const double peak = std::max(std::fabs(span.lowest), std::fabs(span.highest));
    const double shrink = std::isfinite(peak) ? SimClippedSineHarmonic(peak, level, 1) / peak : 0.0;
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
    std::vector<SimTestSignal> lines;
    lines.reserve(signals.size());
    for (const SimTestSignal& s : signals) {
        if (s.square && s.highPass > 0.0) {
            // A second high-pass is more than one tilt: the harmonics carry it.
            const std::vector<SimTestSignal> harmonics = SimSinusoidsOf({s});
            lines.insert(lines.end(), harmonics.begin(), harmonics.end());
        } else {
            lines.push_back(s);
        }
    }
    std::vector<SimTestSignal> out;
    out.reserve(lines.size());
    for (const SimTestSignal& s : lines) {
        if (s.frequency == 0.0) {
            continue;
        }
        SimTestSignal line = s;
        if (s.square) {
            // The square wave passes whole, tilted: its harmonics each take the high-pass's
            // gain and phase, and in time it is the high-pass's answer to its edges.
            line.highPass = corner;
        } else {
            const std::complex<double> u(0.0, s.frequency / corner);
            const std::complex<double> h = u / (1.0 + u);
            line.amplitude *= std::abs(h);
            line.phase += std::arg(h);
        }
        out.push_back(line);
    }
    return out;
}

}  // namespace trlab
