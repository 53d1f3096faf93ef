// The instrument's time as the host's clock tells it. Each status block is seen on the host no
// earlier than the instrument sent it: the least (host time - instrument time) of the blocks
// of the last few seconds is how the two clocks stand, as the block that came soonest shows
// it, and a host time less that is an instrument time the instrument has reached by then.
// However late the samples of that time are handled (a busy computer), it tells where the
// instrument stands now.
//
// Ownership: a value type.
// Thread-safety: none; used on the device's loop thread only.
#pragma once

#include <cstdint>
#include <limits>

#include "foundations/device_clock.h"

namespace trlab {

class InstrumentClock {
  public:
    // Ticks of the instrument's clock per nanosecond of the host's.
    static constexpr double kTicksPerNs = kDeviceClockHz / 1e9;
    static_assert(kTicksPerNs == 0.21);
    // The least offset is kept over two windows of this length (the one being filled and the
    // one before), so that a drift of the clocks against each other never accumulates.
    static constexpr std::int64_t kWindowNs = 5'000'000'000;

    // The instrument's time `ticks` was seen at host time `hostNs`. A time before the last
    // one seen (the instrument started its time anew) starts the clock anew.
    void observe(std::uint64_t ticks, std::int64_t hostNs);
    // The instrument's time at host time `hostNs` (a time it has reached by then); 0 before
    // any was seen.
    std::uint64_t at(std::int64_t hostNs) const;

  private:
    static constexpr double kNone = std::numeric_limits<double>::infinity();

    double current_ = kNone;   // least host - instrument time (ns) of the window being filled
    double previous_ = kNone;  // ... of the window before it
    std::int64_t windowStart_ = 0;
    std::uint64_t lastTicks_ = 0;
};

}  // namespace trlab
