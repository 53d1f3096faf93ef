/*
 * Starts from the widest allowed bandwidth, narrows it when the suppression bound lies lower, and
 * converts the result to a time constant with the clamped filter order.
 */
#include "modules/impedance/impedance_bandwidth.h"

#include <algorithm>
#include <cmath>

#include "device/demodulator_filter.h"

namespace trlab {

std::int64_t clampDemodOrder(std::int64_t order) {
    return std::clamp(order, kMinDemodOrder, kMaxDemodOrder);
}

double autoBandwidthTimeConstant(double frequency, double maxBandwidth, double omegaSuppression,
                                 std::int64_t order) {
    const std::int64_t n = clampDemodOrder(order);
    const DemodulatorFilter filter(static_cast<std::uint64_t>(n));
    double bandwidth = maxBandwidth;
    // At 0 Hz the maximum bandwidth alone decides. Otherwise the exponent divides by the order: 80
    // dB at order 4 gives 10^2 - 1 = 99 and e of about 0.1005, as 20 dB does at order 1.
    if (frequency != 0.0) {
        // The share of the frequency at which n stages attenuate by the asked suppression.
        const double e =
            omegaSuppression > 0.0
                ? 1.0 /
                      std::sqrt(std::pow(10.0, omegaSuppression / (10.0 * static_cast<double>(n))) -
                                1.0)
                : 1e9;
        const double bound = filter.bw3dBToNEBW(filter.factor3dB() * e * frequency);
        if (bandwidth > bound) {
            bandwidth = bound;
        }
    }
    return filter.bw3dBToTc(bandwidth);
}

}  // namespace trlab
