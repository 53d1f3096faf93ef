// What a session's client has taken, and when: the wait of its oldest untaken byte (given-up
// bytes count as untaken until it takes one after them; a thinned record keeps the oldest
// time), and whether it was sent its share of what was offered over the pace window.
#include "server/session_client_progress.h"

#include <gtest/gtest.h>

namespace trlab {
namespace {

using std::chrono::milliseconds;
using Clock = SessionClientProgress::Clock;

TEST(SessionClientProgress, TheOldestUntakenByteWaitsFromWhenItWasQueued) {
    Clock::time_point t{};
    SessionClientProgress progress(t);
    EXPECT_EQ(progress.waited(t + milliseconds(900)), Clock::duration::zero()) << "nothing queued";
    progress.wrote(0, 100, t);
    progress.wrote(100, 100, t + milliseconds(300));
    EXPECT_EQ(progress.waited(t + milliseconds(500)), milliseconds(500));
    progress.took(150, 150);
    EXPECT_EQ(progress.waited(t + milliseconds(500)), milliseconds(200)) << "byte 150, at 300 ms";
    progress.took(200, 50);
    EXPECT_FALSE(progress.oldestWaitingSince()) << "it took everything";
    progress.wrote(200, 10, t + milliseconds(1000));
    EXPECT_EQ(progress.waited(t + milliseconds(1000)), Clock::duration::zero())
        << "the wait starts with what is queued after it took everything";

    // Bytes passed over without being sent (given up for others) are not taken: the client
    // that stopped reading stays as old as it was.
    progress.wrote(210, 100, t + milliseconds(1100));
    progress.took(200, 0);
    EXPECT_EQ(progress.waited(t + milliseconds(3000)), milliseconds(2000));
    progress.forgetAll();
    EXPECT_FALSE(progress.oldestWaitingSince());
}

TEST(SessionClientProgress, AFullRecordKeepsTheOldestTime) {
    Clock::time_point t{};
    SessionClientProgress progress(t);
    for (std::uint64_t i = 0; i < 10 * SessionClientProgress::kMostMarks; ++i) {
        progress.wrote(i * 10, 10, t + i * SessionClientProgress::kMarkStep);
    }
    const auto end = t + 10 * SessionClientProgress::kMostMarks * SessionClientProgress::kMarkStep;
    EXPECT_EQ(progress.waited(end), end - t);
    // Half-way through, the time found is at most that of the byte, never later.
    const std::uint64_t half = 5 * SessionClientProgress::kMostMarks;
    progress.took(half * 10, half * 10);
    EXPECT_GE(progress.waited(end), end - (t + half * SessionClientProgress::kMarkStep));
    EXPECT_LT(progress.waited(end), end - t);
}

// Sent against offered over the pace window: a client that takes 60 % of its stream never
// keeps pace, one that lost a moment's data keeps pace again once that moment has left the
// window.
TEST(SessionClientProgress, PaceIsWhatWasSentOfWhatWasOfferedOverTheWindow) {
    struct Case {
        const char* what;
        int percent;     // of each step's offer sent
        int lostSteps;   // steps at the start with nothing sent
        bool keepsPace;  // after 10 s
    };
    for (const Case& c :
         {Case{"takes it all", 100, 0, true}, Case{"takes 60 %", 60, 0, false},
          Case{"takes 75 %", 75, 0, true}, Case{"lost its first second", 100, 10, true}}) {
        SCOPED_TRACE(c.what);
        Clock::time_point t{};
        SessionClientProgress progress(t);
        std::uint64_t offered = 0;
        bool pace = false;
        for (int step = 0; step < 100; ++step) {
            offered += 1000;
            progress.wrote(offered - 1000, 1000, t);
            const std::uint64_t sent = step < c.lostSteps ? 0 : 10u * c.percent;
            progress.took(offered, sent);
            pace = progress.keepsPace(t, offered);
            t += milliseconds(100);
        }
        EXPECT_EQ(pace, c.keepsPace);
    }
}

}  // namespace
}  // namespace trlab
