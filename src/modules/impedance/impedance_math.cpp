/*
 * Turns a corrected impedance into a finished sample record with its model parameters and warning
 * flags, and holds the formulas that correct a measured value against reference loads. These
 * functions keep no state. The settling time and TimestampGate deal with changes: the gate, which
 * does keep state, marks the samples that fall within a requested time after one.
 */
#include "modules/impedance/impedance_math.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "foundations/device_clock.h"
#include "foundations/log_summary.h"

namespace trlab {

namespace {

using Complex = std::complex<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

ModelQuantities impedanceModelQuantities(std::int64_t model, Complex z, double frequency) {
    const double r = z.real();
    const double x = z.imag();
    const double w = 2.0 * std::numbers::pi * frequency;
    const double magnitude = std::hypot(r, x);
    const double magnitude2 = magnitude * magnitude;
    // These models divide by the angular frequency, which is 0 here, so the magnitude stands in
    // for the first parameter and the second is NaN. The ratio of 1 is neutral.
    if (model >= 0 && model <= 2 && frequency == 0.0) {
        return {magnitude, kNaN, 1.0};
    }
    const double ratio = (r / x) * (r / x);
    switch (model) {
    // For z = 30 - 40i the squared magnitude is 2500, so param0 is 83.3 and ratio 0.5625.
    case 0: return {magnitude2 / r, -x / (w * magnitude2), ratio};
    case 1: return {r, -1.0 / (w * x), ratio};
    case 2: return {r, x / w, ratio};
    case 3: return {r / magnitude2, x / magnitude2, 1.0};
    case 4: return {std::abs(r / x), -1.0 / (w * x), 1.0};
    case 5: return {std::abs(x / r), -1.0 / (w * x), 1.0};
    case 6: return {std::abs(r / x), x / w, 1.0};
    case 7: return {std::abs(x / r), x / w, 1.0};
    default: return {kNaN, kNaN, 1.0};
    }
}

void fillImpedanceSample(ImpedanceSample& record, const ImpedanceSampleSettings& settings,
                         Complex z, std::uint64_t timeStamp, double frequency,
                         std::uint32_t trigger, std::uint32_t flags) {
    const double magnitude = std::hypot(z.real(), z.imag());
    record.timeStamp = timeStamp;
    record.realZ = z.real();
    record.imagZ = z.imag();
    record.frequency = frequency;
    std::fill(std::begin(record.reserved), std::end(record.reserved), 0);
    record.trigger = trigger;
    const ModelQuantities q = impedanceModelQuantities(settings.model, z, frequency);
    record.param0 = q.param0;
    record.param1 = q.param1;
    if (settings.model == 0 && frequency != 0.0) {
        // A part is doubtful when it is tiny beside the magnitude. For z = 1 - 100i the real
        // part's share is about 100, so a compensationRatio of 10 flags param0 but not param1.
        auto unreliable = [&](double part) {
            const double share = std::abs(magnitude / part);
            return share >= 1e9 ||
                   (settings.compensationEnable && share >= settings.compensationRatio);
        };
        if (unreliable(z.real())) {
            flags |= ImpedanceFlag::compensationParam0;
        }
        if (unreliable(z.imag())) {
            flags |= ImpedanceFlag::compensationParam1;
        }
    }
    if (settings.suppressionEnable) {
        if (q.ratio > settings.suppressionRatio) {
            flags |= ImpedanceFlag::suppressionHigh;
        } else if (q.ratio < settings.suppressionRatioInverse) {
            flags |= ImpedanceFlag::suppressionLow;
        }
    }
    record.flags = flags;
    record.drive = settings.drive;
    record.bias = settings.bias;
}

Complex correctFourTerminal(Complex zm, Complex zs, Complex zo, Complex zl, Complex zn) {
    // A reading equal to zs gives 0 and one equal to zl gives zn; one equal to zo divides by zero.
    return zn * (zo - zl) * (zm - zs) / ((zl - zs) * (zo - zm));
}

Complex correctTwoTerminal(Complex zm, Complex zs, Complex zl, Complex zn) {
    return zn * (zm - zs) / (zl - zs);
}

Complex parallelRC(double r, double c, double frequency) {
    const double w = 2.0 * std::numbers::pi * frequency;
    return r / Complex(1.0, w * r * c);
}

// Must run before mode 8 is applied and again after any input changes. The quotient then takes a
// to n0, b to n1 and c to n2: with 0, 1, 2 and 1, 2, 5 the results are -2, -6, 2, -6, and 1 maps
// to -8 / -4 = 2.
void UserCalibTerms::computeThreeLoadCoefficients() {
    p = a * n0 * n1 - a * n0 * n2 - b * n0 * n1 + b * n1 * n2 + c * n0 * n2 - c * n1 * n2;
    q = a * b * n0 * n2 - a * c * n0 * n1 - a * b * n1 * n2 + b * c * n0 * n1 +
        a * c * n1 * n2 - b * c * n0 * n2;
    r = a * n1 - b * n0 - a * n2 + c * n0 + b * n2 - c * n1;
    s = a * b * n0 - a * b * n1 - a * c * n0 + a * c * n2 + b * c * n1 - b * c * n2;
}

// Corrects `zm` in place; for a mode not listed it returns false and leaves `zm` alone.
bool applyUserCorrection(std::uint32_t mode, const UserCalibTerms& t, Complex& zm) {
    switch (mode) {
    case 3: zm = t.b * (t.a - zm) / (zm - t.b); return true;
    case 4: zm = t.n2 * zm / t.c; return true;
    case 5: zm = t.n2 * (zm - t.a) / (t.c - t.a); return true;
    case 6: zm = t.n2 * (t.b - t.c) * zm / (t.c * (t.b - zm)); return true;
    case 7: zm = t.n2 * (t.b - t.c) * (zm - t.a) / ((t.c - t.a) * (t.b - zm)); return true;
    case 8: zm = (t.p * zm + t.q) / (t.r * zm + t.s); return true;
    default: return false;
    }
}

namespace {

// What a cascade of `order` sections still lacks of a unit step after x time constants.
double stepResidual(std::int64_t order, double x) {
    // Each term is x^k / k!, built from the one before. Order 1 leaves exp(-x).
    double term = 1.0;
    double sum = 1.0;
    for (std::int64_t k = 1; k < order; ++k) {
        term *= x / static_cast<double>(k);
        sum += term;
    }
    return std::exp(-x) * sum;
}

}  // namespace

double demodSettlingTime(std::int64_t order, double timeConstant, double residual) {
    // Written as negations so that NaN also gives 0.
    if (!(residual < 1.0) || !(timeConstant > 0.0)) {
        return 0.0;
    }
    order = std::clamp<std::int64_t>(order, 1, 8);
    // The floor keeps the target above zero, so the doubling below ends at a finite x.
    residual = std::max(residual, 1e-12);
    // The residual falls with x: bracket the crossing, then halve the bracket.
    double low = 0.0;
    double high = 1.0;
    // For order 1 and a residual of 0.01 the bracket becomes 4 to 8, and halving closes in on
    // 4.605 time constants.
    while (stepResidual(order, high) > residual) {
        low = high;
        high *= 2.0;
    }
    for (int i = 0; i < 60; ++i) {
        const double mid = 0.5 * (low + high);
        (stepResidual(order, mid) > residual ? low : high) = mid;
    }
    // The upper end is returned because its residual is at or below the target.
    return high * timeConstant;
}

void TimestampGate::request(double seconds) {
    // Requests made before a sample arrives merge into the longest; a used duration no longer
    // counts.
    duration_ = pending_ ? std::max(duration_, seconds) : seconds;
    pending_ = true;
    awaitsHold_ = true;
}

std::uint64_t TimestampGate::ticks(double seconds) {
    return static_cast<std::uint64_t>(std::max(0.0, seconds * kDeviceClockHz));
}

// The first sample after a request starts the gate and is itself gated, even for a duration of 0.
// At time stamp 1000 with a floor of 5000, 1 µs (210 ticks) ends the gate at 5210. An end already
// set is never brought forward.
bool TimestampGate::isGated(std::uint64_t timeStamp, std::uint64_t floor) {
    if (!pending_) {
        return timeStamp < end_;
    }
    const std::uint64_t start = std::max({timeStamp, floor, floor_});
    end_ = std::max(end_, start + ticks(duration_));
    startedDuration_ = duration_;
    pending_ = false;
    duration_ = 0.0;
    floor_ = 0;
    QX_LOG_SUMMED(LogSummaryKind::ImpedanceSettingsChanged) << "TS gating start at " << timeStamp;
    return true;
}

// Only the first call after a request counts. If the gate has not started, the floor waits for
// isGated; if it has, the end moves out to a full duration after the floor.
void TimestampGate::holdFrom(std::uint64_t floor) {
    if (!awaitsHold_) {
        return;
    }
    awaitsHold_ = false;
    if (pending_) {
        floor_ = std::max(floor_, floor);
        return;
    }
    end_ = std::max(end_, floor + ticks(startedDuration_));
}

}  // namespace trlab
