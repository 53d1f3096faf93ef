/*
 * Converts scope settings between client values and register words, limiting the input in both
 * directions.
 */
#include "nodegroups/signal_io/scope_encodings.h"

#include <algorithm>
#include <cmath>

#include "foundations/device_clock.h"

namespace trlab {

std::uint32_t scopeChannelWord(std::int64_t value) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, 3));
}

std::uint32_t scopeTimeWord(std::int64_t value) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, 15));
}

double scopeSampleInterval(std::uint32_t word) {
    const std::uint32_t e = std::min<std::uint32_t>(word, 15);
    // Word 1 gives 2 / 210 MHz, about 9.52 ns.
    return 1.0 / (kDeviceClockHz / static_cast<double>(1u << e));
}

std::uint32_t scopeTrigChannelWord(std::int64_t value) {
    if (value == -2) {
        return kScopeContinuous;
    }
    if (value < 0) {
        return kScopeOff;
    }
    return static_cast<std::uint32_t>(std::min<std::int64_t>(value, 13));
}

std::int64_t scopeTrigChannelValue(std::uint32_t word) {
    // The two flag words are tested before the limit, which would turn either into 13.
    if (word == kScopeOff) {
        return -1;
    }
    if (word == kScopeContinuous) {
        return -2;
    }
    return std::min<std::uint32_t>(word, 13);
}

std::uint32_t scopeTrigLevelWord(std::int64_t value) {
    // Negative levels travel as two's complement: -1 becomes 0xFFFFFFFF and reads back as -1.
    return static_cast<std::uint32_t>(
        static_cast<std::int32_t>(std::clamp<std::int64_t>(value, -32768, 32767)));
}

std::int64_t scopeTrigLevelValue(std::uint32_t word) {
    return std::clamp<std::int64_t>(static_cast<std::int32_t>(word), -32768, 32767);
}

std::uint32_t scopeHoldoffWord(double seconds) {
    double ms = seconds * 1000.0;
    if (ms > 65535.0) {
        ms = 65535.0;
    }
    // Negated so that NaN, which fails every ordered comparison, also ends at 0; converting NaN to
    // an integer is undefined.
    if (!(ms >= 0.0)) {
        ms = 0.0;
    }
    // 0.0129 s is 12.9 ms and becomes word 12.
    return static_cast<std::uint32_t>(std::trunc(ms));
}

double scopeHoldoffValue(std::uint32_t word) {
    return std::min<std::uint32_t>(word, 65535) * 0.001;
}

}  // namespace trlab
