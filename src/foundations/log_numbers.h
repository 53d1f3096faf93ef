#pragma once
// Numbers in the fixed forms log lines use, streamed with <<. Each sets the stream's format
// for its own number only and leaves it as it was for what follows:
//
//     text << "Address=0x" << logging::hexDigits(address, 8) << ", value = "
//          << logging::fixedDecimals(value, 3) << ", after " << logging::clockTime(waited);
//
// Thread-safety: plain values; use from any thread.

#include <chrono>
#include <cstdint>
#include <iosfwd>

namespace trlab::logging {

// An unsigned number in lower-case hexadecimal without prefix, padded with zeros to at least
// `digits` digits: hexDigits(0xab, 4) reads "00ab".
struct HexDigits {
    std::uint64_t value;
    int digits;
};
inline HexDigits hexDigits(std::uint64_t value, int digits = 0) {
    return HexDigits{value, digits};
}
std::ostream& operator<<(std::ostream& stream, HexDigits number);

// A number with exactly `decimals` digits after the point, rounded: fixedDecimals(1.25, 1)
// reads "1.2" (to the nearest even, as the number is held).
struct FixedDecimals {
    double value;
    int decimals;
};
inline FixedDecimals fixedDecimals(double value, int decimals) {
    return FixedDecimals{value, decimals};
}
std::ostream& operator<<(std::ostream& stream, FixedDecimals number);

// A duration in whole seconds (cut toward zero) as hours, minutes and seconds, two digits
// each at least: 00:00:06, 100:00:00.
struct ClockTime {
    std::chrono::seconds duration;
};
inline ClockTime clockTime(std::chrono::microseconds duration) {
    return ClockTime{std::chrono::duration_cast<std::chrono::seconds>(duration)};
}
std::ostream& operator<<(std::ostream& stream, ClockTime time);

}  // namespace trlab::logging
