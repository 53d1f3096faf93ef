// The physics of a simulated instrument's signal outputs: each output is the sum of its
// enabled mixer channels (amplitude x a sine or square wave at the channel's oscillator
// frequency), times its range, plus its offset, and nothing while it is off. The output can
// be looked at in time (for the scope) or as the sinusoids it is made of (for the
// demodulators, whose model takes one sinusoid at a time: a square wave counts as its odd
// harmonics).
//
// Ownership: value types.
// Lifetime: no references are kept.
// Thread-safety: pure functions.
#pragma once

#include <vector>

#include "sim/models/sim_demod_model.h"

namespace trlab {

// Harmonics beyond this one are left out of a square wave's sinusoids.
inline constexpr unsigned kSimSquareHarmonics = 15;

struct SimMixerChannel {
    bool enabled = false;
    double amplitude = 0.0;  // fraction of the range, -1..1
    bool square = false;
    double frequency = 0.0;  // Hz
};

struct SimSignalOutput {
    bool on = false;
    double range = 1.0;   // V
    double offset = 0.0;  // fraction of the range
    std::vector<SimMixerChannel> channels;
};

// The output's voltage at time t (s); the waves are cosines with phase 0 at t = 0.
double SimOutputVolts(const SimSignalOutput& output, double t);
// The output's sinusoids (peak V, phase 0 at t = 0), the offset left out.
std::vector<SimTestSignal> SimOutputSinusoids(const SimSignalOutput& output);
// A sum of sinusoids at time t (s).
double SimSinusoidsAt(const std::vector<SimTestSignal>& sinusoids, double t);
// The phase of an oscillator of `frequency` Hz at time t (s) (0 at t = 0, where its waves
// peak), in half turns from -1 to 1: a sawtooth that rises through 0 at each peak of the wave
// and falls back from 1 to -1 half a turn later.
double SimOscillatorPhaseAt(double frequency, double t);

}  // namespace trlab
