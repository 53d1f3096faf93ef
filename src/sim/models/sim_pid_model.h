// The physics of a simulated PID controller: one controller update (error, the clamped shift
// of the output from its center) and the plant it acts on, a first-order lag between the
// output the controller sets and the input it sees.
//
// error = setpoint - input; shift = P e + I sum(e dt) + D de/dt, limited to +-|range| (the
// integral too, so it does not wind up while the output is at its limit); output = center +
// shift. Non-finite values pass through as they are; callers decide what to give out.
//
// Ownership: plain values. Thread-safety: pure functions.
#pragma once

#include <complex>
#include <cstdint>

namespace trlab {

struct SimPidSettings {
    double p = 0.0;
    double i = 0.0;
    double d = 0.0;
    double setpoint = 0.0;
    double center = 0.0;
    double range = 0.0;
};

// What a controller keeps between updates.
struct SimPidLoopState {
    double integral = 0.0;
    double previousError = 0.0;
    bool started = false;  // false until the first update (no derivative kick)
};

struct SimPidStep {
    double error = 0.0;
    double shift = 0.0;
    double output = 0.0;
};

// One update of period dt (seconds, above 0) seeing `input`.
SimPidStep simPidStep(const SimPidSettings& settings, SimPidLoopState& state, double input,
                      double dt);

// The plant: `seen` moves towards `driven` with time constant tau over dt.
double simPidPlant(double seen, double driven, double dt, double tau);
std::complex<double> simPidPlant(std::complex<double> seen, std::complex<double> driven,
                                 double dt, double tau);

// What a controller reads from demodulator readings (X + jY, V rms): input type 0 X, 1 Y,
// 2 R, 3 theta in degrees of `own` (demodulator n); 7 |z(n+1)| - |z(n)|, 8 x(n+1) - x(n),
// 9 |z(n+1) - z(n)| with `next` as demodulator n + 1. Other types read 0.
double simPidDemodInput(uint32_t type, std::complex<double> own, std::complex<double> next);

// The modulation index a modulator's three demodulators show: the two sidebands' magnitudes
// over the carrier's (in AM the depth m, each sideband carrying m / 2); 0 without a carrier.
double simModulationIndex(std::complex<double> carrier, std::complex<double> sideband0,
                          std::complex<double> sideband1);

// The mixer amplitude word (signed, 131071 per range) that gives out `rms` V rms on an
// output of `range` V; limited to the range.
int32_t simMixerAmplitudeWord(double rms, double range);

}  // namespace trlab
