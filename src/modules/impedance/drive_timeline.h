// The drive of an impedance channel as the instrument has it over its time: the drive it
// surely has, and the changes the device nodes were given since, each with the instrument's
// time after which the instrument may take it. A result looks up the drive of its own time
// stamp among the drives the instrument may have then (it takes the changes in order).
//
// Which of them it has shows in the current it drives. The timeline learns the current per
// volt of drive (complex, at each of the last kFrequencies frequencies) from the results of a
// drive in force; a result whose current stands at one candidate drive's level (within
// tolerance(): kLevelShare, or more when the results scatter more) and has not moved since
// the last result of its frequency is of that drive, which is then in force: the changes
// before it are dropped. A result at no candidate's level is on its way between two: the
// demodulator's filter is still settling, or the instrument is taking a change ("changing").
// Each change has a window of its own: once a result whose current stands still comes at or
// after its `giveUp` with no level to tell, the newest change it has passed is taken as in
// force and the current per volt learned anew (the device under test changed, or draws no
// current). A later change never lengthens an earlier one's window. A current still moving
// holds a change past its window, at most as long again from when it left the last level.
//
// While the current per volt is not known at the result's frequency (a new frequency, the
// first run), the current cannot tell the drives apart: a result after a change is changing
// until the change's own `giveUp`, or, once a step of the current was seen after it, until
// the demodulator had `settleTicks` from that step; the current must have stopped moving.
//
// The results come in time order. The work per result is bounded by kLimit.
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
    static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

    // A drive from instrument time `after` on (exclusive).
    struct Change {
        ImpedanceDrive drive;
        std::uint64_t after = 0;
        // How long the demodulator takes to settle on the new drive (ticks).
        std::uint64_t settleTicks = 0;
        // The change's own window ends here when the current cannot tell.
        std::uint64_t giveUp = 0;
        // The first result after the change whose current moved; kNever while none did.
        std::uint64_t stepAt = kNever;
    };

    // What a result is reckoned with; the drives stay valid until the timeline's next call.
    struct Verdict {
        const ImpedanceDrive* drive;   // of its time (the newest it may have, if changing)
        const ImpedanceDrive* before;  // the oldest drive it may have
        bool changing = false;         // its data may be of no single drive
        // Changing, and its current on its way between two levels (or moving): the
        // demodulators were settling on a drive.
        bool settling = false;
    };

    explicit DriveTimeline(const ImpedanceDrive& initial = {});

    // The drive of the last change.
    const ImpedanceDrive& newest() const {
        return pending_.empty() ? inForce_ : pending_.back().drive;
    }

    // The device nodes hold `drive` now, and the instrument has shown nothing of its time
    // beyond `after`: it takes the drive after that; its demodulator settles on it in
    // `settleTicks`, and where the current cannot tell, the change counts as taken at
    // `giveUp`. Nothing happens when `drive` is the newest drive.
    void change(const ImpedanceDrive& drive, std::uint64_t after, std::uint64_t settleTicks,
                std::uint64_t giveUp);
    // The newest change may have been taken after `after` already (the instrument made it
    // itself and reported it later): it is dated back.
    void dateNewestBack(std::uint64_t after);
    // The drive of a result at `timeStamp` whose current is `current` (A; at 0 Hz the offset's
    // current with its sign) at `frequency`. Results look up in time order.
    Verdict at(std::uint64_t timeStamp, std::complex<double> current, double frequency);
    // The channel starts measuring anew: the last result's current tells nothing of the next.
    void forgetCurrent();
    // The instrument's time started anew at `now`, having shown up to `before`: the changes
    // not yet in force stay, as may-be-taken from time 0 on, with their windows' remaining
    // lengths.
    void restart(std::uint64_t before, std::uint64_t now);

    // Changes not yet known to be in force.
    std::size_t pending() const { return pending_.size(); }
    // The level's tolerance now, a share of it.
    double tolerance() const;

  private:
    // The current of the last result of a drive in force at `frequency`, and that drive's
    // volts there.
    struct Level {
        double frequency = std::numeric_limits<double>::quiet_NaN();
        std::complex<double> current{0.0, 0.0};
        double volts = 1.0;
    };

    // The current per volt learned at `frequency`; null when none is.
    const Level* levelAt(double frequency) const;
    // A result of `drive` with `current` at `frequency`: its current per volt.
    void learn(const ImpedanceDrive& drive, std::complex<double> current, double frequency);
    // The first `count` changes are in force.
    void settle(std::size_t count);

    ImpedanceDrive inForce_;
    std::deque<Change> pending_;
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
    // The first result since the last one at a level; kNever while the last one was.
    std::uint64_t offLevelSince_ = kNever;
};

}  // namespace trlab
