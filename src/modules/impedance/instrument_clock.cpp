/*
 * Estimates instrument time from host time by keeping the smallest host-minus-instrument offset
 * over two consecutive windows; observe() feeds it, and at() converts back with that minimum.
 */
#include "modules/impedance/instrument_clock.h"

#include <algorithm>
#include <cmath>

namespace trlab {

void InstrumentClock::observe(std::uint64_t ticks, std::int64_t hostNs) {
    if (ticks < lastTicks_) {
        *this = InstrumentClock{};
    }
    lastTicks_ = ticks;
    const double offset = static_cast<double>(hostNs) - static_cast<double>(ticks) / kTicksPerNs;
    if (current_ == kNone || hostNs - windowStart_ >= kWindowNs) {
        previous_ = current_;
        current_ = offset;
        windowStart_ = hostNs;
        return;
    }
    current_ = std::min(current_, offset);
}

std::uint64_t InstrumentClock::at(std::int64_t hostNs) const {
    // A window just begun may hold one late block, so the previous window's minimum still counts.
    const double offset = std::min(current_, previous_);
    if (offset == kNone) {
        return 0;
    }
    const double ticks = (static_cast<double>(hostNs) - offset) * kTicksPerNs;
    return ticks > 0.0 ? static_cast<std::uint64_t>(ticks) : 0;
}

}  // namespace trlab
