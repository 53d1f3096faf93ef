/*
 * Turns a fall in the live session count into one delayed signal, spaced from the last one;
 * further falls while it is pending change nothing.
 */
#include "server/memory/memory_give_back_schedule.h"

#include <algorithm>

#include "foundations/constants.h"

namespace trlab {

bool MemoryGiveBackSchedule::due(std::size_t sessions, Clock::time_point now) {
    if (sessions < sessionsBefore_ && !pending_) {
        pending_ = true;
        giveBackAt_ = std::max(now + memoryGiveBackDelay, lastGiveBack_ + memoryGiveBackInterval);
    }
    // Stored on each call, so a fall is measured against the previous look.
    sessionsBefore_ = sessions;
    if (!pending_ || now < giveBackAt_) {
        return false;
    }
    pending_ = false;
    lastGiveBack_ = now;
    return true;
}

}  // namespace trlab
