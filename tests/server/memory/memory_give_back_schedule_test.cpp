#include "server/memory/memory_give_back_schedule.h"

#include <gtest/gtest.h>

#include "foundations/constants.h"

namespace trlab {
namespace {

using std::chrono::milliseconds;

// Sessions come and go; memory goes back memoryGiveBackDelay (200 ms) after the count fell,
// once for falls that come meanwhile, and never sooner than memoryGiveBackInterval (1 s) after
// the last time.
TEST(MemoryGiveBackSchedule, GivesBackALittleAfterSessionsEndAndNotTooOften) {
    static_assert(memoryGiveBackDelay == milliseconds(200));
    static_assert(memoryGiveBackInterval == milliseconds(1000));
    struct Step {
        std::size_t sessions;
        int atMs;
        bool due;
    };
    const Step steps[] = {
        {3, 0, false},     // sessions come: nothing to give back
        {5, 100, false},   //
        {5, 5000, false},  // however long they stay
        {4, 5050, false},  // one ends: due at 5250
        {2, 5100, false},  // more end meanwhile: still once, at 5250
        {2, 5249, false},  //
        {2, 5250, true},   //
        {2, 5300, false},  // given back: nothing more until sessions end again
        {1, 5400, false},  // they do, 150 ms after the last time: due a second after it
        {1, 6249, false},  //
        {1, 6250, true},   //
        {3, 7000, false},  // a client comes
        {0, 9000, false},  // all leave, long after the last time: due 200 ms later
        {0, 9200, true},   //
    };
    MemoryGiveBackSchedule schedule;
    const auto start = MemoryGiveBackSchedule::Clock::time_point{} + std::chrono::hours(1);
    for (const Step& step : steps) {
        EXPECT_EQ(schedule.due(step.sessions, start + milliseconds(step.atMs)), step.due)
            << "at " << step.atMs << " ms with " << step.sessions << " sessions";
    }
}

}  // namespace
}  // namespace trlab
