#include "modules/mod_bessel_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

namespace trlab {
namespace {

TEST(ModBesselTable, RatioOfKnownIndexes) {
    EXPECT_NEAR(modsBesselRatio(0.1), 0.0500626, 1e-7);
    EXPECT_EQ(modsBesselRatio(0.0), 0.0);
    EXPECT_NEAR(modsBesselRatio(1.0), 0.4400505857 / 0.7651976866, 1e-9);
}

TEST(ModBesselTable, IndexesWithoutARatioGiveInfinity) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    // An FM index of FREQDEV / 0 Hz is infinite; evaluating it must not throw.
    EXPECT_EQ(modsBesselRatio(inf), inf);
    EXPECT_EQ(modsBesselRatio(-inf), inf);
    EXPECT_EQ(modsBesselRatio(std::numeric_limits<double>::quiet_NaN()), inf);
}

TEST(ModBesselTable, GridAndRatioAcrossTheTable) {
    const ModsBesselTable& table = modsBesselTable();
    EXPECT_EQ(table.indexGrid[0], 0.0);
    EXPECT_EQ(table.ratio[0], 0.0);
    EXPECT_DOUBLE_EQ(table.indexGrid[1], 2.4 * 0.0009775171065493646);
    EXPECT_DOUBLE_EQ(table.indexGrid[kModsBesselEntries - 1], 2.4);
    for (std::size_t i = 1; i < kModsBesselEntries; ++i) {
        ASSERT_GT(table.ratio[i], table.ratio[i - 1]) << i;
        ASSERT_EQ(table.ratio[i], modsBesselRatio(table.indexGrid[i])) << i;
    }
    EXPECT_TRUE(std::isfinite(table.ratio[kModsBesselEntries - 1]));
}

// Run in a process of its own, so that the threads really are the table's first users.
TEST(ModBesselTableDeathTest, ConcurrentFirstUsersShareOneFilledTable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::vector<const ModsBesselTable*> seen(8, nullptr);
            std::vector<double> last(seen.size(), 0.0);
            std::vector<std::thread> threads;
            for (std::size_t t = 0; t < seen.size(); ++t) {
                threads.emplace_back([&seen, &last, t] {
                    seen[t] = &modsBesselTable();
                    last[t] = seen[t]->ratio[kModsBesselEntries - 1];
                });
            }
            for (auto& thread : threads) {
                thread.join();
            }
            bool same = true;
            for (std::size_t t = 0; t < seen.size(); ++t) {
                // Every thread sees the one table, already filled to its last entry.
                same = same && seen[t] == &modsBesselTable() && last[t] == modsBesselRatio(2.4);
            }
            std::exit(same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace trlab
