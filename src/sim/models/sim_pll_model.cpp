#include "sim/models/sim_pll_model.h"

#include <cmath>
#include <numbers>

namespace trlab {
namespace {

constexpr double kDegreesPerStep = 0.00274658203125;  // 45 / 2^14
constexpr double kStepMax = 131071.0;
constexpr double kStepMin = -131072.0;

// A repeatable value in [-1, 1) for a sample index (a fixed mixing of its bits).
double jitterOf(uint64_t sample) {
    uint64_t x = sample + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    return static_cast<double>(x >> 11) / 4503599627370496.0 - 1.0;  // 2^52
}

}  // namespace

double SimPllPhaseError(const SimPllLoop& loop, double seconds, uint64_t sample) {
    const double t = seconds > 0.0 ? seconds : 0.0;
    const double envelope = loop.settlingTime > 0.0 ? std::exp(-t / loop.settlingTime) : 0.0;
    const double ring = std::cos(2.0 * std::numbers::pi * loop.ringFrequency * t);
    return loop.initialError * envelope * ring + loop.jitter * jitterOf(sample);
}

uint32_t SimPllErrorWord(double degrees) {
    double steps = std::round(degrees / kDegreesPerStep);
    if (!(steps >= kStepMin)) {
        steps = kStepMin;
    } else if (steps > kStepMax) {
        steps = kStepMax;
    }
    return static_cast<uint32_t>(static_cast<int32_t>(steps)) & 0x3FFFF;
}

}  // namespace trlab
