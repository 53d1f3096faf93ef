/*
 * Converts a signal output's range, offset and channel amplitude between client values and
 * register words. Encoding limits the value to what the word can hold, so decoding an encoded
 * value can give a slightly different number.
 */
#include "nodegroups/signal_io/sigout_encodings.h"

#include <cmath>

namespace trlab {

std::uint32_t sigOutRangeCode(double volts) {
    if (volts > 1.0) {
        return 3;
    }
    if (volts > 0.1) {
        return 2;
    }
    return volts > 0.01 ? 1 : 0;
}

double sigOutRangeVolts(std::uint32_t code) {
    switch (code) {
        case 0:
            return 0.01;
        case 1:
            return 0.1;
        case 2:
            return 1.0;
        default:
            return 10.0;
    }
}

std::uint32_t sigOutOffsetWord(double fraction) {
    std::int32_t value = -32767;
    if (fraction >= 1.0) {
        value = 32767;
    } else if (fraction > -1.0) {
        // Truncates toward zero, so -0.99999 gives -32767 and the word for -32768 is never
        // produced; 0.5 gives 16384.
        value = static_cast<std::int32_t>(std::trunc(fraction * 32768.0));
    }
    return static_cast<std::uint32_t>(value);
}

double sigOutOffsetValue(std::uint32_t word) {
    return static_cast<std::int16_t>(word & 0xFFFFu) / 32768.0;
}

std::uint32_t sigOutAmplitudeWord(double fraction) {
    // The comparison is false for NaN, which therefore ends at -1.0.
    double v = fraction >= -1.0 ? fraction : -1.0;
    v = v > 1.0 ? 1.0 : v;
    return static_cast<std::uint32_t>(
        static_cast<std::int32_t>(std::trunc(v * kSigOutAmplitudeFullScale)));
}

double sigOutAmplitudeValue(std::uint32_t word) {
    return static_cast<std::int32_t>(word) * (1.0 / kSigOutAmplitudeFullScale);
}

}  // namespace trlab
