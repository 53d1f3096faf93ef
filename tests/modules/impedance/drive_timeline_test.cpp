#include "modules/impedance/drive_timeline.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <vector>

namespace trlab {
namespace {

using Complex = std::complex<double>;

constexpr double kFrequency = 1000.0;  // of the results but where 0 Hz is said

ImpedanceDrive driveOf(double amplitude, double range = 1.0) {
    return ImpedanceDrive{amplitude, 0.0, range, true, true};
}

// A device under test of 1 kOhm: the current a drive of `volts` gives (A).
Complex currentOf(double volts) {
    return Complex(volts / 1000.0, 0.0);
}

// Results at `times`, each with the current of `volts(t)`: which of them may be of a drive
// still changing, and the drive each was reckoned with.
struct Seen {
    std::vector<bool> changing;
    std::vector<double> amplitude;
};
template <class Volts>
Seen results(DriveTimeline& timeline, const std::vector<std::uint64_t>& times, Volts volts) {
    Seen seen;
    for (std::uint64_t t : times) {
        DriveTimeline::Change& c = timeline.at(t);
        seen.changing.push_back(timeline.changing(c, t, currentOf(volts(t)), kFrequency));
        seen.amplitude.push_back(c.drive.amplitude);
    }
    return seen;
}

// 0.3 V, with a clean result at time 90 as the current before the change; the change to
// 0.03 V is given after time 100 and lands (the instrument takes it) at `landing`; its
// filter settles in 20 ticks, the clock says it arrived by 150, and it is given up at 1000.
struct DriveChangeLanding : ::testing::Test {
    DriveTimeline timeline{driveOf(0.3)};
    void SetUp() override {
        results(timeline, {90}, [](std::uint64_t) { return 0.3; });
    }
    void changeDown() { timeline.change(driveOf(0.03), 100, 150, 20, 1000); }
};

TEST_F(DriveChangeLanding,
       TheOldDriveHoldsUntilTheChangeAndTheNewOneIsFlaggedUntilTheCurrentShowsIt) {
    changeDown();
    const std::uint64_t landing = 400;  // later than the clock says: a busy computer
    // From `landing` on, the current is past half way and within 0.4 % of the new level, not
    // yet within 0.1 %: the filter's time tells when it has settled.
    const Seen s = results(timeline, {100, 101, 300, 399, 400, 419, 420, 500},
                           [&](std::uint64_t t) { return t < landing ? 0.3 : 0.0301; });
    EXPECT_EQ(s.amplitude, (std::vector<double>{0.3, 0.03, 0.03, 0.03, 0.03, 0.03, 0.03, 0.03}));
    // Flagged from after the change until the current shows it (400) and 20 ticks more.
    EXPECT_EQ(s.changing, (std::vector<bool>{false, true, true, true, true, true, false, false}));
}

// What tells the end of the window: the current when it can show the change (the filter's
// time after it moved half way, or at once when it reads the new level within 0.1 %),
// otherwise the clock (a change too small to matter) or the give-up time. The current moves at
// 200, to `reached` times the new level.
TEST(DriveTimelineTest, WhatEndsTheWindow) {
    struct Case {
        const char* name;
        ImpedanceDrive before, after;
        double reached;           // share of the new level the current shows from 200
        bool cleanBefore;         // a result of the settled drive came before the change
        std::uint64_t settledAt;  // first time not flagged
    };
    const ImpedanceDrive off{0.3, 0.0, 1.0, true, false};
    for (const Case& c : {
             Case{"watched, settling", driveOf(0.3), driveOf(0.03), 1.003, true, 220},
             Case{"watched, settled at once", driveOf(0.3), driveOf(0.03), 1.0005, true, 200},
             Case{"too small to show: the clock", driveOf(0.3), driveOf(0.3001), 1.0, true, 170},
             Case{"the range counts as the amplitude", driveOf(0.3, 1.0), driveOf(0.3, 0.1), 1.003,
                  true, 220},
             Case{"no current before it: given up", driveOf(0.3), driveOf(0.03), 1.0, false, 1000},
             Case{"from no drive: given up", off, driveOf(0.3), 1.0, true, 1000},
         }) {
        SCOPED_TRACE(c.name);
        DriveTimeline timeline(c.before);
        if (c.cleanBefore) {
            results(timeline, {90},
                    [&](std::uint64_t) { return c.before.outputVolts(kFrequency); });
        }
        timeline.change(c.after, 100, 150, 20, 1000);
        std::uint64_t firstClean = 0;
        for (std::uint64_t t = 101; t <= 1100 && firstClean == 0; ++t) {
            const double volts = t < 200 ? c.before.outputVolts(kFrequency)
                                         : c.reached * c.after.outputVolts(kFrequency);
            DriveTimeline::Change& change = timeline.at(t);
            if (!timeline.changing(change, t, currentOf(volts), kFrequency)) {
                firstClean = t;
            }
        }
        EXPECT_EQ(firstClean, c.settledAt);
    }
}

// A change that comes while the last one is still under way is not watched for: the current
// may show the last one landing, which can look like this one. It waits for the later give-up
// time of the two. Here the first change lands at 200 and the second at 400.
TEST_F(DriveChangeLanding, AChangeWhileTheLastIsUnderWayWaitsForItsGiveUp) {
    changeDown();
    timeline.change(driveOf(0.003), 130, 180, 20, 900);
    const Seen s = results(timeline, {131, 200, 300, 999, 1000}, [](std::uint64_t t) {
        return t < 200 ? 0.3 : (t < 400 ? 0.03 : 0.003);
    });
    EXPECT_EQ(s.changing, (std::vector<bool>{true, true, true, true, false}));
    EXPECT_EQ(s.amplitude.back(), 0.003);
}

// Changes given before the instrument showed more of its time go together, the last drive
// holding; the later of their windows counts.
TEST_F(DriveChangeLanding, ChangesAfterTheSameTimeGoTogether) {
    changeDown();
    timeline.change(driveOf(0.3, 0.1), 100, 160, 30, 1100);
    EXPECT_EQ(timeline.size(), 2u);
    const Seen s = results(timeline, {101, 200, 229, 230},
                           [](std::uint64_t t) { return t < 200 ? 0.3 : 0.0301; });
    EXPECT_EQ(s.amplitude.front(), 0.3);
    EXPECT_EQ(timeline.at(230).drive.range, 0.1);
    EXPECT_EQ(s.changing, (std::vector<bool>{true, true, true, false}));
}

// The changes a result has passed are dropped; beyond the limit the two oldest become one,
// whose results are flagged until its give-up time. An instrument that starts its time anew
// keeps only the newest drive.
TEST(DriveTimelineTest, BoundedAndRestarted) {
    DriveTimeline timeline(driveOf(0.3));
    results(timeline, {1}, [](std::uint64_t) { return 0.3; });
    for (std::uint64_t k = 1; k <= 2 * DriveTimeline::kLimit; ++k) {
        timeline.change(driveOf(k % 2 == 0 ? 0.3 : 0.03), 10 * k, 10 * k + 5, 2, 5000);
        EXPECT_LE(timeline.size(), DriveTimeline::kLimit);
    }
    DriveTimeline::Change& first = timeline.at(11);
    EXPECT_TRUE(timeline.changing(first, 11, currentOf(0.03), kFrequency));
    EXPECT_EQ(timeline.at(1000).drive.amplitude, 0.3);
    EXPECT_EQ(timeline.size(), 1u);
    timeline.change(driveOf(0.1), 2000, 2100, 2, 3000);
    timeline.restart();
    EXPECT_EQ(timeline.size(), 1u);
    DriveTimeline::Change& now = timeline.at(5);
    EXPECT_EQ(now.drive.amplitude, 0.1);
    EXPECT_FALSE(timeline.changing(now, 5, currentOf(0.1), kFrequency));
}

// The offset drives at 0 Hz: a change of the offset alone is watched for in the current of a
// 0 Hz result.
TEST(DriveTimelineTest, TheOffsetDrivesAtZeroHertz) {
    DriveTimeline timeline(ImpedanceDrive{0.3, 0.25, 1.0, true, true});
    DriveTimeline::Change& before = timeline.at(90);
    EXPECT_FALSE(timeline.changing(before, 90, currentOf(0.25), 0.0));
    timeline.change(ImpedanceDrive{0.3, -0.25, 1.0, true, true}, 100, 150, 20, 1000);
    std::vector<bool> changing;
    for (std::uint64_t t : {101, 200, 219, 220}) {
        DriveTimeline::Change& c = timeline.at(t);
        changing.push_back(timeline.changing(c, t, currentOf(t < 200 ? 0.25 : -0.2505), 0.0));
    }
    EXPECT_EQ(changing, (std::vector<bool>{true, true, true, false}));
}

}  // namespace
}  // namespace trlab
