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

// One result a tick from `from` to `to` (exclusive), the instrument's demodulator reading a
// drive of `volts(t)`: the spans of results flagged changing and settling [first, last + 1),
// and the drive each result was reckoned with.
using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
struct Seen {
    Spans changing;
    Spans settling;
    std::vector<std::uint64_t> times;
    std::vector<ImpedanceDrive> drive;
    std::vector<bool> flagged;  // changing
};
void add(Spans& spans, std::uint64_t t) {
    if (!spans.empty() && spans.back().second == t) {
        spans.back().second = t + 1;
    } else {
        spans.emplace_back(t, t + 1);
    }
}
void run(DriveTimeline& timeline, std::uint64_t from, std::uint64_t to,
         const std::function<double(std::uint64_t)>& volts, Seen& seen) {
    for (std::uint64_t t = from; t < to; ++t) {
        const DriveTimeline::Verdict v = timeline.at(t, currentOf(volts(t)), kFrequency);
        seen.times.push_back(t);
        seen.drive.push_back(*v.drive);
        seen.flagged.push_back(v.changing);
        if (v.changing) {
            add(seen.changing, t);
        }
        if (v.settling) {
            EXPECT_TRUE(v.changing) << t;
            add(seen.settling, t);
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

// What happens before the result at `at`: a drive change with its earliest and latest moments
// and its settling, the instrument confirming that it holds a setting's value, or a status
// block that ends at `end`.
struct Event {
    enum Kind { kChange, kConfirm, kBlock } kind;
    std::uint64_t at;
    ImpedanceDrive drive{};
    std::uint64_t earliest = 0, latest = 0, settle = 0;
    DriveSetting setting = DriveSetting::kAmplitude;
    double value = 0.0;
    std::uint64_t end = 0;
};
Event changeTo(std::uint64_t at, ImpedanceDrive drive, std::uint64_t earliest, std::uint64_t latest,
               std::uint64_t settle) {
    return Event{.kind = Event::kChange,
                 .at = at,
                 .drive = drive,
                 .earliest = earliest,
                 .latest = latest,
                 .settle = settle};
}
Event confirmed(std::uint64_t at, DriveSetting setting, double value) {
    return Event{.kind = Event::kConfirm, .at = at, .setting = setting, .value = value};
}
Event block(std::uint64_t at, std::uint64_t end) {
    return Event{.kind = Event::kBlock, .at = at, .end = end};
}

// Which results are flagged, from a drive of 0.3 through `events`, the instrument's demodulator
// reading `volts(t)` and the instrument having the drive `truth(t)`. With `learned`, results of
// 0.3 came before the changes (from time 50 on), so the current per volt is known; without,
// the results start after the first change. Whatever the case, a result that is not flagged is
// reckoned with the drive the instrument had at its time.
TEST(DriveTimelineTest, FlaggedOnlyWhileTheCurrentIsBetweenLevelsOrAChangeCannotBeTold) {
    struct Case {
        const char* name;
        bool learned;
        std::vector<Event> events;
        std::function<double(std::uint64_t)> volts;
        std::function<ImpedanceDrive(std::uint64_t)> truth;
        Spans changing;
        Spans settling;
        ImpedanceDrive last;  // the drive the last result is reckoned with
    };
    const ImpedanceDrive high = driveOf(0.3);
    const ImpedanceDrive low = driveOf(0.03);
    auto takenAt = [](std::uint64_t at, ImpedanceDrive a, ImpedanceDrive b) {
        return [=](std::uint64_t t) { return t <= at ? a : b; };
    };
    const std::vector<Case> cases = {
        {"flagged from its earliest moment until the current stands at the new level",
         true,
         {changeTo(101, low, 100, 1000, 20)},
         [](std::uint64_t t) { return ramp(t, 150, 160, 0.3, 0.03); },
         takenAt(150, high, low),
         {{101, 161}},
         {{151, 161}},
         low},
        {"a change and its revert pending together: the old level settles neither",
         true,
         {changeTo(101, low, 100, 1000, 20), changeTo(121, high, 120, 1000, 20)},
         [](std::uint64_t t) {
             return t <= 400 ? ramp(t, 300, 310, 0.3, 0.03) : ramp(t, 500, 510, 0.03, 0.3);
         },
         [](std::uint64_t t) { return t <= 300 || t > 500 ? driveOf(0.3) : driveOf(0.03); },
         {{101, 1001}},
         {{301, 311}, {501, 511}},
         high},
        {"the device changed with the drive: taken at its latest moment, settled after",
         true,
         {changeTo(101, low, 100, 400, 20)},
         [](std::uint64_t) { return 0.3; },
         takenAt(150, high, low),
         {{101, 421}},
         {{401, 421}},
         low},
        {"confirmed: taken by the end of the status block after the confirmation",
         true,
         {changeTo(101, low, 100, 5000, 20), confirmed(171, DriveSetting::kAmplitude, 0.03),
          block(201, 200)},
         [](std::uint64_t) { return 0.3; },
         takenAt(150, high, low),
         {{101, 221}},
         {{201, 221}},
         low},
        {"a value a later change replaced confirms nothing",
         true,
         {changeTo(101, low, 100, 600, 20), changeTo(121, high, 120, 600, 20),
          confirmed(131, DriveSetting::kAmplitude, 0.03), block(151, 150)},
         [](std::uint64_t t) {
             return t <= 136 ? ramp(t, 130, 132, 0.3, 0.03) : ramp(t, 140, 142, 0.03, 0.3);
         },
         [](std::uint64_t t) { return t <= 130 || t > 140 ? driveOf(0.3) : driveOf(0.03); },
         {{101, 601}},
         {{131, 133}, {141, 143}},
         high},
        {"a setting confirmed confirms no later change of another",
         true,
         {changeTo(101, driveOf(0.3, 0.1), 100, 600, 20),
          changeTo(121, driveOf(0.25, 0.1), 120, 600, 20),
          confirmed(131, DriveSetting::kRange, 0.1), block(151, 150)},
         [](std::uint64_t t) {
             return t <= 300 ? ramp(t, 130, 135, 0.3, 0.03) : ramp(t, 500, 505, 0.03, 0.025);
         },
         [](std::uint64_t t) {
             return t <= 130 ? driveOf(0.3) : (t <= 500 ? driveOf(0.3, 0.1) : driveOf(0.25, 0.1));
         },
         {{101, 506}},
         {{131, 136}, {501, 506}},
         driveOf(0.25, 0.1)},
        {"a slow filter: flagged for as long as it settles",
         true,
         {changeTo(101, low, 100, 150, 800)},
         [](std::uint64_t t) { return t <= 150 ? 0.3 : (t < 900 ? 0.0306 : 0.03); },
         takenAt(150, high, low),
         {{101, 901}},
         {{151, 901}},
         low},
        {"levels unknown: nothing ends the flag early",
         false,
         {changeTo(101, low, 100, 400, 20)},
         [](std::uint64_t t) { return ramp(t, 150, 160, 0.3, 0.03); },
         takenAt(150, high, low),
         {{101, 421}},
         {{101, 421}},
         low},
        {"a current that keeps moving ends nothing early",
         true,
         {changeTo(101, low, 100, 400, 20)},
         [](std::uint64_t t) { return t <= 150 ? 0.3 : (t % 2 == 0 ? 0.0303 : 0.0297); },
         takenAt(150, high, low),
         {{101, 421}},
         {{151, 421}},
         low},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveTimeline timeline(high);
        std::uint64_t t = c.learned ? 50 : c.events.front().at;
        Seen seen;
        for (const Event& e : c.events) {
            run(timeline, t, std::max(t, e.at), c.volts, seen);
            t = std::max(t, e.at);
            switch (e.kind) {
                case Event::kChange:
                    timeline.change(e.drive, e.earliest, e.latest, e.settle);
                    break;
                case Event::kConfirm:
                    timeline.confirm(e.setting, e.value);
                    break;
                case Event::kBlock:
                    timeline.blockIn(e.end);
                    break;
            }
        }
        run(timeline, t, 1200, c.volts, seen);
        EXPECT_EQ(seen.changing, c.changing);
        EXPECT_EQ(seen.settling, c.settling);
        EXPECT_EQ(seen.drive.back(), c.last);
        for (std::size_t k = 0; k < seen.times.size(); ++k) {
            if (!seen.flagged[k]) {
                ASSERT_EQ(seen.drive[k], c.truth(seen.times[k])) << seen.times[k];
            }
        }
    }
}

// The current ends a change's flag early toward the new drive only: a result at the newest
// drive's level is of it, one that stays at the old level is flagged, and once the change's
// latest moment has passed the old drive is no longer one the results may have.
TEST(DriveTimelineTest, AResultTakesTheDriveItsCurrentShows) {
    DriveTimeline timeline(driveOf(0.3));
    run(timeline, 1, 50, [](std::uint64_t) { return 0.3; });
    timeline.change(driveOf(0.03), 60, 1000, 20);
    const Seen s = run(timeline, 50, 300, [](std::uint64_t t) { return t < 200 ? 0.3 : 0.03; });
    EXPECT_EQ(s.drive[55 - 50].amplitude, 0.3);  // before its earliest moment
    EXPECT_FALSE(s.flagged[55 - 50]);
    EXPECT_EQ(s.drive[150 - 50].amplitude, 0.03);  // the old level, flagged
    EXPECT_TRUE(s.flagged[150 - 50]);
    EXPECT_EQ(s.drive[250 - 50].amplitude, 0.03);  // the new level
    EXPECT_FALSE(s.flagged[250 - 50]);
    EXPECT_TRUE(timeline.pending().empty());

    // A change whose current stays at the old level.
    timeline.change(driveOf(0.3), 300, 600, 20);
    const Seen stays = run(timeline, 300, 700, [](std::uint64_t) { return 0.03; });
    EXPECT_EQ(stays.changing, (Spans{{301, 621}}));
    EXPECT_EQ(stays.drive.back().amplitude, 0.3);
}

// The instrument's time starts anew with a change not yet taken: it stays pending, from time
// 0 on, with what remained of its latest moment.
TEST(DriveTimelineTest, ARestartKeepsTheChangesNotYetTaken) {
    DriveTimeline timeline(driveOf(0.3));
    run(timeline, 1, 1000, [](std::uint64_t) { return 0.3; });
    timeline.change(driveOf(0.03), 999, 1500, 20);
    timeline.restart(1000, 10);
    ASSERT_EQ(timeline.pending().size(), 1u);
    EXPECT_EQ(timeline.pending().front().earliest, 0u);
    EXPECT_EQ(timeline.pending().front().latest, 510u);
    const Seen s = run(timeline, 11, 200, [](std::uint64_t t) { return t < 100 ? 0.3 : 0.03; });
    EXPECT_EQ(s.changing, (Spans{{11, 101}}));
    EXPECT_EQ(s.drive[150 - 11].amplitude, 0.03);
}

// At most kLimit changes wait; beyond, the oldest is taken as in force.
TEST(DriveTimelineTest, PendingChangesAreBounded) {
    DriveTimeline timeline(driveOf(0.3));
    for (std::uint64_t k = 1; k <= 2 * DriveTimeline::kLimit; ++k) {
        timeline.change(driveOf(0.01 * static_cast<double>(k)), 10 * k, 5000, 2);
        EXPECT_LE(timeline.pending().size(), DriveTimeline::kLimit);
    }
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
    timeline.change(ImpedanceDrive{0.3, -0.25, 1.0, true, true}, 100, 1000, 20);
    std::vector<bool> changing;
    for (std::uint64_t t : {101, 200, 201, 202}) {
        changing.push_back(timeline.at(t, currentOf(t < 200 ? 0.25 : -0.25), 0.0).changing);
    }
    EXPECT_EQ(changing, (std::vector<bool>{true, true, false, false}));
}

}  // namespace
}  // namespace trlab
