#pragma once
// The instrument's clock: 210 MHz. It counts the timestamps the device sends, paces its
// filters and sample rates, and is the unit of its oscillators' frequency words. Every value
// the server derives from it starts from these two.
//
// Ownership: compile-time values. Thread-safety: immutable.

#include <cstdint>

namespace trlab {

// Ticks of the instrument's clock per second.
inline constexpr std::int64_t kDeviceClockHz = 210000000;
// One tick in seconds: the double nearest 1 / 210 MHz.
inline constexpr double kDeviceClockPeriod = 1.0 / kDeviceClockHz;

static_assert(kDeviceClockPeriod == 4.761904761904762e-09);

}  // namespace trlab
