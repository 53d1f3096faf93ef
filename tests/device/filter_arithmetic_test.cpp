// Time constant <-> filter register for the three device families, and the filter order's
// bandwidth factors.
#include <gtest/gtest.h>

#include <cmath>

#include "device/demodulator_filter.h"
#include "device/hw_time_constant.h"
#include "foundations/qx_exception.h"

namespace trlab {
namespace {

TEST(HwTimeConstant, LimitsOfTheThreeFamilies) {
    struct Case {
        HwTimeConstant::DeviceFamily_enum family;
        double min, border, max;
    };
    for (const Case& c : {Case{HwTimeConstant::kFamily1, 7.83186e-7, 0.142272, 582.888},
                          Case{HwTimeConstant::kFamily2, 1.02593e-7, 0.0186368, 76.3550},
                          Case{HwTimeConstant::kFamily4, 3.36633e-7, 0.0611519, 250.540}}) {
        const HwTimeConstant tc(c.family);
        // The limits run from about 1e-7 to 583, so the ratio is compared with 1: an absolute
        // tolerance of 1e-5 would accept almost anything for the smallest.
        EXPECT_NEAR(tc.minTc() / c.min, 1.0, 1e-5) << c.family;
        EXPECT_NEAR(tc.borderTc() / c.border, 1.0, 1e-5) << c.family;
        EXPECT_NEAR(tc.maxTc() / c.max, 1.0, 1e-5) << c.family;
    }
    // 3 lies in the gap between the known families and is refused by the constructor.
    EXPECT_THROW(HwTimeConstant(static_cast<HwTimeConstant::DeviceFamily_enum>(3)), QXAPIException);
}

TEST(HwTimeConstant, NearestRegisterOfFamily1) {
    const HwTimeConstant tc(HwTimeConstant::kFamily1);
    EXPECT_EQ(tc.tcToRegister(1e-9), 0x3FFFEu);  // k = 0x1FFFE keeps its upper neighbour
    // Beyond the longest time constant the register stays at 1 and does not fall to 0.
    EXPECT_EQ(tc.tcToRegister(1e6), 1u);
    // 1.0 lies above the border of 0.142272 and has bit 17 clear: 582.888 / 1.0 rounds to 583,
    // which is 0x247. 0.1 lies below the border and has the bit set.
    EXPECT_EQ(tc.tcToRegister(1.0), 0x247u);
    EXPECT_EQ(tc.tcToRegister(0.1), 0x20002u);
    // The sweep starts below the minimum and ends above the maximum, so clamped values are covered
    // too.
    for (double t = 1e-7; t < 1e3; t *= 1.37) {
        const std::uint32_t reg = tc.tcToRegister(t);
        EXPECT_NE(reg, 0u);
        EXPECT_NE(reg, 0x20001u);
    }
    // 582.888 / 1.0001 still rounds to 583, while 582.888 / 1.1 gives 530.
    EXPECT_TRUE(tc.isSameRegister(1.0, 1.0001));
    EXPECT_FALSE(tc.isSameRegister(1.0, 1.1));
}

TEST(DemodulatorFilter, FactorsByOrder) {
    EXPECT_EQ(DemodulatorFilter(1).factor3dB(), 1.0);
    EXPECT_EQ(DemodulatorFilter(1).factorNEBW(), 1.570796326794897);
    EXPECT_EQ(DemodulatorFilter(8).factorNEBW(), 0.329039104803442);
    // The input is the order's own 3 dB factor, sqrt(sqrt(2) - 1), so the result is its noise
    // factor, pi / 4.
    EXPECT_DOUBLE_EQ(DemodulatorFilter(2).bw3dBToNEBW(0.643594252905583), 0.785398163397448);
    // A bandwidth of 0 is raised to 1e-15, which gives a finite time constant of about 1.6e14; NaN
    // must pass through that floor unchanged.
    EXPECT_DOUBLE_EQ(DemodulatorFilter(1).bw3dBToTc(0.0), 1.0 / (2 * 3.141592653589793 * 1e-15));
    EXPECT_TRUE(std::isnan(DemodulatorFilter(1).bw3dBToTc(std::nan(""))));
    for (std::uint64_t order : {0u, 9u}) {
        EXPECT_THROW(DemodulatorFilter(order).factor3dB(), QXAPIException);
        EXPECT_THROW(DemodulatorFilter(order).bw3dBToTc(1.0), QXAPIException);
    }
}

}  // namespace
}  // namespace trlab
