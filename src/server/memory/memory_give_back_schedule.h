// When the memory of client sessions that have ended goes back to the system: a little after
// the number of live sessions (with the threads kept for them) has fallen (memoryGiveBackDelay,
// so that they have freed what they held), and not more often than once per
// memoryGiveBackInterval, however many sessions come and go. Giving back walks every allocator
// arena, which can take long with a large heap.
//
// Ownership: a plain value owned by the housekeeping worker. Lifetime: that of its owner.
// Thread-safety: not thread-safe; used on the housekeeping thread only.
#pragma once

#include <chrono>
#include <cstddef>

namespace trlab {

class MemoryGiveBackSchedule {
  public:
    using Clock = std::chrono::steady_clock;

    // Counts the live sessions at `now`; true when memory is to be given back now.
    bool due(std::size_t sessions, Clock::time_point now);

  private:
    std::size_t sessionsBefore_ = 0;
    bool pending_ = false;
    Clock::time_point giveBackAt_{};
    Clock::time_point lastGiveBack_{};
};

}  // namespace trlab
