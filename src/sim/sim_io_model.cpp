/*
 * Turns simulated time, voltages and digital levels into raw integer values, keeping no state
 * between calls.
 */
#include "sim/sim_io_model.h"

#include <cmath>

namespace trlab {

uint64_t SimTimestamp(uint64_t start, std::chrono::nanoseconds elapsed) {
    // Negative elapsed time counts as zero; 1500 ns adds 210 + 105 = 315 ticks.
    const uint64_t ns = elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0;
    // 210 ticks per microsecond, plus the ticks of the leftover nanoseconds.
    const uint64_t ticks = (ns / 1000) * 210 + (ns % 1000) * 210 / 1000;
    return (start + ticks) & kSimTimestampMask;
}

int16_t SimAuxInRaw(double volts) {
    // NaN fails both range checks below, and casting it would be undefined.
    if (std::isnan(volts)) {
        return 0;
    }
    const double raw = std::round(volts * 65535.0 / 20.0);
    if (raw >= 32767.0) {
        return 32767;
    }
    if (raw <= -32768.0) {
        return -32768;
    }
    return static_cast<int16_t>(raw);
}

uint32_t SimDioInputWord(uint32_t outputWord, uint32_t driveWord, uint32_t applied) {
    uint32_t driven = 0;
    // A clear drive bit hands its byte to the output word.
    if ((driveWord & 1u) == 0) {
        driven |= 0x00FFu;
    }
    if ((driveWord & 2u) == 0) {
        driven |= 0xFF00u;
    }
    return (outputWord & driven) | (applied & ~driven);
}

}  // namespace trlab
