// Paces a sample stream of a simulated instrument: how many samples fall due at a tick for a
// settable rate, without drift and without a burst after a long pause.
//
// Ownership: value type. Thread-safety: none; used under its instrument's lock.
#pragma once

#include <chrono>
#include <cstdint>

namespace trlab {

class SimSamplePacer {
  public:
    // At most this many samples are sent per tick; a longer backlog is dropped.
    static constexpr uint32_t kMaxPerTick = 1000;
    static constexpr double kMaxRate = 100000.0;

    // Samples per second; 0 (or less) stops the stream. Counted afresh from `now`.
    void setRate(double perSecond, std::chrono::steady_clock::time_point now);
    double rate() const { return rate_; }
    void restart(std::chrono::steady_clock::time_point now) { setRate(rate_, now); }
    // The times of the samples due at `now`, in order (at most kMaxPerTick); they are counted
    // as sent.
    uint32_t due(std::chrono::steady_clock::time_point now,
                 std::chrono::steady_clock::time_point* times, uint32_t capacity);

  private:
    double rate_ = 0.0;
    std::chrono::steady_clock::time_point origin_{};
    uint64_t sent_ = 0;
};

}  // namespace trlab
