/*
 * Feeds made-up clock readings to a loop timer that returns a printed line only when a period of
 * just over twenty seconds ends. Each test makes one silent tick first to set the starting point,
 * and most then let a shared helper advance the clock pass by pass and collect the lines.
 */
#include "foundations/loop_statistics.h"

#include <gtest/gtest.h>

namespace trlab {
namespace {

constexpr std::uint64_t kStart = 3'600'000'000ULL;  // 01:00 UTC

// Feeds ticks at the given pass durations (µs) and returns every printed line.
std::vector<std::string> feed(LoopStatistics& stats, std::uint64_t& now,
                              const std::vector<std::pair<std::uint32_t, int>>& passes) {
    std::vector<std::string> lines;
    for (const auto& [duration, count] : passes) {
        for (int i = 0; i < count; ++i) {
            // The caller's clock keeps growing and is never wrapped; only the value passed to tick
            // is reduced to a time of day.
            now += duration;
            if (auto line = stats.tick(now % LoopStatistics::kDayUs)) {
                lines.push_back(*line);
            }
        }
    }
    return lines;
}

TEST(LoopStatisticsTest, FirstTickOfAFreshRecordEndsAPeriodSilently) {
    LoopStatistics stats("Dispatcher");
    EXPECT_FALSE(stats.tick(kStart).has_value());
}

TEST(LoopStatisticsTest, OneMillisecondPassesPrintAboutEveryTwentySeconds) {
    LoopStatistics stats("Dispatcher");
    std::uint64_t now = kStart;
    stats.tick(now);
    // Pass 20000 lands on exactly 20 s and prints nothing; pass 20001 does, so 40002 passes give
    // two lines.
    const auto lines = feed(stats, now, {{1000, 40002}});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "Loop statistics of   Dispatcher (): loops =  20001/   20002, min =    1.00ms, avg = "
              "   1.00ms, max =    1.00ms (3600000000).");
}

TEST(LoopStatisticsTest, MarkersFlagUnevenPeriods) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, int>> passes;
        const char* marker;
    };
    // In the first case the period closes after 19852 passes averaging about 1.01 ms, making the
    // 150 ms pass some 149 times the average; the 15 ms pass is only about 15 times.
    const Case cases[] = {
        {"one long pass among short ones", {{1000, 1000}, {150000, 1}, {1000, 20000}}, " !!!!"},
        {"a pass ten to a hundred times the average",
         {{1000, 1000}, {15000, 1}, {1000, 20000}},
         " !!"},
        {"a single pass longer than the period", {{25'000'000, 1}}, " ***"},
        {"even passes", {{1000, 20001}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopStatistics stats("Device");
        std::uint64_t now = kStart;
        stats.tick(now);
        const auto lines = feed(stats, now, c.passes);
        ASSERT_FALSE(lines.empty());
        const std::string& line = lines[0];
        EXPECT_EQ(line.substr(line.rfind(").") + 2), c.marker) << line;
    }
}

TEST(LoopStatisticsTest, SinglePassLongerThanThePeriodPrintsOneLoop) {
    LoopStatistics stats("Device");
    std::uint64_t now = kStart;
    stats.tick(now);
    const auto lines = feed(stats, now, {{25'000'000, 1}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("loops =      1/       2"), std::string::npos) << lines[0];
}

TEST(LoopStatisticsTest, PassAcrossMidnightCountsItsRealDuration) {
    LoopStatistics stats("Session");
    // The first pass ends 500 µs after midnight, so tick sees its input fall to 500 yet must count
    // 1000 µs.
    const std::uint64_t beforeMidnight = LoopStatistics::kDayUs - 500;
    stats.tick(beforeMidnight);
    std::uint64_t now = beforeMidnight;
    const auto lines = feed(stats, now, {{1000, 20001}});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("max =    1.00ms"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace trlab
