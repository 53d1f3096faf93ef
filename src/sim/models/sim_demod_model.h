// sim/models/: the pure physical models behind the simulated instrument's values: signals and
// filters, outputs, modulation, PLLs, PIDs and the device under test.
//
// The physics behind a simulated instrument's demodulator samples: a test signal on the
// signal input and a demodulator that mixes it with its reference and low-pass filters the
// product. The filter is taken in its steady state, in closed form: a component at the
// offset df from the reference passes with H(df) = 1 / (1 + j 2 pi df tau)^order. A
// demodulator tuned to the signal therefore reports R = A / sqrt(2) (rms) at the signal's
// phase less the reference's phase shift; a detuned one reports the filter's roll-off and a
// vector that turns at df.
//
// Ownership: value types.
// Lifetime: a model holds no references; it may outlive the signal and setup it was made from.
// Thread-safety: pure functions and immutable objects.
#pragma once

#include <complex>
#include <vector>

namespace trlab {

// What is applied to the signal input.
struct SimTestSignal {
    double amplitude = 1.0;  // peak, V
    double frequency = 1e6;  // Hz (the oscillators' power-on frequency)
    double phase = 0.0;      // rad, of the cosine at time 0
    double noise = 0.0;      // V/sqrt(Hz): density of white noise added at the input
};

// One demodulator's settings, in physical units.
struct SimDemodSetup {
    double referenceFrequency = 1e6;  // Hz: oscillator frequency times harmonic
    double phaseShift = 0.0;          // rad, added to the reference's phase
    unsigned order = 1;               // filter stages, 1..8
    double timeConstant = 1.0;        // s, of each stage
};

// The low-pass filter's response at `offset` Hz from the reference.
std::complex<double> SimLowPassResponse(double offset, double timeConstant, unsigned order);

// One demodulator looking at one test signal. The per-sample work is one rotation.
class SimDemodModel {
  public:
    SimDemodModel(const SimTestSignal& signal, const SimDemodSetup& setup);

    // X + jY (V rms) at time t (s), without noise (sim_noise_model.h adds it).
    std::complex<double> output(double t) const;
    // Phase of the reference at time t, in turns, 0 <= result < 1.
    double referencePhase(double t) const;

  private:
    std::complex<double> atZero_;  // output at t = 0
    double offset_;                // signal frequency - reference frequency, Hz
    double referenceFrequency_;
    double phaseShiftTurns_;
};

// X + jY (V rms) of a demodulator whose input carries `lines` at time t (s), with its
// reference at `referenceTurns` (turns, the phase shift left out) at that time: the same sum
// as the models above, but for a reference whose frequency has moved over time (a controller
// that tunes the oscillator) the accumulated phase, not frequency x time, counts.
std::complex<double> SimDemodReading(const std::vector<SimTestSignal>& lines,
                                     const SimDemodSetup& setup, double t,
                                     double referenceTurns);

}  // namespace trlab
