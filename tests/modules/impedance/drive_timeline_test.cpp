#include "modules/impedance/drive_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <functional>
#include <utility>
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

// One result a tick from `from` to `to` (exclusive), the instrument giving out `volts(t)`:
// the spans of flagged results [first, last + 1), and the amplitude each result was reckoned
// with.
using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
struct Seen {
    Spans flagged;
    std::vector<double> amplitude;  // in time order
};
void run(DriveTimeline& timeline, std::uint64_t from, std::uint64_t to,
         const std::function<double(std::uint64_t)>& volts, Seen& seen) {
    for (std::uint64_t t = from; t < to; ++t) {
        const DriveTimeline::Verdict v = timeline.at(t, currentOf(volts(t)), kFrequency);
        seen.amplitude.push_back(v.drive->amplitude);
        if (v.changing) {
            if (!seen.flagged.empty() && seen.flagged.back().second == t) {
                seen.flagged.back().second = t + 1;
            } else {
                seen.flagged.emplace_back(t, t + 1);
            }
        }
    }
}
Seen run(DriveTimeline& timeline, std::uint64_t from, std::uint64_t to,
         const std::function<double(std::uint64_t)>& volts) {
    Seen seen;
    run(timeline, from, to, volts, seen);
    return seen;
}

// The instrument's output as its demodulator reads it: `a` up to t0, `b` from t1 on, the
// filter moving from one to the other between.
double ramp(std::uint64_t t, std::uint64_t t0, std::uint64_t t1, double a, double b) {
    if (t <= t0) {
        return a;
    }
    if (t >= t1) {
        return b;
    }
    return a + (b - a) * static_cast<double>(t - t0) / static_cast<double>(t1 - t0);
}

// A change: its drive, the time after which the instrument may take it, its filter's settling
// time and its own window's end.
struct Step {
    double amplitude;
    std::uint64_t after, settle, giveUp;
};

// Which results are flagged, from a drive of 0.3 through `steps`, the instrument giving out
// `volts(t)`. With `learned`, results of 0.3 came before the changes (from time 50 on), so
// the current per volt is known; without, the results start after the first change.
TEST(DriveTimelineTest, FlaggedOnlyWhileTheCurrentIsBetweenLevelsOrAChangeCannotBeTold) {
    struct Case {
        const char* name;
        bool learned;
        std::vector<Step> steps;
        std::function<double(std::uint64_t)> volts;
        Spans flagged;
        double last;  // the amplitude the last result is reckoned with
    };
    const std::vector<Case> cases = {
        {"watched: flagged while the current moves to the new level",
         true,
         {{0.03, 100, 20, 1000}},
         [](std::uint64_t t) { return ramp(t, 150, 160, 0.3, 0.03); },
         {{151, 161}},
         0.03},
        {"a write taken long after its window still lands flagged",
         true,
         {{0.03, 100, 20, 300}},
         [](std::uint64_t t) { return ramp(t, 700, 710, 0.3, 0.03); },
         {{701, 711}},
         0.03},
        {"a chain of changes the instrument took late, together, clears once it shows",
         true,
         {{0.03, 100, 20, 5000},
          {0.3, 120, 20, 5000},
          {0.03, 140, 20, 5000},
          {0.3, 400, 20, 5000},
          {0.03, 600, 20, 5000}},
         [](std::uint64_t t) {
             return t < 400 ? ramp(t, 300, 310, 0.3, 0.03)
                            : (t < 600 ? ramp(t, 450, 460, 0.03, 0.3) : ramp(t, 650, 660, 0.3, 0.03));
         },
         {{301, 311}, {451, 461}, {651, 661}},
         0.03},
        {"levels unknown: until the window's end when no step shows",
         false,
         {{0.03, 100, 20, 400}},
         [](std::uint64_t) { return 0.3; },
         {{101, 400}},
         0.03},
        {"levels unknown: a step seen ends it the filter's time after",
         false,
         {{0.03, 100, 20, 400}},
         [](std::uint64_t t) { return ramp(t, 150, 160, 0.3, 0.03); },
         {{101, 171}},
         0.03},
        {"levels unknown: the last change's own window ends the span, not an earlier longer one",
         false,
         {{0.03, 100, 20, 700}, {0.3, 300, 20, 500}},
         [](std::uint64_t) { return 0.3; },
         {{101, 500}},
         0.3},
        {"the device changed: no level holds, flagged until the window's end",
         true,
         {{0.03, 100, 20, 400}},
         [](std::uint64_t t) { return ramp(t, 150, 160, 0.3, 0.06); },
         {{151, 400}},
         0.03},
        {"a current that keeps moving holds the change as long again from leaving the level",
         true,
         {{0.03, 100, 20, 400}},
         [](std::uint64_t t) { return t <= 150 ? 0.3 : (t % 2 == 0 ? 0.0606 : 0.0594); },
         {{151, 451}},
         0.03},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveTimeline timeline(driveOf(0.3));
        std::uint64_t t = c.learned ? 50 : c.steps.front().after + 1;
        Seen seen;
        // A change comes once the results reached its time (the one at `after` is of the
        // drive before).
        for (const Step& s : c.steps) {
            run(timeline, t, std::max(t, s.after + 1), c.volts, seen);
            t = std::max(t, s.after + 1);
            timeline.change(driveOf(s.amplitude), s.after, s.settle, s.giveUp);
        }
        run(timeline, t, 1200, c.volts, seen);
        EXPECT_EQ(seen.flagged, c.flagged);
        EXPECT_EQ(seen.amplitude.back(), c.last);
    }
}

// Results reckon with the drive whose level their current shows: a change not yet taken
// leaves the drive before in force, and records between levels carry the newer drive.
TEST(DriveTimelineTest, AResultTakesTheDriveItsCurrentShows) {
    DriveTimeline timeline(driveOf(0.3));
    run(timeline, 1, 50, [](std::uint64_t) { return 0.3; });
    timeline.change(driveOf(0.03), 60, 20, 100);
    const Seen s = run(timeline, 50, 300, [](std::uint64_t t) { return t < 200 ? 0.3 : 0.03; });
    EXPECT_EQ(s.amplitude[150 - 50], 0.3);  // past its window, the current still at 0.3
    EXPECT_EQ(s.amplitude[250 - 50], 0.03);
    EXPECT_EQ(timeline.pending(), 0u);
}

// The instrument's time starts anew with a change not yet taken: it stays pending, so the
// results of the old drive after the restart are not reckoned with the new one.
TEST(DriveTimelineTest, ARestartKeepsTheChangesNotYetTaken) {
    DriveTimeline timeline(driveOf(0.3));
    run(timeline, 1, 1000, [](std::uint64_t) { return 0.3; });
    timeline.change(driveOf(0.03), 999, 20, 1500);
    timeline.restart(1000, 10);
    EXPECT_EQ(timeline.pending(), 1u);
    const Seen s = run(timeline, 11, 200, [](std::uint64_t t) { return t < 100 ? 0.3 : 0.03; });
    EXPECT_EQ(s.amplitude[50 - 11], 0.3);
    EXPECT_EQ(s.amplitude[150 - 11], 0.03);
    EXPECT_EQ(s.flagged, (Spans{{100, 101}}));
}

// At most kLimit changes wait; beyond, the oldest is taken as in force.
TEST(DriveTimelineTest, PendingChangesAreBounded) {
    DriveTimeline timeline(driveOf(0.3));
    for (std::uint64_t k = 1; k <= 2 * DriveTimeline::kLimit; ++k) {
        timeline.change(driveOf(0.01 * static_cast<double>(k)), 10 * k, 2, 5000);
        EXPECT_LE(timeline.pending(), DriveTimeline::kLimit);
    }
    // The instrument shows the newest drive: every change is in force.
    const DriveTimeline::Verdict v =
        timeline.at(1000, currentOf(0.01 * 2 * DriveTimeline::kLimit), kFrequency);
    EXPECT_EQ(v.before->amplitude, 0.01 * DriveTimeline::kLimit);
    EXPECT_TRUE(v.changing);
}

// The offset drives at 0 Hz, with its sign: a change of the offset alone shows in the
// current of a 0 Hz result.
TEST(DriveTimelineTest, TheOffsetDrivesAtZeroHertz) {
    DriveTimeline timeline(ImpedanceDrive{0.3, 0.25, 1.0, true, true});
    for (std::uint64_t t = 1; t < 50; ++t) {
        EXPECT_FALSE(timeline.at(t, currentOf(0.25), 0.0).changing);
    }
    timeline.change(ImpedanceDrive{0.3, -0.25, 1.0, true, true}, 100, 20, 1000);
    std::vector<bool> changing;
    for (std::uint64_t t : {101, 200, 201, 202}) {
        changing.push_back(timeline.at(t, currentOf(t < 200 ? 0.25 : -0.25), 0.0).changing);
    }
    EXPECT_EQ(changing, (std::vector<bool>{false, true, false, false}));
}

}  // namespace
}  // namespace trlab
