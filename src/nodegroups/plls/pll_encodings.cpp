/*
 * Converts PLL settings between physical values and register words, mostly as pairs of one encoder
 * and one decoder. Gains are a signed 18-bit mantissa plus flag bits that select a second scale,
 * which trades resolution for range. The encoders clamp out-of-range input instead of failing, and
 * the negated comparisons send NaN to the lower limit.
 */
#include "nodegroups/plls/pll_encodings.h"

#include <cmath>
#include <sstream>
#include <string>

#include "device/device_log.h"
#include "foundations/device_clock.h"
#include "nodegroups/oscillators/osc_freq_word.h"

namespace trlab {
namespace {

// The range of a signed 18-bit number, 2^17 - 1 down to -2^17.
constexpr double kMantissaMax = 131071.0;
constexpr double kMantissaMin = -131072.0;
constexpr std::uint32_t kMantissaBits = 0x3FFFF;
constexpr double kHalfClockPeriod = kDeviceClockPeriod / 2;  // a range step is two words
static_assert(kHalfClockPeriod == 2.380952380952381e-09);
constexpr double kDegreesPerErrorStep = 0.00274658203125;  // 45 / 2^14
constexpr double kInverse180 = 0.005555555555555556;
constexpr double kInverse65535 = 1.5259021896696422e-05;

bool debugWanted() {
    return logging::isWanted(logging::debug);
}

void logNumber(const char* label, double value) {
    deviceLog(logging::debug) << label << logging::fixedDecimals(value, 12);
}

}  // namespace

// Extends the sign from bit 17 and ignores the flags above it: 0x3FFFF gives -1.
std::int32_t pllMantissa(std::uint32_t word) {
    const std::uint32_t m = word & kMantissaBits;
    return (m & 0x20000) != 0 ? static_cast<std::int32_t>(m) - 0x40000
                              : static_cast<std::int32_t>(m);
}

// A scaled gain outside the mantissa is stored in steps of 256 with kPllGainFlag18 set. A scaled
// 200000 becomes 781 and reads back as 199936.
unsigned int ToPGain(double p) {
    double d = pllPGainScale * p;
    const bool coarse = d >= kMantissaMax || !(d >= kMantissaMin);
    if (coarse) {
        d *= 0.00390625;
    }
    d = std::round(d);
    if (d > kMantissaMax) {
        d = kMantissaMax;
    } else if (!(d >= kMantissaMin)) {
        d = kMantissaMin;
    }
    const auto n = static_cast<std::uint32_t>(static_cast<std::int32_t>(d));
    const std::uint32_t word = (n & kMantissaBits) + (coarse ? kPllGainFlag18 : 0);
    if (debugWanted()) {
        std::ostringstream text;
        text << __PRETTY_FUNCTION__ << ", value=" << p << ", writing=0x"
             << logging::hexDigits(word, 8);
        deviceLog(logging::debug, text.str());
    }
    return word;
}

double pllPOfWord(std::uint32_t word) {
    const double m = pllMantissa(word);
    return ((word & kPllGainFlag18) != 0 ? m * 256.0 : m) / pllPGainScale;
}

// Picks one of three scales: below 2 in magnitude the scaled gain is multiplied by 65536, beyond
// the mantissa it is divided by 64, otherwise it is kept. A scaled 1.5 becomes 98304 with
// kPllGainFlag18, and 200000 becomes 3125 with kPllGainFlag19.
unsigned int ToIGain(double i) {
    const bool log = debugWanted();
    double t = pllIGainScale * i;
    if (log) {
        logNumber("tmp(pre) = ", t);
    }
    bool shiftDown = false;
    bool shiftUp = false;
    if (-2.0 < t && t < 2.0) {
        shiftDown = true;
        t *= 65536.0;
    } else if (t > kMantissaMax || !(t >= kMantissaMin)) {
        shiftUp = true;
        t *= 0.015625;
    }
    t = std::round(t);
    // Needed after small gains too: a value just under 2 can round up to 131072, one more than
    // fits.
    if (t > kMantissaMax) {
        t = kMantissaMax;
    } else if (!(t >= kMantissaMin)) {
        t = kMantissaMin;
    }
    if (log) {
        logNumber("tmp(post) = ", t);
        logNumber("tmpMin = ", kMantissaMin);
        logNumber("tmpMax = ", kMantissaMax);
        deviceLog(logging::debug) << "shift_down = " << (shiftDown ? 1 : 0);
        deviceLog(logging::debug) << "shift_up = " << (shiftUp ? 1 : 0);
    }
    const std::uint32_t n =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(t)) & kMantissaBits;
    if (shiftDown) {
        return n | kPllGainFlag18;
    }
    return shiftUp ? n | kPllGainFlag19 : n;
}

double FromIGain(std::uint32_t word) {
    const bool log = debugWanted();
    if (log) {
        deviceLog(logging::debug) << "ITC    = 0x" << logging::hexDigits(word);
    }
    double v = pllMantissa(word);
    if (log) {
        logNumber("RetVal 1 = ", v);
    }
    if ((word & kPllGainFlag18) != 0) {
        if (log) {
            deviceLog(logging::debug, "shift_down = 1");
        }
        v *= 1.52587890625e-05;
    } else if ((word & kPllGainFlag19) != 0) {
        if (log) {
            deviceLog(logging::debug, "shift_up = 1");
        }
        v *= 64.0;
    }
    v /= pllIGainScale;
    if (log) {
        logNumber("RetVal 2 = ", v);
    }
    return v;
}

// Here kPllGainFlag18 marks the fine scale, not the coarse one as in ToPGain. Fractions are cut
// off: a scaled 300.7 is stored as 300, while 1.5 is stored as 384 with the flag.
std::uint32_t pllDWord(double d) {
    double e = pllDGainScale * d;
    // The bound is tested before the scale is chosen, so every e below is a finite number in
    // [-131072, 131071] and converts without overflow.
    if (e >= 131072.0) {
        e = kMantissaMax;
    } else if (!(e >= kMantissaMin)) {
        e = kMantissaMin;
    }
    if (std::fabs(e) >= 256.0) {
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(e)) & kMantissaBits;
    }
    return (static_cast<std::uint32_t>(static_cast<std::int32_t>(e * 256.0)) & kMantissaBits) |
           kPllGainFlag18;
}

double pllDOfWord(std::uint32_t word) {
    const double m = pllMantissa(word);
    return ((word & kPllGainFlag18) != 0 ? m * 0.00390625 : m) / pllDGainScale;
}

std::uint64_t pllFreqCenterWord(double hz) {
    return nearestOscFreqWord(hz);
}

std::uint64_t pllFreqRangeWord(double hz) {
    // At most 1e8 x 2^48 / 420e6 before the truncation: it converts without overflow.
    return static_cast<std::uint64_t>(clampOscFrequency(hz) * kOscFreqWordScale * kHalfClockPeriod);
}

// The factor 2 undoes the half clock period used in pllFreqRangeWord.
double pllFreqRangeOfWord(std::uint64_t word) {
    return static_cast<double>(word) * 2.0 * oscFreqStep;
}

// Extends the sign of a 48-bit word: 2^48 - 1 becomes -1, and 0 stays 0.
double pllFreqDeltaOfWord(std::uint64_t word) {
    const auto v =
        static_cast<std::int64_t>((word - (std::uint64_t{1} << 47)) ^ 0xFFFF800000000000ull);
    return static_cast<double>(v) * oscFreqStep;
}

double pllErrorOfWord(std::uint32_t word) {
    return pllMantissa(word) * kDegreesPerErrorStep;
}

// Maps ±180 degrees to ±65535 and truncates, so 90 degrees gives 32767 and reads back slightly
// below 90.
std::int32_t pllSetpointWord(double degrees) {
    double x = degrees;
    if (x > 180.0) {
        x = 180.0;
    } else if (!(x >= -180.0)) {
        x = -180.0;
    }
    return static_cast<std::int32_t>(x * 65535.0 * kInverse180);
}

double pllSetpointOfWord(std::uint32_t word) {
    return static_cast<std::int32_t>(word) * 180.0 * kInverse65535;
}

std::int64_t pllClampThreshold(std::int64_t value) {
    if (value > 4095) {
        return 4095;
    }
    return value < -4096 ? -4096 : value;
}

// Keeps the low 13 bits, so -1 becomes 0x1FFF; the value has to come from pllClampThreshold, or
// higher bits are lost.
std::uint32_t pllThresholdWord(std::int64_t clamped) {
    return static_cast<std::uint32_t>(clamped) & 0x1FFF;
}

std::int64_t pllThresholdOfWord(std::uint32_t word) {
    const std::uint32_t bits = word & 0x1FFF;
    return (bits & 0x1000) != 0 ? static_cast<std::int64_t>(bits) - 0x2000 : bits;
}

// Rounds the count down to a power of two, at most 2^7: 100 gives 6, which pllAuxAvgOfWord reads
// as 64.
std::uint32_t pllAuxAvgExponent(std::int64_t n) {
    if (n < 1) {
        return 0;
    }
    const double e = std::log(static_cast<double>(n)) / std::log(2.0);
    return e >= 7.0 ? 7u : static_cast<std::uint32_t>(e);
}

std::int64_t pllAuxAvgOfWord(std::uint32_t word) {
    return std::int64_t{1} << (word < 7u ? word : 7u);
}

}  // namespace trlab
