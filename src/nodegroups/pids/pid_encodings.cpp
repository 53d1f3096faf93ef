/*
 * Translates between PID settings and the bits the device registers hold. The channel bounds come
 * from the instance counts in the device state, so those counts must be set before a channel is
 * clamped; pidClampChannel then applies the bounds that belong to the chosen type. The float and
 * rate helpers convert single words.
 */
#include "nodegroups/pids/pid_encodings.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "device/state/device_state.h"
#include "foundations/device_clock.h"

namespace trlab {

// The counts are widened to 64 bits before the subtraction, so a device without demodulators gives
// a high of -1 instead of a wrapped value. Two auxiliary inputs give channels 0 to 3.
PidChannelBounds pidInputChannelBounds(const DeviceState& state, std::uint32_t type) {
    const std::int64_t demods = state.demodCount;
    switch (std::min(type, kPidMaxInputType)) {
        case 0:
        case 1:
        case 2:
        case 3:
            return {0, demods - 1};
        case 4:
            return {0, 2 * std::int64_t{state.auxInCount} - 1};
        case 5:
            return {0, std::int64_t{state.auxOutCount} - 1};
        case 6:
            return {0, std::int64_t{state.modCount} - 1};
        case 7:
        case 8:
        case 9:
            // Pairs of neighbouring demodulators.
            return {0, demods - 2};
        default:
            return {0, std::int64_t{state.oscCount} - 1};
    }
}

PidChannelBounds pidOutputChannelBounds(const DeviceState& state, std::uint32_t type) {
    switch (std::min(type, kPidMaxOutputType)) {
        case 0:
        case 1:
            // The mixer channel bounds are both inclusive.
            return {static_cast<std::int32_t>(state.sigOutChannelLow),
                    static_cast<std::int32_t>(state.sigOutChannelHigh)};
        case 2:
            return {0, std::int64_t{state.oscCount} - 1};
        case 3:
            return {0, std::int64_t{state.auxOutCount} - 1};
        default:
            return {0, std::int64_t{state.dioCount} - 1};
    }
}

// With bounds 0 to 7, channel 9 becomes 7; with bounds 0 to -1 any channel becomes 0. The mask
// fits the result to the 4-bit field.
std::uint32_t pidClampChannel(std::int64_t channel, PidChannelBounds bounds) {
    if (bounds.high < bounds.low || channel <= bounds.low) {
        return static_cast<std::uint32_t>(bounds.low) & 0xFu;
    }
    return static_cast<std::uint32_t>(std::min(channel, bounds.high)) & 0xFu;
}

float pidNarrowToFloat(double value) {
    if (std::isnan(value)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    constexpr double kMax = std::numeric_limits<float>::max();
    // Half a unit in the last place above the largest float: from there on, rounding to
    // nearest (ties to even: the largest float's mantissa is odd) gives infinity.
    constexpr double kOverflow = kMax + 0x1p103;
    if (std::fabs(value) >= kOverflow) {
        constexpr float kInfinity = std::numeric_limits<float>::infinity();
        return value < 0.0 ? -kInfinity : kInfinity;
    }
    // Values between the largest float and kOverflow are pulled down to the largest float, as
    // rounding would do, so the cast stays in range.
    return static_cast<float>(std::clamp(value, -kMax, kMax));
}

std::uint32_t pidFloatWord(double value) {
    return std::bit_cast<std::uint32_t>(pidNarrowToFloat(value));
}

double pidFloatOfWord(std::uint32_t word) {
    return static_cast<double>(std::bit_cast<float>(word));
}

double pidRateOfWord(std::uint32_t word) {
    // A word of 0 means the device has not told its rate: 0, not an infinite rate.
    if (word == 0) {
        return 0.0;
    }
    // At a 210 MHz clock, word 2100000 is 10 ms for 10000 updates, a rate of 1000000 per second.
    return 10000.0 / (static_cast<double>(word) * kDeviceClockPeriod);
}

std::uint32_t pidTipProtectPllBits(const DeviceState& state, std::int64_t index) {
    std::int64_t i = std::max<std::int64_t>(index, 0);
    if (state.pllCount > 0) {
        i = std::min<std::int64_t>(i, std::int64_t{state.pllCount} - 1);
    }
    // Index 5 with two PLLs becomes 1 and gives 0x08000000; without PLLs it stays 5 and gives
    // 0x28000000.
    return (static_cast<std::uint32_t>(i) & 0xFu) << 27;
}

}  // namespace trlab
