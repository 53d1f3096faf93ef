// The impedance module's automatic demodulator bandwidth, free of module state: the time
// constant whose filter attenuates the component at twice the measurement frequency by the
// asked suppression, no wider than the maximum bandwidth.
//
// Ownership: free functions. Thread-safety: pure.
#pragma once

#include <cstdint>

namespace trlab {

// Filter orders the demodulators have; a value outside is brought to the nearest.
inline constexpr std::int64_t kMinDemodOrder = 1;
inline constexpr std::int64_t kMaxDemodOrder = 8;
std::int64_t clampDemodOrder(std::int64_t order);

// Time constant (s) for `frequency` Hz (0: no suppression bound), `maxBandwidth` Hz (3 dB),
// `omegaSuppression` dB (0 or less: no suppression bound) and filter `order` (clamped).
double autoBandwidthTimeConstant(double frequency, double maxBandwidth, double omegaSuppression,
                                 std::int64_t order);

}  // namespace trlab
