// The physics of a simulated PLL: a loop that locks an oscillator to the phase of an input.
//
// Its detector is a demodulator of its own: the input's lines mixed with the oscillator's
// phase times the harmonic and passed through `order` first-order sections of the time
// constant (sim_demod_filter.h, stepped exactly). The detector's phase less the set-point,
// wrapped to +-180 degrees, is the error the loop sees. A PID turns it into the oscillator's
// shift from its centre,
//   shift = P e + I integral(e dt) + D de/dt, limited to +-range (the integral too),
// and the oscillator runs at centre + shift (never below 0 Hz). The error counts the
// detector's phase, so positive gains lock: a phase that runs ahead (the input above the
// oscillator) raises the oscillator. With P = I = 0 the oscillator stays at its centre.
//
// The loop is updated in steps of SimPllStep: short against the filter and the gains (so the
// loop behaves as the continuous one), whole multiples of the instrument's update period.
// Within a step the oscillator holds the frequency the error at the step's start asks for
// (over the first step, the frequency it was switched on at); the detector sees the input's
// lines (held from one call of runTo to the next) with the input's own white noise, at least
// kSimPllNoiseFloor: with nothing on the input its phase is noise and nothing locks. The
// oscillator's path, step by step, is kept as its track (sim_oscillator_track.h) for whoever
// takes the oscillator as a reference.
//
// Ownership: value type. Lifetime: holds no references.
// Thread-safety: one caller at a time; const members do not change it.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "sim/models/sim_demod_filter.h"
#include "sim/models/sim_demod_model.h"
#include "sim/models/sim_oscillator_track.h"

namespace trlab {

// The instrument's PLL update period: 114 / 210 MHz.
inline constexpr double kSimPllUpdatePeriod = 114.0 / 210e6;
// The input's own noise at the detector, V/sqrt(Hz).
inline constexpr double kSimPllNoiseFloor = 10e-9;
// The highest frequency an oscillator's 47-bit word holds.
inline constexpr double kSimOscillatorHighestHz = 105e6;

struct SimPllSettings {
    double center = 1e6;    // Hz
    double range = 1e6;     // Hz: the oscillator stays within center +- range
    double p = 0.0;         // Hz/deg
    double i = 0.0;         // Hz/deg per second
    double d = 0.0;         // Hz/deg times seconds
    double setpoint = 0.0;  // deg
    unsigned harmonic = 1;  // the detector mixes with the oscillator's phase times this
    SimFilterSettings filter;
};

// The loop's update step for `settings`, seconds: an eighth of the detector's time constant
// and short against the gains' own time scales, between 8 update periods and 1 ms.
double SimPllStep(const SimPllSettings& settings);

class SimPllLoop {
  public:
    // A loop switched on at `seconds` with its oscillator at `frequency` Hz and `turns`.
    SimPllLoop(const SimPllSettings& settings, double seconds, double frequency, double turns);

    // New settings from the next step on; the detector's filter and the integral keep their
    // state.
    void setSettings(const SimPllSettings& settings);
    const SimPllSettings& settings() const { return settings_; }

    // Runs the loop on in whole steps up to `seconds`, the input carrying `lines` (volts) with
    // white noise of `noiseDensity` V/sqrt(Hz) all the while. The first call settles the
    // detector on what it sees then.
    void runTo(double seconds, const std::vector<SimTestSignal>& lines, double noiseDensity,
               std::mt19937_64& random);
    // The loop was not run from its time until about `seconds` (its instrument was held up):
    // it takes up there as it stood, in whole steps, the oscillator at its frequency (its phase
    // run on at it), the integral kept, and the detector settles afresh at the next runTo. The
    // track marks the time skipped.
    void skipTo(double seconds);

    // Where the loop stands: its time, the error it sees there (degrees, -180..180), the
    // oscillator's phase then (turns, 0 <= turns < 1) and its frequency over the step that
    // starts there.
    double time() const { return time_; }
    // The length of its steps (SimPllStep of its settings).
    double stepLength() const { return step_; }
    double error() const { return error_; }
    double frequency() const { return frequency_; }
    double turns() const { return turns_; }
    // The oscillator's path up to its present step (and on at its frequency after).
    const SimOscillatorTrack& track() const { return track_; }
    // The oscillator's phase at `seconds`, from its track.
    double turnsAt(double seconds) const { return track_.turnsAt(seconds); }
    // Forgets the track before `seconds`.
    void forgetBefore(double seconds) { track_.forgetBefore(seconds); }

  private:
    // What the detector's mixer gives of `lines` (square waves as their harmonics, those next
    // to its reference included) where the loop stands.
    std::vector<SimMixedLine> detectorLines(const std::vector<SimTestSignal>& lines) const;
    // Sets the oscillator's frequency over the step from the error at its start.
    void decide();
    // Runs the step the oscillator's frequency was decided for.
    void step(std::mt19937_64& random);

    SimPllSettings settings_;
    double step_;
    double time_;
    double frequency_;
    double turns_;
    double error_ = 0.0;
    double previousError_ = 0.0;
    double integral_ = 0.0;
    bool started_ = false;  // false until the first decision (no derivative kick)
    std::optional<SimDemodFilter> detector_;
    SimOscillatorTrack track_;
};

// The ERROR register word of `degrees`: rounded to the nearest step of 45 / 2^14 degrees,
// saturated to [-360, 360 - 45 / 2^14] degrees, an 18-bit two's-complement number.
uint32_t SimPllErrorWord(double degrees);

}  // namespace trlab
