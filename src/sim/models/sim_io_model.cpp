/*
 * Turns elapsed time, voltages and port words into the raw integers that registers of the
 * simulated device hold. The functions work from their arguments alone, so they can be called in
 * any order. Values that are NaN or out of range are settled before a double is narrowed to an
 * integer.
 */
#include "sim/models/sim_io_model.h"

#include <algorithm>
#include <cmath>

namespace trlab {

uint64_t SimTimestamp(uint64_t start, std::chrono::nanoseconds elapsed) {
    // A negative time counts as 0. Taking whole microseconds apart first keeps long times from
    // overflowing; 1500 ns gives 210 + 105 = 315 ticks.
    const uint64_t ns = elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0;
    // 210 ticks per microsecond, plus the ticks of the leftover nanoseconds.
    const uint64_t ticks = (ns / 1000) * 210 + (ns % 1000) * 210 / 1000;
    return (start + ticks) & kSimTimestampMask;
}

int16_t SimAuxInRaw(double volts) {
    if (std::isnan(volts)) {
        return 0;
    }
    // 1 V gives 3276.75, rounded to 3277; 10 V rounds to 32768 and saturates at 32767.
    const double raw = std::round(volts * 65535.0 / 20.0);
    if (raw >= 32767.0) {
        return 32767;
    }
    if (raw <= -32768.0) {
        return -32768;
    }
    return static_cast<int16_t>(raw);
}

namespace {

// A reading of `volts` as a signed byte of full scale, clipped at the range.
int8_t converterByte(double volts, double range) {
    double share = range > 0.0 ? std::clamp(volts / range, -1.0, 1.0)
                               : (volts > 0.0 ? 1.0 : (volts < 0.0 ? -1.0 : 0.0));
    // std::clamp lets NaN through, as from infinite volts on an infinite range.
    if (std::isnan(share)) {
        share = 1.0;
    }
    return static_cast<int8_t>(std::lround(127.0 * share));
}

}  // namespace

SimConverterExtremes SimConverterExtremesOf(double peakVolts, double range) {
    const double peak = std::fabs(peakVolts);
    const double share = range > 0.0 ? std::min(peak, range) / range : (peak > 0.0 ? 1.0 : 0.0);
    const auto top = static_cast<int8_t>(std::lround(127.0 * (std::isnan(share) ? 1.0 : share)));
    return {static_cast<int8_t>(-top), top};
}

SimConverterExtremes SimConverterExtremesOf(double lowest, double highest, double range) {
    if (std::isnan(lowest) || std::isnan(highest)) {
        return {-127, 127};
    }
    return {converterByte(lowest, range), converterByte(highest, range)};
}

uint32_t SimDioInputWord(uint32_t outputWord, uint32_t driveWord, uint32_t applied) {
    uint32_t driven = 0;
    if ((driveWord & 1u) == 0) {
        driven |= 0x00FFu;
    }
    if ((driveWord & 2u) == 0) {
        driven |= 0xFF00u;
    }
    // Output 0x1234, drive 2 and applied 0xABCD read 0xAB34.
    return (outputWord & driven) | (applied & ~driven);
}

}  // namespace trlab
