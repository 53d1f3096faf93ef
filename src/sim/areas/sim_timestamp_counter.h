// The instrument's timestamp counter (210 MHz, 48 bits) as an area that stamps its blocks or
// samples with it counts it. It starts at 0 at the first tick after power-on or an image start,
// as the demodulators' counter does, so that a status block and the samples of its time carry
// the same count however late that tick comes (a busy computer). A control may set it to go
// on from another count.
//
// Ownership: a value type. Thread-safety: none; used under its instrument's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "sim/models/sim_io_model.h"

namespace trlab {

class SimTimestampCounter {
  public:
    // Power-on or an image start: the counter starts again at the next tick.
    void restart() {
        origin_.reset();
        start_ = 0;
    }
    // A tick at `now`: the first one after a restart starts the counter. True when it did.
    bool tick(std::chrono::steady_clock::time_point now) {
        if (origin_) {
            return false;
        }
        origin_ = now;
        return true;
    }
    // The counter goes on from `ticks` (low 48 bits) from `now`.
    void set(std::chrono::steady_clock::time_point now, uint64_t ticks) {
        origin_ = now;
        start_ = ticks;
    }
    // The count at `t` (where it starts, before it has started).
    uint64_t at(std::chrono::steady_clock::time_point t) const {
        return origin_ ? SimTimestamp(start_, t - *origin_) : start_ & kSimTimestampMask;
    }

  private:
    std::optional<std::chrono::steady_clock::time_point> origin_;
    uint64_t start_ = 0;
};

}  // namespace trlab
