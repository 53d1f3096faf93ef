/*
 * Supplies the input range tables of each device type and the arithmetic that picks and scales
 * ranges. Converter extremes, as shares of full scale, give the larger magnitude that
 * autoRangeStep compares with its thresholds. It moves an index through a table and keeps its
 * timing in the caller's state, so the caller must apply the new entry itself.
 */
#include "modules/impedance/impedance_ranges.h"

#include <algorithm>
#include <cmath>

#include "foundations/qx_exception.h"

namespace trlab {

namespace {
// Converter extremes (share of full scale) beyond which an input counts as overloaded.
constexpr double kOverloadShare = 0.98;
}  // namespace

void ConverterExtremes::store(bool isMinimum, double value) {
    (isMinimum ? minimum : maximum) = value;
}

// Takes magnitudes, so a negative peak counts too: -0.99 and 0.4 give 0.99, an overload.
double ConverterExtremes::larger() const {
    return std::max(std::fabs(minimum), std::fabs(maximum));
}

bool ConverterExtremes::overloaded() const {
    return larger() > kOverloadShare;
}

// Entries must stay in ascending order: autoRangeStep moves to the neighbouring index, and the
// range search takes the first entry large enough.
ImpedanceRangeTables impedanceRangeTables(std::int32_t deviceTypeCode) {
    ImpedanceRangeTables t;
    auto plain = [](float r) { return ImpedanceRange{r, r, 1.0F, 1.0F, 0.0}; };
    switch (deviceTypeCode) {
        case 0:
            for (float r : {0.05F, 0.3F, 1.0F, 1.5F}) {
                t.voltage.push_back(plain(r));
            }
            // The transimpedance amplifier turns the current into the input's voltage.
            t.current = {{1e-5F, 0.1F, 1000.0F, 10.0F, 0.0},
                         {1e-4F, 0.1F, 1000.0F, 1.0F, 0.0},
                         {1e-3F, 1.0F, 1000.0F, 1.0F, 0.0},
                         {1e-2F, 1.0F, 100.0F, 1.0F, 0.0}};
            break;
        case 1:
            for (float r : {0.01F, 0.05F, 0.1F, 0.5F, 1.0F, 1.5F}) {
                t.voltage.push_back(plain(r));
            }
            // Gains stay 1 here; the fixed scale of 0.02 A per volt links the columns: 0.1 V gives
            // 0.002 A.
            t.current = {{0.002F, 0.1F, 1.0F, 1.0F, 0.0}, {0.02F, 1.0F, 1.0F, 1.0F, 0.0}};
            break;
        case 2:
            for (float r : {0.01F, 0.03F, 0.1F, 0.3F, 1.0F, 3.0F}) {
                t.voltage.push_back(plain(r));
            }
            for (float r : {1e-7F, 1e-6F, 1e-5F, 1e-4F, 1e-3F, 1e-2F}) {
                t.current.push_back(plain(r));
            }
            break;
        default:
            QX_THROW(QXException("Unsupported device for range set."));
    }
    return t;
}

RangeStep autoRangeStep(AutoRangeState& state, double x, std::int64_t now, std::size_t tableSize,
                        double overThreshold) {
    if (x > overThreshold) {
        // At the largest range, or while the hold runs, an overrange changes nothing but still
        // cancels a pending step down.
        if (state.hold >= now || state.index + 1 >= tableSize) {
            state.underPending = false;
            return RangeStep::none;
        }
        ++state.index;
        state.hold = now + kRangeHoldNs;
        state.underPending = false;
        return RangeStep::up;
    }
    if (state.index == 0 || x >= kUnderRange) {
        state.underPending = false;
        return RangeStep::none;
    }
    // The first low reading only starts the wait, reusing hold as its deadline; stepping down
    // takes a later low call past it, with no higher reading between.
    if (!state.underPending) {
        state.hold = now + kUnderRangeWaitNs;
        state.underPending = true;
        return RangeStep::none;
    }
    if (state.hold >= now) {
        return RangeStep::none;
    }
    --state.index;
    state.hold = now + kRangeHoldNs;
    state.underPending = false;
    return RangeStep::down;
}

std::optional<TransimpedanceScale> transimpedanceScale(double voltageGain, double currentGain,
                                                       bool fiftyOhm) {
    const double gain = voltageGain * currentGain;
    // Written as a negation so that NaN is refused as well as zero.
    if (!(gain > 0.0) || !std::isfinite(gain)) {
        return std::nullopt;
    }
    if (fiftyOhm) {
        return TransimpedanceScale{2.0 / gain, static_cast<float>(0.5 * gain)};
    }
    return TransimpedanceScale{1.0 / gain, static_cast<float>(gain)};
}

ExpectedImpedanceRanges impedanceRangeInputRanges(std::int64_t k, double amplitude) {
    // For k = 2 and 1 V, zr is 10 kOhm: the current allows for a tenth of it, 1 / 1100 = 0.91 mA,
    // and the voltage is 1.19 V.
    const double zr = 100.0 * std::pow(10.0, static_cast<double>(k));
    return {amplitude / (zr / 10.0 + 100.0),
            std::min(1.2 * amplitude * zr / (zr + 100.0), 1.2 * amplitude)};
}

}  // namespace trlab
