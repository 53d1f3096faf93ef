// The drive of an impedance channel in volts. The channel drives its device with a mixer
// channel of a signal output; the channel's amplitude and the output's offset are fractions of
// the output's range. At 0 Hz the mixer channel gives nothing and the offset alone drives the
// device (while the bias is on, the offset is BIAS/VALUE).
//
// Ownership: value type.
// Thread-safety: pure functions.
#pragma once

namespace trlab {

// The drive's settings, one per device node.
enum class DriveSetting { kAmplitude, kMixerOn, kRange, kOffset, kOutputOn };

struct ImpedanceDrive {
    double amplitude = 0.0;  // SIGOUTS/n/AMPLITUDES/m, a fraction of `range`
    double offset = 0.0;     // SIGOUTS/n/OFFSET, a fraction of `range`
    double range = 0.0;      // SIGOUTS/n/RANGE, V
    bool outputOn = false;   // SIGOUTS/n/ON
    bool mixerOn = false;    // SIGOUTS/n/ENABLES/m

    // The drive's peak in volts at `frequency` Hz, a magnitude: the sine's, or at 0 Hz the
    // offset's level.
    double peakVolts(double frequency) const;
    // The drive as a demodulator at `frequency` reads it, in volts with its sign: the sine's
    // rms, or at 0 Hz sqrt(2) times the offset's level (a demodulator reads a DC level D as
    // sqrt(2) D).
    double demodulatedVolts(double frequency) const;
    // demodulatedVolts as the output gives it out: 0 while the output, or at a frequency the
    // mixer channel, is switched off.
    double outputVolts(double frequency) const;
    // One setting's value (a switch as 0 or 1).
    double setting(DriveSetting which) const;

    bool operator==(const ImpedanceDrive&) const = default;
};

// The share of `to` by which a step from `from` moves: 0 for none, infinite to nothing.
double driveStepShare(double from, double to);

}  // namespace trlab
