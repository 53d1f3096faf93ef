// The path of an oscillator a loop of the instrument steers: the stretches of time over which
// it held one frequency, each with the phase it started from. Whoever takes the oscillator as
// a reference (a demodulator) follows it stretch by stretch, as on the instrument, where every
// user of an oscillator sees its frequency and phase as they are at each moment. Spans of time
// the loop skipped (the simulator was held up) are marked: the oscillator ran on at its
// frequency then, which is not what the loop would have done, so its users lose what they
// would have taken in them.
//
// Ownership: value type. Lifetime: holds no references.
// Thread-safety: one caller at a time; const members do not change it.
#pragma once

#include <cstdint>
#include <deque>

namespace trlab {

// The oscillators' frequency step: 210 MHz / 2^48.
inline constexpr double kSimOscillatorHzPerStep = 210e6 / 281474976710656.0;

// The 47-bit frequency word of `hz` (rounded; 0 for a frequency that is not positive).
uint64_t SimOscillatorWord(double hz);

class SimOscillatorTrack {
  public:
    struct Stretch {
        double start = 0.0;      // s
        double frequency = 0.0;  // Hz
        double turns = 0.0;      // the phase at `start`, 0 <= turns < 1
    };

    // From `start` (not before the last stretch's start) the oscillator runs at `frequency`,
    // starting from `turns`. At the last stretch's frequency it only runs on: nothing is added.
    void hold(double start, double frequency, double turns);
    // Forgets the stretches and skipped spans that ended before `seconds`.
    void forgetBefore(double seconds);
    // The loop did not run from `from` to `to` (s).
    void skip(double from, double to);
    // Whether `seconds` lies in a span the loop skipped.
    bool skipped(double seconds) const {
        for (const Span& span : skipped_) {
            if (seconds >= span.from && seconds < span.to) {
                return true;
            }
        }
        return false;
    }

    bool empty() const { return stretches_.empty(); }
    std::size_t size() const { return stretches_.size(); }
    // Tells one state of the track from another (a stretch held or forgotten changes it), so
    // that what was found on it can be kept.
    struct Key {
        std::size_t size = 0;
        double last = 0.0;  // the last stretch's start
        bool operator==(const Key&) const = default;
    };
    Key key() const { return {stretches_.size(), empty() ? 0.0 : stretches_.back().start}; }
    // The stretch in force at `seconds`: the first one for earlier times, the last one for
    // later ones. Not on an empty track.
    const Stretch& at(double seconds) const;
    // The first stretch that starts after `seconds`; null when none does.
    const Stretch* after(double seconds) const;
    // The phase (turns, 0 <= turns < 1) at `seconds`.
    double turnsAt(double seconds) const;

  private:
    struct Span {
        double from = 0.0;
        double to = 0.0;
    };
    std::deque<Stretch> stretches_;
    std::deque<Span> skipped_;  // in time order
};

}  // namespace trlab
