// The physics of a simulated instrument's signal outputs: each output is the sum of its
// enabled mixer channels (amplitude x a sine or square wave at the channel's oscillator
// frequency, in phase with the oscillator: the sine of its angle, or that sine's sign),
// times its range, plus its offset, and nothing while it is off. A channel at 0 Hz gives
// nothing (its sine stands at 0); the offset is the output's DC level. An output cannot
// give out more than its range: where the channels and the offset reach beyond it, the wave is
// clipped there (and the instrument raises its mixer clip flag). The output can be looked at
// in time (for the scope) or as the lines it is made of (for the inputs it drives: a square
// wave stays one exact line, SimSinusoidsOf turns it into harmonics).
//
// Ownership: value types.
// Lifetime: no references are kept.
// Thread-safety: pure functions.
#pragma once

#include <vector>

#include "sim/models/sim_demod_model.h"

namespace trlab {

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

// The output's voltage at time t (s), clipped at its range; the waves are sines with phase
// 0 at t = 0.
double SimOutputVolts(const SimSignalOutput& output, double t);
// What the channels and the offset add up to, before the output clips them (V, the offset as
// a line at 0 Hz; the channels as lines of sines with phase 0 at t = 0, SimSineLine); nothing
// while the output is off.
std::vector<SimTestSignal> SimOutputMix(const SimSignalOutput& output);
// True when that mix reaches beyond the output's range between `from` and `to` s (a status
// block; SimSpanDuring): the output clips it then.
bool SimOutputClips(const SimSignalOutput& output, double from, double to);
// The lines the output gives out: the mix, clipped at the range as SimOutputVolts is.
std::vector<SimTestSignal> SimOutputLines(const SimSignalOutput& output);
// Where an oscillator of `frequency` Hz stands in its wave at time t (s), in half turns from
// -1 to 1: a sawtooth that rises through 0 at each peak of its sine (a quarter turn after
// t = 0, where the sine rises through 0) and falls back from 1 to -1 half a turn later.
double SimOscillatorPhaseAt(double frequency, double t);

}  // namespace trlab
