/*
 * Converts between time constants and register values through alpha, the filter's per-step
 * coefficient. The constructor derives the three limits with registerToTc; tcToRegister clamps to
 * them, picks a range, brackets the wanted value with two neighbouring registers and converts both
 * back to choose the nearer.
 */
#include "device/hw_time_constant.h"

#include <algorithm>
#include <cmath>

#include "foundations/device_clock.h"
#include "foundations/qx_exception.h"

namespace trlab {

namespace {

// The instrument's clock as the filters' arithmetic takes it.
constexpr float kFamily1Clock = static_cast<float>(kDeviceClockHz);
// 210000000 is 1640625 * 2^7, which a float holds exactly, so the cast loses nothing.
static_assert(kFamily1Clock == 210000000.0f);

}  // namespace

HwTimeConstant HwTimeConstant::deviceFamily1() {
    return HwTimeConstant(kFamily1Clock, 114);
}

HwTimeConstant::HwTimeConstant(float clock, std::uint32_t cyclesPerStep)
    : clock_(clock), cycles_(cyclesPerStep) {
    // A larger alpha means a shorter time constant, so the largest coarse value gives the minimum
    // and fine value 1 the maximum, about 583 s for family 1.
    tcMin_ = registerToTc(kCoarseBit | kMantissaLimit);
    // Coarse 1 equals fine 4096, both 2^-18; 4097 is the next fine step above it.
    tcMid_ = registerToTc(4097);
    tcMax_ = registerToTc(1);
}

namespace {

struct FamilyTiming {
    float clock;
    std::uint32_t cycles;
};

FamilyTiming timingOf(HwTimeConstant::DeviceFamily_enum family) {
    switch (family) {
        case HwTimeConstant::kFamily1:
            return {kFamily1Clock, 114};
        case HwTimeConstant::kFamily2:
            return {1800000000.0f, 128};
        case HwTimeConstant::kFamily4:
            return {60000000.0f, 14};
    }
    QX_THROW(QXAPIException("Unknown device family."));
}

}  // namespace

HwTimeConstant::HwTimeConstant(DeviceFamily_enum family)
    : HwTimeConstant(timingOf(family).clock, timingOf(family).cycles) {}

double HwTimeConstant::registerToTc(std::uint32_t value) const {
    double alpha;
    if ((value & kCoarseBit) != 0) {
        alpha = static_cast<double>(value & ~kCoarseBit) / static_cast<double>(coarseScale_);
    } else {
        alpha = static_cast<double>(value) / static_cast<double>(fineScale_);
    }
    // The float quotient matters: 210000000 / 114 becomes 1842105.25 here, not 1842105.263.
    const float stepRate = clock_ / static_cast<float>(cycles_);
    return -1.0 / std::log(1.0 - alpha) / static_cast<double>(stepRate);
}

std::uint32_t HwTimeConstant::tcToRegister(double tc) const {
    if (!std::isnan(tc)) {
        tc = std::clamp(tc, tcMin_, tcMax_);
    }
    const double alpha =
        1.0 - std::exp(-static_cast<double>(cycles_) / (static_cast<double>(clock_) * tc));
    auto truncated = [](double x) -> std::uint32_t {
        // The negated test also catches NaN, whose conversion to an integer would be undefined.
        if (!(x > 0.0)) {
            return 0;
        }
        if (x >= static_cast<double>(kMantissaLimit)) {
            return kMantissaLimit;
        }
        return static_cast<std::uint32_t>(x);
    };
    std::uint32_t d;
    std::uint32_t e;
    if (tc >= tcMid_) {
        const std::uint32_t lo = truncated(static_cast<double>(fineScale_) * alpha);
        e = std::max<std::uint32_t>(lo, 1);
        d = lo >= kMantissaLimit - 1 ? lo : lo + 1;
    } else {
        const std::uint32_t lo = truncated(static_cast<double>(coarseScale_) * alpha);
        d = (lo >= kMantissaLimit - 1 ? lo : lo + 1) | kCoarseBit;
        // For lo 1, fine 4097 replaces coarse 1 because it lies closer below the wanted alpha.
        e = lo == 1 ? 4097 : (lo | kCoarseBit);
    }
    d = std::max<std::uint32_t>(d, 1);
    // e has the longer time constant, d the shorter, and a tie keeps e. For family 1 and 1 s, the
    // scaled alpha is 582.89: e = 582 gives 1.0015 s, d = 583 gives 0.9998 s, so 583 wins.
    return (registerToTc(e) - tc > tc - registerToTc(d)) ? d : e;
}

}  // namespace trlab
