#include "modules/handlers/mod_bessel_table.h"

#include <gtest/gtest.h>
#include <math.h>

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

// J0 and J1 by their power series in extended precision, independent of any library:
// J_n(x) = sum_k (-1)^k (x/2)^(2k+n) / (k! (k+n)!). Forty terms are far more than 2.4 needs.
long double besselSeries(int n, long double x) {
    const long double half = x / 2;
    long double term = n == 0 ? 1.0L : half;  // k = 0
    long double sum = term;
    for (int k = 1; k < 40; ++k) {
        term *= -half * half / (static_cast<long double>(k) * (k + n));
        sum += term;
    }
    return sum;
}

TEST(ModBesselTable, GridAndRatioAcrossTheTable) {
    const ModsBesselTable& table = modsBesselTable();
    EXPECT_EQ(table.indexGrid[0], 0.0);
    EXPECT_EQ(table.ratio[0], 0.0);
    EXPECT_EQ(table.indexGrid[kModsBesselEntries - 1], 2.4);
    // The grid is (i x 2.4) x (1/1023) in exactly that grouping: i x (2.4 x (1/1023)) rounds
    // about 300 entries the other way, i x 2.4 / 1023 a few.
    for (std::size_t i = 0; i < kModsBesselEntries; ++i) {
        ASSERT_EQ(table.indexGrid[i], (static_cast<double>(i) * 2.4) * 0.0009775171065493646)
            << i;
    }
    for (std::size_t i = 1; i < kModsBesselEntries; ++i) {
        ASSERT_GT(table.ratio[i], table.ratio[i - 1]) << i;
    }
    EXPECT_NEAR(table.ratio[kModsBesselEntries - 1], 207.44, 0.01);

    // Against the series, across the grid up to next to J0's first zero.
    for (std::size_t i : {1u, 100u, 426u, 511u, 853u, 1000u, 1023u}) {
        const long double x = table.indexGrid[i];
        const long double expected = besselSeries(1, x) / besselSeries(0, x);
        EXPECT_NEAR(table.ratio[i] / static_cast<double>(expected), 1.0, 1e-13) << i;
    }
    // J0 and J1 are the C runtime's integer-order functions: another library's ratios differ
    // in the last bits for about a third of the grid, and the recovered index with them.
    for (std::size_t i = 0; i < kModsBesselEntries; ++i) {
        const double x = table.indexGrid[i];
        ASSERT_EQ(table.ratio[i], ::jn(1, x) / ::jn(0, x)) << i;
    }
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
                same = same && seen[t] == &modsBesselTable() && last[t] == ::jn(1, 2.4) / ::jn(0, 2.4);
            }
            std::exit(same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace trlab
