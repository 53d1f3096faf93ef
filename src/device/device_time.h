// Time stamps of the device engine: UTC with microsecond resolution. "Not set" is an empty
// optional, distinct from every real time.
//
// Ownership: plain values. Thread-safety: n/a.
#pragma once

#include <chrono>
#include <optional>

namespace trlab {

using DeviceTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
using OptionalDeviceTime = std::optional<DeviceTime>;

// The current UTC time of the system clock, truncated to microseconds.
inline DeviceTime deviceTimeNow() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
}

}  // namespace trlab
