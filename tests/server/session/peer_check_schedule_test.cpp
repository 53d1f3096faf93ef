// A session busy with requests asks its socket after 256 looks or 5 ms, whichever comes first.
#include "server/session/peer_check_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace trlab {
namespace {

using namespace std::chrono_literals;
using Clock = PeerCheckSchedule::Clock;

// Makes `count` looks at `at`; returns the 1-based numbers of those that were due.
std::vector<int> look(PeerCheckSchedule& schedule, int count, Clock::time_point at) {
    std::vector<int> due;
    for (int i = 1; i <= count; ++i) {
        if (schedule.due(at)) {
            due.push_back(i);
        }
    }
    return due;
}

TEST(PeerCheckScheduleTest, DueAfter256LooksOr5MsWhicheverFirst) {
    const Clock::time_point start{1h};
    PeerCheckSchedule schedule(start);
    // Looks in quick succession: every 256th.
    EXPECT_EQ(look(schedule, 600, start), (std::vector<int>{256, 512}));
    // 88 looks counted since; time alone makes the next one due, and restarts the count.
    EXPECT_EQ(look(schedule, 1, start + 4999us), std::vector<int>{});
    EXPECT_EQ(look(schedule, 1, start + 5ms), std::vector<int>{1});
    EXPECT_EQ(look(schedule, 256, start + 5ms), std::vector<int>{256});
    // Slow requests: one look every 2 ms is due every third look (5 ms after the last ask).
    PeerCheckSchedule slow(start);
    std::vector<int> due;
    for (int i = 1; i <= 9; ++i) {
        if (slow.due(start + i * 2ms)) {
            due.push_back(i);
        }
    }
    EXPECT_EQ(due, (std::vector<int>{3, 6, 9}));
}

}  // namespace
}  // namespace trlab
