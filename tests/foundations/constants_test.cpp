/*
 * Pins the values of shared constants, then checks how assignIfChangedSticky treats a flag and
 * value pair: only a difference above the double epsilon replaces the value, and a flag once
 * raised stays raised.
 */
#include "foundations/constants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundations/tracked_double.h"

namespace trlab {
namespace {

TEST(ConstantsTest, DurationsCountWholeMicroseconds) {
    // Compiles only where the conversion loses nothing; 100000 microseconds is a tenth of a
    // second.
    EXPECT_EQ(std::chrono::microseconds(statsUpdateInterval).count(), 100000);
    const auto a = std::chrono::steady_clock::time_point(std::chrono::microseconds(5));
    EXPECT_TRUE(a + statsUpdateInterval - a >= statsUpdateInterval);
    EXPECT_EQ(sessionWriteGraceTime, std::chrono::seconds(10));
    EXPECT_EQ(defaultServerPort, 8005);
    EXPECT_EQ(std::string(bitstreamBlobKey), "bitstream");
}

TEST(TrackedDoubleTest, StickyAssignment) {
    struct Step {
        double value;
        bool changed;
        bool flagAfter;
        double storedAfter;
    };
    const double eps = std::numeric_limits<double>::epsilon();
    const double nan = std::nan("");
    TrackedDouble tracked{false, 1.0};
    // The steps share one pair, so their order matters: 1.5 raises the flag, and the unchanged
    // steps after it still expect it raised.
    const Step steps[] = {
        {1.0, false, false, 1.0},      {1.5, true, true, 1.5}, {1.5, false, true, 1.5},
        {1.5 + eps, false, true, 1.5},  // 1.5 + eps rounds to a difference of at most eps
        {nan, false, true, 1.5},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(assignIfChangedSticky(tracked, s.value), s.changed) << s.value;
        EXPECT_EQ(tracked.first, s.flagAfter);
        EXPECT_EQ(tracked.second, s.storedAfter);
    }
    TrackedDouble fresh;
    EXPECT_FALSE(fresh.first);
    EXPECT_EQ(fresh.second, 0.0);
    EXPECT_FALSE(assignIfChangedSticky(fresh, eps));  // exactly epsilon is no change
    EXPECT_TRUE(assignIfChangedSticky(fresh, 2 * eps));
    // A difference with NaN is NaN and exceeds nothing, so a stored NaN is not replaced even by
    // 1.0.
    TrackedDouble holdsNan{false, nan};
    EXPECT_FALSE(assignIfChangedSticky(holdsNan, 1.0));
}

}  // namespace
}  // namespace trlab
