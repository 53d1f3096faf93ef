/*
 * Converts a demodulator's settings between register words and client units, one function for each
 * direction. The writing direction clamps or wraps its input first and then truncates or picks the
 * nearest register value, so a client reads back the value the register can hold, not always the
 * one it sent. The time constant search uses its own inverse to compare two neighbouring
 * registers. No state is kept apart from three limits computed on first use.
 */
#include "nodegroups/demodulators/demod_encodings.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundations/device_clock.h"

namespace trlab {
namespace {

// One filter step: 114 cycles of the instrument's clock. The step's length is written out: it
// lies a little below 114 / kDeviceClockHz, and the time constants are computed with it.
constexpr double kFilterStepSeconds = 5.428571428571428e-7;
constexpr double kFilterStepRate = kDeviceClockHz / 114.0;
static_assert(kFilterStepRate == 1842105.2631578948);
constexpr std::uint32_t kMantissaMax = 0x1FFFF;
constexpr double kCoarseScale = 262144.0;                   // 2^18
constexpr double kFineScale = 1073741824.0;                 // 2^30
constexpr double kDegreesPerStep = 2.1457673398117627e-05;  // 360 / 16777215
constexpr double kStepsPerDegree = 46603.375;               // 16777215 / 360

// The integer part of scale x alpha, at most the largest mantissa.
std::uint32_t mantissaOf(double scaled) {
    // Written as a negation so that NaN ends here as well and does not reach the integer cast.
    if (!(scaled > 0.0)) {
        return 0;
    }
    return scaled >= kMantissaMax ? kMantissaMax : static_cast<std::uint32_t>(scaled);
}

}  // namespace

double demodRegisterToTc(std::uint32_t reg) {
    const std::uint32_t mantissa = reg & ~kDemodFilterCoarseBit;
    const double alpha =
        (reg & kDemodFilterCoarseBit) != 0 ? mantissa / kCoarseScale : mantissa / kFineScale;
    // The range runs from about 0.78 microseconds (coarse mantissa 0x1FFFF) to about 583 seconds
    // (register 1). A mantissa of 0 would make the logarithm 0 and the quotient infinite.
    return -kFilterStepSeconds / std::log(1.0 - alpha);
}

std::uint32_t demodTcToRegister(double tc) {
    static const double tcMin = demodRegisterToTc(kDemodFilterCoarseBit | kMantissaMax);
    static const double tcSwitch = demodRegisterToTc(0x1001);
    static const double tcMax = demodRegisterToTc(1);
    double t = tc;
    // NaN fails this comparison too and so takes the shortest time constant.
    if (!(t >= tcMin)) {
        t = tcMin;
    } else if (t > tcMax) {
        t = tcMax;
    }
    const double x = 1.0 / (t * kFilterStepRate);
    // Equals 1 - exp(-x), the inverse of demodRegisterToTc; the true register value lies between
    // the truncated mantissa and the next one.
    const double alpha = std::exp(-x) * (std::exp(x) - 1.0);
    std::uint32_t lower;
    std::uint32_t upper;
    if (tcSwitch <= t) {
        const std::uint32_t k = mantissaOf(kFineScale * alpha);
        // Register 0 has no finite time constant, so both candidates are at least 1.
        lower = std::max<std::uint32_t>(k, 1);
        upper = std::max<std::uint32_t>(k < kMantissaMax - 1 ? k + 1 : k, 1);
    } else {
        const std::uint32_t k = mantissaOf(kCoarseScale * alpha);
        // At the top k is not raised: 0x1FFFF + 1 would run into the coarse bit.
        upper = (k < kMantissaMax - 1 ? k + 1 : k) | kDemodFilterCoarseBit;
        // The coarse mantissa 1 is never used: its neighbour below is fine mantissa 4097.
        lower = k == 1 ? 0x1001 : (k | kDemodFilterCoarseBit);
    }
    const double toLower = demodRegisterToTc(lower) - t;
    const double toUpper = t - demodRegisterToTc(upper);
    return toLower > toUpper ? upper : lower;
}

double demodRateOfDivider(std::uint32_t divider) {
    if ((divider & kDemodNoStream) == kDemodNoStream) {
        return 0.0;
    }
    if (divider == 0) {
        return 16777214.0;
    }
    return kDeviceClockHz / (divider * 114.0);
}

std::uint32_t demodRateDivider(double rate) {
    if (!(rate > 0.0)) {
        return kDemodNoStream;
    }
    // Clamped while still a double: a tiny rate gives a quotient far beyond 32 bits.
    const double quotient =
        std::clamp(std::floor(kDeviceClockHz / (rate * 114.0)), 1.0, 16777215.0);
    const auto k = static_cast<std::uint32_t>(quotient);
    std::uint32_t divider = 1;
    // Finds the largest power of two not above k. For 1000 Sa/s k is 1842 and the loop stops at
    // 1024 (1798.9 Sa/s); 2048 gives 899.5, which is nearer, so the step below doubles it.
    while (divider <= k / 2) {
        divider *= 2;
    }
    if (divider < kDemodSlowestDivider &&
        demodRateOfDivider(divider) - rate > rate - demodRateOfDivider(2 * divider)) {
        divider *= 2;
    }
    return divider;
}

double demodPhaseOfWord(std::uint32_t word) {
    const double degrees = word * kDegreesPerStep;
    return degrees > 180.0 ? degrees - 360.0 : degrees;
}

std::uint32_t demodPhaseWord(double degrees) {
    double x = degrees;
    if (std::isnan(x)) {
        x = -180.0;
    } else if (std::isinf(x)) {
        x = x > 0 ? 180.0 : -180.0;
    }
    // Whole turns as a 32-bit count where they fit; beyond that the exact remainder.
    constexpr double kTurnLimit = 2147483647.0 * 360.0;
    if (std::fabs(x) < kTurnLimit) {
        // The cast truncates toward zero, so the remainder keeps its sign and is lifted below. For
        // -90 degrees no turn is removed, 360 is added, and 270 gives the word 12582911.
        const auto turns = static_cast<std::int32_t>(x * (1.0 / 360.0));
        x -= 360.0 * turns;
    } else {
        x = std::fmod(x, 360.0);
    }
    if (x < 0.0) {
        x += 360.0;
    }
    return static_cast<std::uint32_t>(std::min(x * kStepsPerDegree, 4294967295.0));
}

std::int64_t demodHarmonicOfWord(std::uint32_t word) {
    return word <= 128 ? 1 : static_cast<std::int64_t>(word >> 7);
}

std::uint32_t demodHarmonicWord(std::int64_t harmonic) {
    if (harmonic < 1) {
        return 128;
    }
    if (harmonic >= 1024) {
        // Reads back as harmonic 1023, since 0x1FFFF >> 7 is 1023.
        return 0x1FFFF;
    }
    return static_cast<std::uint32_t>(harmonic) * 128;
}

std::int64_t demodOrderOfWord(std::uint32_t word) {
    return static_cast<std::uint32_t>(word + 1);
}

std::uint32_t demodOrderWord(std::int64_t order) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(order, 1, 8) - 1);
}

std::int64_t demodSampleHarmonic(std::uint16_t field, std::uint32_t held) {
    // Harmonic 600 has the word 76800, which does not fit 16 bits; the field is then full and the
    // held word supplies the 600.
    if (field == kDemodSampleHarmonicFull && held > kDemodSampleHarmonicFull) {
        return demodHarmonicOfWord(held);
    }
    return demodHarmonicOfWord(field);
}

}  // namespace trlab
