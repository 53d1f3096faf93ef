/*
 * Checks saturatingCast from double to integer types: fractions are cut towards zero, values out
 * of range end at the nearest bound, and NaN becomes the lower bound, both for the type's own
 * limits and for limits passed by the caller.
 */
#include "device/saturating_cast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace trlab {
namespace {

TEST(SaturatingCastTest, Int64TruncatesAndSaturates) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        double in;
        std::int64_t out;
    };
    const Case cases[] = {
        {2.7, 2},
        {-2.7, -2},
        {0.4, 0},
        {std::nan(""), kMin},
        {std::numeric_limits<double>::infinity(), kMax},
        {-std::numeric_limits<double>::infinity(), kMin},
        {1e300, kMax},
        {-1e300, kMin},
        {9223372036854775807.0, kMax},  // 2^63 is not representable
        {-9223372036854775808.0, kMin},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(saturatingCast<std::int64_t>(c.in), c.out) << c.in;
    }
}

TEST(SaturatingCastTest, NodeBoundsAndNaNGoesToTheLowerBound) {
    EXPECT_EQ(saturatingCast<std::uint32_t>(-5.0), 0u);
    EXPECT_EQ(saturatingCast<std::uint32_t>(5e9), 0xFFFFFFFFu);
    // With bounds 3 and 10, NaN gives 3 rather than 0, 11.9 is clamped to 10, and 7.9 lies inside
    // and is truncated to 7.
    EXPECT_EQ(saturatingCast<int>(std::nan(""), 3, 10), 3);
    EXPECT_EQ(saturatingCast<int>(11.9, 3, 10), 10);
    EXPECT_EQ(saturatingCast<int>(7.9, 3, 10), 7);
}

}  // namespace
}  // namespace trlab
