/*
 * Decides which looks reach the socket, by count or elapsed time.
 */
#include "server/session/peer_check_schedule.h"

namespace trlab {

bool PeerCheckSchedule::due(Clock::time_point now) {
    ++looks_;
    // Counted first, so the 256th look is due even within 5 ms.
    if (looks_ < kLooksPerCheck && now - lastCheck_ < kCheckInterval) {
        return false;
    }
    looks_ = 0;
    lastCheck_ = now;
    return true;
}

}  // namespace trlab
