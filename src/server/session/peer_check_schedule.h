// When a session that works through requests it already holds looks whether its client is
// still connected. Asking the socket costs a system call, so it is asked once per
// kLooksPerCheck looks (a reader looks before each request it carries out) or once
// kCheckInterval has passed since the last time, whichever comes first: a flood of cheap
// requests is not slowed down, and a few slow ones still see a departed client soon.
//
// Ownership: a plain value owned by its session. Lifetime: that of the session.
// Thread-safety: not thread-safe; used on the session's thread only.
#pragma once

#include <chrono>
#include <cstdint>

namespace trlab {

class PeerCheckSchedule {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::uint32_t kLooksPerCheck = 256;
    static constexpr std::chrono::milliseconds kCheckInterval{5};

    // Counting starts at `start`, as if the socket had been asked then.
    explicit PeerCheckSchedule(Clock::time_point start) : lastCheck_(start) {}

    // Counts one look made at `now`; true when this look is to ask the socket, which
    // restarts both the count and the interval.
    bool due(Clock::time_point now);

  private:
    std::uint32_t looks_ = 0;
    Clock::time_point lastCheck_;
};

}  // namespace trlab
