// The drive of an impedance channel as the instrument has it over its time: the drive surely in
// force, and the changes the device nodes were given since, each with the earliest and the
// latest instrument time at which the instrument may have taken it. What a result was measured
// with is decided by its time stamp:
//   - a change whose latest moment lies before the result's time is taken: its drive is in
//     force, and the demodulators settle on it for the change's settling time after that
//     moment (from the filter's time constant and order, however long that is);
//   - changes whose earliest moment lies before it and whose latest does not are candidates:
//     the result may be of the drive in force or of any of them, and is reckoned with the
//     newest ("changing").
// The current the drive gives may end a flag early, toward the new drive only: a result whose
// current stands (has not moved since the last result of its frequency) at the newest
// candidate's level, and that level is told apart from every other candidate's, is of the
// newest: the changes up to it are taken and settled. Likewise a result within the settling
// whose current stands at the level of the drive in force ends the settling. A current that
// stays at an earlier drive's level never keeps that drive: once a change's latest moment has
// passed, its drive is in force, and a current that stays where it was is read as the device
// under test having changed (flagged while settling, then learned anew).
//
// The timeline learns the current per volt of drive (complex, at each of the last kFrequencies
// frequencies) from the results it does not flag; where none is known at a result's frequency,
// nothing ends a flag early. A change's latest moment is its own window at first, and is
// brought forward once the instrument shows it holds the change's setting (confirm): the first
// status block after that ends after the instrument took it (blockIn).
//
// The results come in time order. The work per result is bounded by kLimit and kFrequencies.
//
// Ownership: a value type; owns at most kLimit changes.
// Thread-safety: none; used on the device's loop thread only.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>

#include "modules/impedance/impedance_drive.h"

namespace trlab {

class DriveTimeline {
  public:
    // Changes kept at most; beyond, the oldest is taken as in force.
    static constexpr std::size_t kLimit = 16;
    // The frequencies whose current per volt is kept.
    static constexpr std::size_t kFrequencies = 4;
    // The least tolerance of a level and of a move, a share of the level.
    static constexpr double kLevelShare = 1e-3;
    // The most: a result up to this far off a drive's level counts as of that drive.
    static constexpr double kMostLevelShare = 4e-3;

    // A drive the instrument takes at an instrument time after `earliest` and not after
    // `latest` (ticks); its demodulators settle on it in `settleTicks` from then.
    struct Change {
        ImpedanceDrive drive;
        std::uint64_t earliest = 0;
        std::uint64_t latest = 0;
        std::uint64_t settleTicks = 0;
    };

    // What a result is reckoned with; the drives stay valid until the timeline's next call.
    struct Verdict {
        const ImpedanceDrive* drive;   // of its time (the newest it may have, if changing)
        const ImpedanceDrive* before;  // the oldest drive it may have
        // Its drive is not certain, or the demodulators have not settled on it.
        bool changing = false;
        // Changing, and its current not standing at the level of a drive it may have: measured
        // while the demodulators moved between two drives (the ratio of two inputs may be off
        // too on a device whose current is not in phase with its voltage).
        bool settling = false;
    };

    explicit DriveTimeline(const ImpedanceDrive& initial = {});

    // The drive of the last change.
    const ImpedanceDrive& newest() const {
        return pending_.empty() ? inForce_ : pending_.back().drive;
    }

    // The device nodes hold `drive` now: the instrument takes it after `earliest` (not before
    // a change before it) and by `latest`. Nothing happens when `drive` is the newest drive.
    void change(const ImpedanceDrive& drive, std::uint64_t earliest, std::uint64_t latest,
                std::uint64_t settleTicks);
    // The newest change may have been taken after `earliest` already (the instrument made it
    // itself and reported it later): it is dated back, not before the change ahead of it.
    void dateNewestBack(std::uint64_t earliest);
    // The instrument holds `value` for `setting` and has taken every write of it: the newest
    // change that set it (if it set it to `value`) and the changes before it are taken by the
    // end of the next status block. Nothing happens when no change waiting set it.
    void confirm(DriveSetting setting, double value);
    // A status block that ends at instrument time `end` came in (after what was confirmed).
    void blockIn(std::uint64_t end);
    // The drive of a result at `timeStamp` whose current is `current` (A, in the form the
    // channel gives every result's: at 0 Hz the offset's current with its sign) at
    // `frequency`. Results look up in time order.
    Verdict at(std::uint64_t timeStamp, std::complex<double> current, double frequency);
    // The channel starts measuring anew: the last result's current tells nothing of the next.
    void forgetCurrent();
    // The instrument's time started anew at `now`, having shown up to `before`: the changes
    // not yet taken stay, as may-be-taken from time 0 on, with what remains of their latest
    // moments and of the settling.
    void restart(std::uint64_t before, std::uint64_t now);

    // Changes not yet known to be taken, oldest first.
    const std::deque<Change>& pending() const { return pending_; }
    // The level's tolerance now, a share of it.
    double tolerance() const;

  private:
    // The current of the last unflagged result at `frequency`, and its drive's volts there.
    struct Level {
        double frequency = std::numeric_limits<double>::quiet_NaN();
        std::complex<double> current{0.0, 0.0};
        double volts = 1.0;
    };

    // The current per volt learned at `frequency`; null when none is.
    const Level* levelAt(double frequency) const;
    // A result of `drive` with `current` at `frequency`: its current per volt.
    void learn(const ImpedanceDrive& drive, std::complex<double> current, double frequency);
    // The oldest change is taken at its latest moment: it settles from then.
    void takeOldest();
    // The first `count` changes are taken and settled.
    void settle(std::size_t count);

    ImpedanceDrive inForce_;
    std::deque<Change> pending_;
    // The results up to this time are within the settling of a taken change; 0: none.
    std::uint64_t settlingUntil_ = 0;
    // The first `confirmed_` changes wait for the next status block to bound their latest
    // moment.
    std::size_t confirmed_ = 0;
    std::array<Level, kFrequencies> levels_{};
    std::size_t nextLevel_ = 0;  // the slot the next new frequency takes
    std::size_t lastLevel_ = 0;  // the slot last learned
    // The last result's current and frequency.
    std::complex<double> lastCurrent_{std::numeric_limits<double>::quiet_NaN(), 0.0};
    double lastFrequency_ = std::numeric_limits<double>::quiet_NaN();
    // How far a result's current moves from the last one's while the drive stands (the square
    // of a share, averaged).
    double scatter2_ = 0.0;
    unsigned scatterCount_ = 0;
};

}  // namespace trlab
