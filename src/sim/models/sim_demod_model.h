// sim/models/: the pure physical models behind the simulated instrument's values: signals and
// filters, outputs, modulation, PLLs, PIDs and the device under test.
//
// The physics behind a simulated instrument's demodulator samples: a test signal on the
// signal input and a demodulator that mixes it with its reference and low-pass filters the
// product. Mixing a line at f with the reference at fr leaves two components: one at the
// offset f - fr and one at the sum frequency, -(f + fr) (the 2f product of a tuned
// demodulator). The filter is taken in its steady state, in closed form: a component at the
// offset df from the reference passes with H(df) = 1 / (1 + j 2 pi df tau)^order. A
// demodulator tuned to the signal therefore reports R = A / sqrt(2) (rms) at the signal's
// phase less the reference's phase shift, with a ripple at 2f of |H(2f)| of it; a detuned one
// reports the filter's roll-off and a vector that turns at df.
//
// The instrument's waves are sines: its outputs' channels and the test signal run as
// A sin(2 pi f t + phase), and a demodulator's reference is its oscillator's sine, so that
// X + jY = sqrt(2) LPF[s (sin + j cos)(reference's angle)]: a sine at the reference's
// frequency reads at its phase, and a DC level D (a reference at 0 Hz) reads X = 0,
// Y = sqrt(2) D, turned by the phase shift as any line. The models count a line as the cosine
// A cos(2 pi f t + phase), the real part of its phasor, so that a DC level D is the line of
// amplitude D at 0 Hz and phase 0; the sine at phase p is the line at p - kSimSineLag
// (SimSineLine), and the mixer takes the reference's cosine a quarter turn late.
//
// The sinc filter, when on, averages the mixer's output over the whole filter steps nearest
// one period of the reference before the low-pass: a component at df passes with the
// average's response, which is 1 at df = 0 and, when a whole number of steps make one period
// (the oscillators' sinc grid), 0 at every multiple of the reference frequency: the 2f
// product is gone.
//
// Ownership: value types.
// Lifetime: a model holds no references; it may outlive the signal and setup it was made from.
// Thread-safety: pure functions and immutable objects.
#pragma once

#include <complex>
#include <numbers>
#include <vector>

namespace trlab {

// What is applied to the signal input.
struct SimTestSignal {
    double amplitude = 1.0;  // peak, V
    double frequency = 1e6;  // Hz (the oscillators' power-on frequency)
    // rad, of the cosine at time 0 (a source, such as the test signal asked for, gives the
    // sine's; SimSineLine turns it into the line)
    double phase = 0.0;
    double noise = 0.0;  // V/sqrt(Hz): density of white noise added at the input
    // A square wave of this peak: the sign of the cosine (its edges where the cosine crosses
    // 0, so it is symmetric about the cosine's peak), whose odd harmonics (SimSinusoidsOf) are
    // what linear parts such as filters and mixers see.
    bool square = false;
    // Hz; a square wave only: the corner of a first-order high-pass it has passed (0: none).
    // Each edge then jumps by twice the amplitude and the level decays toward 0 with the time
    // constant 1 / (2 pi highPass) until the next edge: the tilted square it is in time.
    double highPass = 0.0;
};

// A sine lags the cosine of its angle by a quarter turn: sin(x) = cos(x - kSimSineLag).
inline constexpr double kSimSineLag = std::numbers::pi / 2;
// The line of a source's wave `sine`, whose phase is that of A sin(2 pi f t + phase) (a square
// wave: the sign of that sine, high over the first half of each of its turns).
SimTestSignal SimSineLine(const SimTestSignal& sine);

// A square wave's sinusoids reach up to this harmonic (its shape in the sum), and beyond it
// to the harmonics next to the reference of whoever mixes it (SimSinusoidsNear).
inline constexpr unsigned kSimSquareHarmonics = 15;

// The lines as sinusoids: each square wave becomes its odd harmonics up to
// kSimSquareHarmonics (sign(cos x) = 4/pi (cos x - cos 3x / 3 + cos 5x / 5 - ...)), each
// through the square's high-pass when it has one.
std::vector<SimTestSignal> SimSinusoidsOf(const std::vector<SimTestSignal>& lines);
// The same for a mixer whose reference runs at `reference` Hz: each square wave also brings
// the odd harmonics above kSimSquareHarmonics next to the reference (the odd one nearest
// above or at it, and the odd ones either side of that), so that a demodulator reads a square
// wave at every harmonic it selects, with the neighbours that ripple through its filter.
std::vector<SimTestSignal> SimSinusoidsNear(const std::vector<SimTestSignal>& lines,
                                            double reference);
// The odd harmonics of one square wave up to `highest`, its high-pass left out.
std::vector<SimTestSignal> SimSquareHarmonics(const SimTestSignal& square, unsigned highest);
// Harmonic `k` (odd) of one square wave, its high-pass left out: 4 A / (pi k) with the sign
// of its place in the series, at k times its frequency and phase.
SimTestSignal SimSquareHarmonic(const SimTestSignal& square, double k);
// The lines' sum at time t (s), square waves exact (a high-passed one tilted).
double SimSinusoidsAt(const std::vector<SimTestSignal>& lines, double t);
// One line at the angle `angle` (rad) of its cosine, 2 pi frequency t + phase: a square wave
// exact (just after an edge when the angle lies on it), tilted when it has a high-pass.
double SimLineAt(const SimTestSignal& line, double angle);
// The largest magnitude one line reaches: its amplitude, or for a square wave through a
// high-pass the level just after an edge, 2 A / (1 + exp(-pi highPass / f)).
double SimLinePeak(const SimTestSignal& line);

// The rate of the demodulators' filter steps: 210 MHz / 114.
inline constexpr double kSimFilterStepRate = 210e6 / 114.0;

// One demodulator's settings, in physical units.
struct SimDemodSetup {
    double referenceFrequency = 1e6;  // Hz: oscillator frequency times harmonic
    double phaseShift = 0.0;          // rad, added to the reference's phase
    unsigned order = 1;               // filter stages, 1..8
    double timeConstant = 1.0;        // s, of each stage
    bool sinc = false;                // the sinc filter before the low-pass
};

// The low-pass filter's response at `offset` Hz from the reference.
std::complex<double> SimLowPassResponse(double offset, double timeConstant, unsigned order);
// The sinc filter's response at `offset` Hz from a reference of `referenceFrequency` Hz: the
// mean of the filter steps nearest one period of the reference; 1 for a reference at 0 Hz.
std::complex<double> SimSincResponse(double offset, double referenceFrequency);

// One line at the low-pass filter's input, as the mixer gives it: a phasor of `amplitude`
// (V rms, or any unit the caller keeps) at the angle `phase` + 2 pi `turns`, whose `turns`
// move on at `offset` Hz.
struct SimMixedLine {
    double amplitude = 0.0;
    double phase = 0.0;   // rad, fixed
    double offset = 0.0;  // Hz: line frequency minus reference frequency
    double turns = 0.0;   // the moving part of the angle now, in turns
};
// A phasor of `amplitude` at the angle `phase` + 2 pi `turns`, the whole turns left out
// before the angle is formed (so that a long-running count loses no precision).
std::complex<double> SimTurnsPhasor(double amplitude, double phase, double turns);

// What the mixer gives of `lines` (square waves as their harmonics) at time t (s) with the
// reference at `referenceTurns` (turns of its sine, the phase shift left out): per line the
// difference and the sum-frequency product, the sinc filter's response applied when it is on.
// Amplitudes are divided by `scale` (the input's range, so that they count in fractions of
// it).
std::vector<SimMixedLine> SimMixerProducts(const std::vector<SimTestSignal>& lines,
                                           const SimDemodSetup& setup, double t,
                                           double referenceTurns, double scale = 1.0);

// One demodulator looking at one test signal. The per-sample work is two rotations (the
// difference and the sum-frequency part).
class SimDemodModel {
  public:
    SimDemodModel(const SimTestSignal& signal, const SimDemodSetup& setup);

    // X + jY (V rms) at time t (s), without noise (sim_noise_model.h adds it).
    std::complex<double> output(double t) const;
    // Phase of the reference at time t, in turns, 0 <= result < 1.
    double referencePhase(double t) const;

  private:
    std::complex<double> atZero_;     // output at t = 0
    std::complex<double> sumAtZero_;  // its sum-frequency part at t = 0
    double offset_;                   // signal frequency - reference frequency, Hz
    double sumOffset_;                // -(signal frequency + reference frequency), Hz
    double referenceFrequency_;
    double phaseShiftTurns_;
};

// X + jY (V rms) of a demodulator whose input carries `lines` at time t (s), with its
// reference at `referenceTurns` (turns, the phase shift left out) at that time: the same sum
// as the models above, but for a reference whose frequency has moved over time (a controller
// that tunes the oscillator) the accumulated phase, not frequency x time, counts.
std::complex<double> SimDemodReading(const std::vector<SimTestSignal>& lines,
                                     const SimDemodSetup& setup, double t, double referenceTurns);

}  // namespace trlab
