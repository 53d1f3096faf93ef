/*
 * Converts an auxiliary output's raw 32-bit scale to and from the units of the signal it follows,
 * and announces scales whose reading has moved. A reading starts at the SCALE node, follows its
 * first sibling link to the select word, decodes signal and demodulator there and divides by the
 * matching factor; a write multiplies by the same factor. Only the raw word is stored, so a new
 * select word or input factor alters the reading while the raw word stays. Around such a change,
 * take the snapshot first, make the change, then republish against it.
 */
#include "nodegroups/auxiliary_io/auxout_scale.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "device/device_core.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "nodegroups/aux_links.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

constexpr double kDemodFullScale = 128.0 / 57.0;
constexpr double kRFactor = 1.164435345505209;
constexpr double kThetaFactor = 36.0;
// A PLL's raw scale counts 2^-9 of the frequency step 210 MHz / 3277.
constexpr double kPllStepsPerHz = 6.8817e11;
// Reciprocal of the constant above. Change both together, or a PLL scale reads back different from
// what was written.
constexpr double kPllHzPerStep = 1.4531293139776508e-12;
constexpr double kRawUnit = 0.0078125;  // 2^-7
// Both int32 limits are exact in a double, so a value clamped to them converts without overflow.
constexpr double kInt32Min = -2147483648.0;
constexpr double kInt32Max = 2147483647.0;

// The full-scale factor of the input demodulator d uses (1 for the device's other inputs).
double inputFactor(const DeviceState& state, std::uint32_t demod) {
    // A result of 0 means the demodulator has no usable input factor; auxOutSignalFactor turns
    // that into an infinite factor.
    if (demod > 31) {
        return 0.0;
    }
    const int k = state.signalIndexMap[demod];
    if (k < 0) {
        return 0.0;
    }
    const auto input = static_cast<std::uint32_t>(k);
    if (input < state.sigInCount) {
        // Factors are kept for the first eight signal inputs only.
        return input < std::size(state.signalValues) ? state.signalValues[input] : 0.0;
    }
    // Summed in 64 bits so that large counts cannot wrap. With sigInCount 2, auxInCount 1 and
    // dioCount 1, indexes 2 to 5 give 1.0 and index 6 gives 0.
    if (std::uint64_t{input} <
        std::uint64_t{state.sigInCount} + 2 * (std::uint64_t{state.auxInCount} + state.dioCount)) {
        return 1.0;
    }
    return 0.0;
}

bool differs(double a, double b) {
    // An unordered comparison (a NaN) counts as equal: nothing to announce.
    return a < b || a > b;
}

QXResult_enum publishScale(impl::DeviceCore& device, const DeviceStateEPNode& scale,
                           double value) {
    return ReturnParamValueDouble(device.outputFifo, 0, kNoRequester,
                                  static_cast<std::uint32_t>(scale.epId), QX_REPLY_TO_SUBSCRIBERS,
                                  value);
}

}  // namespace

AuxOutSelection decodeAuxOutSelect(const DeviceState& state, std::uint32_t word) {
    const std::uint32_t field = word & 0xFu;
    const std::uint32_t demodField = (word >> 4) & 0xFu;
    AuxOutSelection selection;
    // With the flag set, field 0 is -1 and field 2 is -3, provided pidCount is at least 2.
    if ((word & kAuxOutNegativeFlag) != 0) {
        selection.signal = -1 - static_cast<int>(std::min(field, state.pidCount));
    } else {
        selection.signal = static_cast<int>(field);
    }
    // Without demodulators the unsigned subtraction wraps to the largest value, so the 4-bit field
    // passes unchanged.
    selection.demod = std::min(demodField, state.demodCount - 1u);
    return selection;
}

AuxOutSignalCode encodeAuxOutSignal(const DeviceState& state, std::int64_t signal) {
    AuxOutSignalCode code;
    if (signal < 0) {
        // Adding 1 before negating keeps the smallest int64 from overflowing; -3 becomes index 2.
        code.negative = true;
        // -1 - s lies in 0 .. 2^63 - 1; anything beyond the PID count is the last PID source.
        const std::uint64_t index = static_cast<std::uint64_t>(-(signal + 1));
        code.field = static_cast<std::uint32_t>(std::min<std::uint64_t>(index, state.pidCount));
    } else if (signal > std::int64_t{state.pllCount} + 3) {
        // Signals past the last PLL become the last PLL: with pllCount 2, a request for 9 gives
        // field 5.
        code.field = state.pllCount + 3;
    } else {
        code.field = static_cast<std::uint32_t>(signal);
    }
    code.field &= 0xFu;
    return code;
}

double auxOutSignalFactor(const DeviceState& state, int signal, std::uint32_t demod) {
    switch (signal) {
        case -1:
            return 1.0;
        case 0:
        case 1:
        case 2: {
            const double g = inputFactor(state, demod);
            if (g == 0.0) {
                // Infinity serves both directions: dividing by it makes the scale read 0, and the
                // write path sees it as not finite and returns no raw value.
                return std::numeric_limits<double>::infinity();
            }
            return signal == 2 ? kDemodFullScale / (g * 10.0 * kRFactor)
                               : kDemodFullScale / (g * 10.0);
        }
        case 3:
            return kThetaFactor;
        default:
            return 0.0;
    }
}

double auxOutScaleToSignal(const DeviceState& state, std::int32_t raw, int signal,
                           std::uint32_t demod) {
    if (signal >= 4 && signal <= 15) {
        return 512.0 * kPllHzPerStep * raw;
    }
    if (signal >= -1 && signal <= 3) {
        // Manual has factor 1, so raw 128 reads 1.0; under Theta the same raw reads 1/36, about
        // 0.028.
        return raw * kRawUnit / auxOutSignalFactor(state, signal, demod);
    }
    return 0.0;
}

std::optional<std::int32_t> auxOutScaleFromSignal(const DeviceState& state, double value,
                                                  int signal, std::uint32_t demod) {
    if (signal >= 4 && signal <= 15) {
        double x = value * kPllStepsPerHz / 512.0;
        // NaN passes through std::clamp unchanged and must not reach the integer conversion, so it
        // becomes the lower limit. The cast then drops the fraction towards zero, unlike the
        // rounding used for the other signals.
        x = std::isnan(x) ? kInt32Min : std::clamp(x, kInt32Min, kInt32Max);
        return static_cast<std::int32_t>(x);
    }
    if (signal >= -1 && signal <= 3) {
        const double f = auxOutSignalFactor(state, signal, demod);
        if (!std::isfinite(f)) {
            return std::nullopt;
        }
        // The limits are the int32 range expressed in signal units; for Manual they are about
        // -16777216 and 16777216. After limiting, the value is rounded to the nearest count,
        // halves upwards: 0.3 gives 38.4, stored as 38.
        const double lower = (1.0 / f) * 2147483648.0 * -kRawUnit;
        const double upper = kInt32Max * (1.0 / f) * kRawUnit;
        const double x = std::isnan(value) ? lower : std::clamp(value, lower, upper);
        // The limits are exact only up to rounding: limit once more before converting.
        const double raw = std::clamp(std::floor(x * f * 128.0 + 0.5), kInt32Min, kInt32Max);
        return static_cast<std::int32_t>(raw);
    }
    // Selections outside -1 to 15 get raw 0 rather than an empty result, so a caller overwrites
    // its scale with 0.
    return 0;
}

double auxOutScaleInSignalUnits(impl::DeviceCore& device, const DeviceStateEPNode& scale) {
    DeviceState& state = *device.deviceState;
    const DeviceStateEPNodePtr select = auxLinkNode(device, scale, 0);
    if (!select) {
        return 0.0;
    }
    const AuxOutSelection selection = decodeAuxOutSelect(state, shadowWord(*select));
    return auxOutScaleToSignal(state, static_cast<std::int32_t>(shadowWord(scale)),
                               selection.signal, selection.demod);
}

AuxOutScaleSnapshot snapshotAuxOutScales(impl::DeviceCore& device) {
    DeviceState& state = *device.deviceState;
    auto values = std::make_shared<std::vector<double>>();
    values->reserve(state.auxOutEPIdCount);
    for (std::uint32_t i = 0; i < state.auxOutEPIdCount; ++i) {
        const DeviceStateEPNodePtr scale = DeviceStateEPNodesGet(state.epNodes, state.auxOutEPIds[i]);
        // A missing node still takes a slot, because the republish step matches snapshot and SCALE
        // list by position.
        values->push_back(scale ? auxOutScaleInSignalUnits(device, *scale) : 0.0);
    }
    return values;
}

QXResult_enum republishAuxOutScales(impl::DeviceCore& device, const AuxOutScaleSnapshot& snapshot) {
    DeviceState& state = *device.deviceState;
    for (std::uint32_t i = 0; i < state.auxOutEPIdCount; ++i) {
        const DeviceStateEPNodePtr scale = DeviceStateEPNodesGet(state.epNodes, state.auxOutEPIds[i]);
        if (!scale) {
            continue;
        }
        const double now = auxOutScaleInSignalUnits(device, *scale);
        // Without a snapshot, or past its end, the earlier reading counts as 0, so a scale that
        // reads nonzero is published.
        const double before = snapshot && i < snapshot->size() ? (*snapshot)[i] : 0.0;
        if (!differs(now, before)) {
            continue;
        }
        const QXResult_enum result = publishScale(device, *scale, now);
        if (result != QX_SUCCESS) {
            return result;
        }
    }
    return QX_SUCCESS;
}

QXResult_enum publishAuxOutScale(impl::DeviceCore& device, const DeviceStateEPNode& selectNode) {
    // Link 1 is the SCALE only on OUTPUTSELECT and DEMODSELECT nodes; on a SCALE node it is
    // DEMODSELECT, so do not pass one here.
    const DeviceStateEPNodePtr scale = auxLinkNode(device, selectNode, 1);
    if (!scale) {
        return QX_SUCCESS;
    }
    return publishScale(device, *scale, auxOutScaleInSignalUnits(device, *scale));
}

}  // namespace trlab
