#include "modules/impedance/impedance_bandwidth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace trlab {
namespace {

constexpr double kPi = std::numbers::pi;
// The 3 dB and noise-equivalent factors of orders 1 and 8.
constexpr double k3dB1 = 1.0, kNebw1 = 1.570796326794897;
constexpr double k3dB8 = 0.300845030979835, kNebw8 = 0.329039104803442;

TEST(ImpedanceAutoBandwidth, TimeConstantForFrequencySuppressionAndLimit) {
    const double e60at8 = 1.0 / std::sqrt(std::pow(10.0, 0.75) - 1.0);
    const double e60at1 = 1.0 / std::sqrt(std::pow(10.0, 6.0) - 1.0);
    struct Case {
        double f, maxBw, suppression;
        std::int64_t order;
        double bandwidth, factor;
    };
    const Case cases[] = {
        // No frequency yet (or DC): the maximum bandwidth.
        {0.0, 100.0, 60.0, 8, 100.0, k3dB8},
        // No suppression asked: the bound lies far above the maximum.
        {1000.0, 100.0, 0.0, 8, 100.0, k3dB8},
        {1000.0, 100.0, -3.0, 8, 100.0, k3dB8},
        // 60 dB at 1 kHz with order 8 allows more than 100 Hz: the maximum holds.
        {1000.0, 100.0, 60.0, 8, std::min(100.0, e60at8 * 1000.0 * kNebw8), k3dB8},
        // At 100 Hz the suppression bound is the narrower.
        {100.0, 100.0, 60.0, 8, e60at8 * 100.0 * kNebw8, k3dB8},
        {1000.0, 100.0, 60.0, 1, e60at1 * 1000.0 * kNebw1, k3dB1},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(autoBandwidthTimeConstant(c.f, c.maxBw, c.suppression, c.order),
                         c.factor / (2.0 * kPi * c.bandwidth))
            << c.f << " Hz, " << c.suppression << " dB, order " << c.order;
    }
    // The first case is the one the initial settings give.
    EXPECT_DOUBLE_EQ(autoBandwidthTimeConstant(0.0, 100.0, 60.0, 8),
                     0.300845030979835 / (2 * kPi * 100));
}

TEST(ImpedanceAutoBandwidth, OrdersOutsideTheFiltersAreClampedNotThrown) {
    EXPECT_EQ(clampDemodOrder(0), 1);
    EXPECT_EQ(clampDemodOrder(-5), 1);
    EXPECT_EQ(clampDemodOrder(9), 8);
    EXPECT_EQ(clampDemodOrder(4), 4);
    EXPECT_DOUBLE_EQ(autoBandwidthTimeConstant(1000.0, 100.0, 60.0, 0),
                     autoBandwidthTimeConstant(1000.0, 100.0, 60.0, 1));
    EXPECT_DOUBLE_EQ(autoBandwidthTimeConstant(1000.0, 100.0, 60.0, 1000),
                     autoBandwidthTimeConstant(1000.0, 100.0, 60.0, 8));
}

}  // namespace
}  // namespace trlab
