// The physics of a signal input's converter: what it reads of a signal that may exceed its
// range. A converter limits every sample to +-range, so a sinusoid of peak A above the range L
// comes out flattened: its fundamental shrinks to (2A/pi)(asin(L/A) + (L/A) sqrt(1 - (L/A)^2))
// and odd harmonics appear (the sine-series coefficients of the clipped wave). A demodulator
// sees those components, not a sine of the range's amplitude.
//
// A DC level is limited to +-range like any sample. A square wave (SimTestSignal::square) is
// taken as the exact wave: it reaches its peak and no further, and clipped it stays a square
// wave between the clipped levels. Behind a high-pass it is the tilted wave the high-pass
// makes of it, whose peak is the level just after an edge; its extremes and clipping are those
// of that wave, not of a sum of its harmonics (which would overshoot the edges). Lines that
// repeat together (a sinusoid riding on a DC level, the harmonics of one wave, channels at
// whole multiples of one frequency) are summed in time over one period (and on both sides of
// every square wave's edges): that gives their extremes, and clipped, their wave's DC part and
// harmonics, worked out numerically up to kSimClipHarmonics (or the highest line's), which is
// as far as a demodulator sees such a wave. Lines that do not repeat together mix in ways no
// line list follows; their extremes are the sum of their peaks (which they come as close to as
// one likes, given time), and the converter is taken as the describing function of that peak:
// every line (a square wave whole) shrinks by the factor a single sinusoid of that peak would,
// no harmonics are added, and the DC part is limited to the range.
//
// AC coupling puts a first-order high-pass in front of the converter (kSimAcCouplingCorner):
// DC does not pass, and a line at f passes with j (f/fc) / (1 + j f/fc).
//
// Ownership: value types. Lifetime: no references are kept.
// Thread-safety: pure functions.
#pragma once

#include <vector>

#include "sim/models/sim_demod_model.h"

namespace trlab {

// The corner of an AC-coupled signal input's high-pass, Hz.
inline constexpr double kSimAcCouplingCorner = 1.6;

// Harmonics of a clipped sinusoid, or of a clipped wave worked out numerically, beyond this
// one are left out.
inline constexpr unsigned kSimClipHarmonics = 15;

// Amplitude of harmonic k (odd; k = 1 the fundamental) of A sin(x) clipped at +-level, as the
// coefficient of sin(kx). A at or below the level passes unchanged (k = 1) with no harmonics.
double SimClippedSineHarmonic(double amplitude, double level, unsigned k);

// The lowest and highest voltage a sum of lines reaches (lines at 0 Hz count as DC).
struct SimSignalSpan {
    double lowest = 0.0;
    double highest = 0.0;
};
SimSignalSpan SimSpanOf(const std::vector<SimTestSignal>& signals);

// The lowest and highest voltage the sum reaches between `from` and `to` s (the lines' phases
// at time 0): what a converter sees during one status block. A window as long as the lines'
// common period sees what SimSpanOf gives; a shorter one (a wave slower than the window) sees
// the wave in time over the window, at both its ends and on both sides of every square wave's
// edge within it, as do lines that do not repeat together while the fastest of them makes at
// most kSimSpanTurns turns in it. Faster lines that do not repeat together reach the sum of
// their peaks as in SimSpanOf.
inline constexpr double kSimSpanTurns = 64.0;
SimSignalSpan SimSpanDuring(const std::vector<SimTestSignal>& signals, double from, double to);

// True when the signal goes beyond +-range (a range that is not positive clips anything
// that is not 0).
bool SimClips(const SimSignalSpan& span, double range);

// The lines the converter passes of `signals` on `range` V (volts, not fractions); lines
// within the range pass as they are, square waves too.
std::vector<SimTestSignal> SimConverterLines(const std::vector<SimTestSignal>& signals,
                                             double range);

// What passes an AC-coupled input's high-pass of `corner` Hz: lines at 0 Hz are gone, the
// others keep their frequency with the high-pass's gain and phase; a square wave passes as the
// tilted square wave it becomes (SimTestSignal::highPass), at every frequency.
std::vector<SimTestSignal> SimAcCoupledLines(const std::vector<SimTestSignal>& signals,
                                             double corner = kSimAcCouplingCorner);

}  // namespace trlab
