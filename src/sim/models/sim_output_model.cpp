/*
 * Works out what a signal output gives out, as a voltage at one moment, as a list of lines or as a
 * clip flag. SimOutputMix is the shared base: it turns channels and offset into unclipped lines in
 * volts, and its callers here then apply the range.
 */
#include "sim/models/sim_output_model.h"

#include <algorithm>
#include <cmath>

#include "sim/models/sim_converter_model.h"

namespace trlab {

double SimOutputVolts(const SimSignalOutput& output, double t) {
    if (!output.on) {
        return 0.0;
    }
    const double volts = SimSinusoidsAt(SimOutputMix(output), t);
    // std::clamp needs its lower bound not above the upper, so a negative range counts by its
    // magnitude.
    const double range = std::fabs(output.range);
    return std::clamp(volts, -range, range);
}

std::vector<SimTestSignal> SimOutputMix(const SimSignalOutput& output) {
    std::vector<SimTestSignal> out;
    if (!output.on) {
        return out;
    }
    for (const SimMixerChannel& c : output.channels) {
        // A line at 0 Hz stands for a DC level, which a channel must not add.
        if (!c.enabled || c.amplitude == 0.0 || c.frequency == 0.0) {
            continue;
        }
        out.push_back(SimSineLine({.amplitude = c.amplitude * output.range,
                                   .frequency = c.frequency,
                                   .square = c.square}));
    }
    if (output.offset != 0.0) {
        out.push_back({.amplitude = output.offset * output.range, .frequency = 0.0});
    }
    return out;
}

bool SimOutputClips(const SimSignalOutput& output, double from, double to) {
    return SimClips(SimSpanDuring(SimOutputMix(output), from, to), output.range);
}

std::vector<SimTestSignal> SimOutputLines(const SimSignalOutput& output) {
    return SimConverterLines(SimOutputMix(output), output.range);
}

double SimOscillatorPhaseAt(double frequency, double t) {
    // Turns from the sine's peak.
    const double turns = frequency * t - 0.25;
    // At 1 Hz, t = 0 gives -0.5, t = 0.25 gives 0 and t = 0.75 wraps to -1.
    return 2.0 * (turns - std::floor(turns + 0.5));
}

}  // namespace trlab
