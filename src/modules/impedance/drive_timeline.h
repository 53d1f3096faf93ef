// The drive of an impedance channel as the instrument has it over its time: each drive the
// device nodes were given, with the instrument's time after which the instrument may take it.
// A result looks up the drive of its own time stamp: before a change, the drive before it;
// after it, the new one, "changing" while the instrument may not have taken it yet or its
// demodulator is still settling on it.
//
// When the instrument took a drive shows in the current it drives: after a change, the results
// watch their current for a move half way from where it stood (a result of the settled drive
// before) to where the new drive takes it; the instrument had the drive by that result's time,
// and the change has settled once the demodulator's filter has had its time from there, or
// once the current has come within kSettledShare of the new level (the filter's step answer
// never overshoots). Only a change too small to tell (below kShownStep) counts by the host's
// clock and the status blocks (`reached`); one the current cannot show (from or to no drive, no
// settled result before it, or one that comes while another is still under way) counts as
// settled only at `giveUp`.
//
// The results come in time order, so the changes they have passed are dropped and the work
// per result is fixed.
//
// Ownership: a value type; owns at most kLimit changes.
// Thread-safety: none; used on the device's loop thread only.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>

#include "modules/impedance/impedance_drive.h"

namespace trlab {

class DriveTimeline {
  public:
    // Changes kept at most; beyond, the oldest two are taken as one (with the wider window).
    static constexpr std::size_t kLimit = 16;
    // Not known yet: the current has still to show the change.
    static constexpr std::uint64_t kUnknown = std::numeric_limits<std::uint64_t>::max();
    // The least change of the drive, a share of it, that the current is watched for.
    static constexpr double kShownStep = 0.005;
    // A change has settled once the current has come this close to the new drive's level (a
    // share of it).
    static constexpr double kSettledShare = 1e-3;

    // A drive from instrument time `after` on (exclusive), `before` being the one it follows.
    struct Change {
        ImpedanceDrive drive;
        ImpedanceDrive before;
        std::uint64_t after = 0;
        // By the host's clock and the status blocks, the instrument has the drive by then.
        std::uint64_t reached = 0;
        // Results before it may be of either drive, or of the filter on its way between.
        std::uint64_t settled = 0;
        // How long the demodulator takes to settle on the new drive (ticks).
        std::uint64_t settleTicks = 0;
        // A change still watched for counts as settled here.
        std::uint64_t giveUp = 0;
        // The current (A) of the last result before the change, and where the new drive takes
        // it; NaN while the change is not watched for.
        std::complex<double> level{std::numeric_limits<double>::quiet_NaN(), 0.0};
        std::complex<double> target{std::numeric_limits<double>::quiet_NaN(), 0.0};
        bool watched = false;  // the current is watched for the change
        bool started = false;  // a result after the change came
        bool blind = false;    // came while another was under way: not watched for
    };

    explicit DriveTimeline(const ImpedanceDrive& initial = {});

    // The drive of the last change.
    const ImpedanceDrive& newest() const { return changes_.back().drive; }

    // The device nodes hold `drive` now, and the instrument has shown nothing of its time
    // beyond `after`: it takes the drive after that, has it by `reached` by the host's clock,
    // and its demodulator settles on it in `settleTicks`; a change the current does not show
    // counts as settled at `giveUp` at the latest. A change after the same time as the last
    // one joins it (the instrument takes both at once). Nothing happens when `drive` is the
    // newest drive.
    void change(const ImpedanceDrive& drive, std::uint64_t after, std::uint64_t reached,
                std::uint64_t settleTicks, std::uint64_t giveUp);
    // The change in force at `timeStamp`: the last whose `after` lies before it (the first
    // kept when none does). Results look up in time order; the changes before the one found
    // are dropped.
    Change& at(std::uint64_t timeStamp);
    // Whether a result at `timeStamp` (looked up as `change`) of a sample at `frequency` with
    // `current` (A) may be of a drive that is still changing: taken before the
    // instrument surely had the new drive, or while its demodulator was settling on it.
    // Watches the current for the change, and keeps `current` as the last one.
    bool changing(Change& change, std::uint64_t timeStamp, std::complex<double> current,
                  double frequency);
    // The channel starts measuring anew: no current is known.
    void forgetCurrent();
    // The instrument's time started anew: only the newest drive is kept, from time 0 on.
    void restart();

    std::size_t size() const { return changes_.size(); }

  private:
    // The first result after `change`: watch the current, or count by the clock.
    void start(Change& change, double frequency) const;

    std::deque<Change> changes_;
    std::complex<double> lastCurrent_{std::numeric_limits<double>::quiet_NaN(), 0.0};
    bool lastSettled_ = false;  // the last result was of a settled drive
};

}  // namespace trlab
