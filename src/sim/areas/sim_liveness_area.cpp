/*
 * Sends the count low byte first when due, and sets the next time from now, so a late tick sends
 * one packet, not several.
 */
#include "sim/areas/sim_liveness_area.h"

namespace trlab {

void SimLivenessArea::tick(SimAreaContext& ctx) {
    const auto now = ctx.now();
    if (now < next_) {
        return;
    }
    next_ = now + kPeriod;
    ++count_;
    const uint8_t word[4] = {static_cast<uint8_t>(count_), static_cast<uint8_t>(count_ >> 8),
                             static_cast<uint8_t>(count_ >> 16),
                             static_cast<uint8_t>(count_ >> 24)};
    ctx.sendBlock(address_, word);
}

}  // namespace trlab
