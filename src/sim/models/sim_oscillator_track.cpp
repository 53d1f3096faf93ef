/*
 * Keeps an oscillator's history as stretches ordered by start time and answers which frequency and
 * phase held at a given moment. New stretches go on at the back and old ones leave at the front;
 * lookups are binary searches that rely on this order. At least one hold must come before at or
 * turnsAt.
 */
#include "sim/models/sim_oscillator_track.h"

#include <algorithm>
#include <cmath>

namespace trlab {
namespace {

constexpr uint64_t kWordMask = (uint64_t{1} << 47) - 1;

bool startsBefore(double seconds, const SimOscillatorTrack::Stretch& s) {
    return seconds < s.start;
}

}  // namespace

uint64_t SimOscillatorWord(double hz) {
    // Written as a negation so that NaN also gives 0.
    if (!(hz > 0.0)) {
        return 0;
    }
    // The cap keeps huge or infinite values within what the integer cast can hold.
    const double steps = std::min(std::round(hz / kSimOscillatorHzPerStep), 0x1p52);
    return static_cast<uint64_t>(steps) & kWordMask;
}

void SimOscillatorTrack::hold(double start, double frequency, double turns) {
    // The running phase continues here, so the `turns` passed in is ignored.
    if (!stretches_.empty() && stretches_.back().frequency == frequency) {
        return;
    }
    if (!stretches_.empty() && stretches_.back().start >= start) {
        stretches_.pop_back();  // replaced before it began
    }
    stretches_.push_back({start, frequency, turns - std::floor(turns)});
}

void SimOscillatorTrack::forgetBefore(double seconds) {
    // The stretch in force at `seconds` must survive: with starts 0, 5 and 9, forgetting before 6
    // drops only the first.
    while (stretches_.size() > 1 && stretches_[1].start <= seconds) {
        stretches_.pop_front();
    }
    while (!skipped_.empty() && skipped_.front().to <= seconds) {
        skipped_.pop_front();
    }
}

void SimOscillatorTrack::skip(double from, double to) {
    if (to > from) {
        skipped_.push_back({from, to});
    }
}

const SimOscillatorTrack::Stretch& SimOscillatorTrack::at(double seconds) const {
    const auto next = std::upper_bound(stretches_.begin(), stretches_.end(), seconds, startsBefore);
    return next == stretches_.begin() ? *next : *std::prev(next);
}

const SimOscillatorTrack::Stretch* SimOscillatorTrack::after(double seconds) const {
    const auto next = std::upper_bound(stretches_.begin(), stretches_.end(), seconds, startsBefore);
    return next == stretches_.end() ? nullptr : &*next;
}

double SimOscillatorTrack::turnsAt(double seconds) const {
    const Stretch& s = at(seconds);
    const double turns = s.turns + s.frequency * (seconds - s.start);
    // floor also wraps negative phases, so -0.25 becomes 0.75.
    return turns - std::floor(turns);
}

}  // namespace trlab
