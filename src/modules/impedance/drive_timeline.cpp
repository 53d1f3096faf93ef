#include "modules/impedance/drive_timeline.h"

#include <algorithm>
#include <cmath>

namespace trlab {

DriveTimeline::DriveTimeline(const ImpedanceDrive& initial) {
    changes_.push_back(Change{.drive = initial, .before = initial});
}

void DriveTimeline::change(const ImpedanceDrive& drive, std::uint64_t after, std::uint64_t reached,
                           std::uint64_t settleTicks, std::uint64_t giveUp) {
    Change& last = changes_.back();
    if (drive == last.drive) {
        return;
    }
    reached = std::max(reached, after);
    giveUp = std::max(giveUp, reached);
    if (after <= last.after) {
        // Given before the instrument showed more of its time: it takes both together.
        last.drive = drive;
        last.reached = std::max(last.reached, reached);
        last.settleTicks = std::max(last.settleTicks, settleTicks);
        last.giveUp = std::max(last.giveUp, giveUp);
        last.settled = last.started ? last.giveUp : kUnknown;
        last.watched = false;
        return;
    }
    Change next{.drive = drive,
                .before = last.drive,
                .after = after,
                .reached = reached,
                .settled = kUnknown,
                .settleTicks = settleTicks,
                .giveUp = giveUp};
    // While the last change may still be under way at `after`, the current before this one
    // is not of a settled drive: this one is not watched for, and waits for the last one.
    if (std::min(last.settled, last.giveUp) > after) {
        next.blind = true;
        next.giveUp = std::max(next.giveUp, last.giveUp);
    }
    changes_.push_back(next);
    if (changes_.size() > kLimit) {
        // The two oldest as one: from the first's time on, either drive of their span, until
        // the later of their ends.
        Change& second = changes_[1];
        const Change& first = changes_.front();
        second.before = first.before;
        second.after = first.after;
        second.reached = std::max(second.reached, first.reached);
        second.giveUp = std::max(second.giveUp, first.giveUp);
        second.settled = second.giveUp;
        second.started = second.started || first.started;
        second.watched = false;
        changes_.pop_front();
    }
}

DriveTimeline::Change& DriveTimeline::at(std::uint64_t timeStamp) {
    while (changes_.size() > 1 && changes_[1].after < timeStamp) {
        changes_.pop_front();
    }
    return changes_.front();
}

void DriveTimeline::start(Change& c, double frequency) const {
    c.started = true;
    const double from = c.before.outputVolts(frequency);
    const double to = c.drive.outputVolts(frequency);
    if (driveStepShare(from, to) < kShownStep) {
        // Too small to tell in the current, and too small to matter much: by the clock.
        c.settled = c.reached + c.settleTicks;
        return;
    }
    if (c.blind || !lastSettled_ || from == 0.0 || to == 0.0 ||
        !std::isfinite(std::abs(lastCurrent_)) || std::abs(lastCurrent_) == 0.0) {
        c.settled = c.giveUp;
        return;
    }
    c.level = lastCurrent_;
    c.target = lastCurrent_ * (to / from);
    c.watched = true;
}

bool DriveTimeline::changing(Change& c, std::uint64_t timeStamp, std::complex<double> current,
                             double frequency) {
    if (timeStamp > c.after && !c.started && c.settled == kUnknown) {
        start(c, frequency);
    }
    if (c.started && std::isfinite(std::abs(c.target)) && timeStamp < c.settled) {
        if (std::abs(current - c.target) <= kSettledShare * std::abs(c.target)) {
            // As close to the new drive's level as the settled filter gives (its step answer
            // never overshoots): the instrument has the drive, and the filter has settled.
            c.watched = false;
            c.settled = timeStamp;
        } else if (c.watched && std::abs(current - c.level) >= 0.5 * std::abs(c.target - c.level)) {
            // Half way from the level before: the instrument had the drive by now, and the
            // filter settles from here at the latest.
            c.watched = false;
            c.settled = timeStamp + c.settleTicks;
        } else if (c.watched && timeStamp >= c.giveUp) {
            c.watched = false;
            c.settled = c.giveUp;
        }
    }
    const bool result = timeStamp > c.after && timeStamp < c.settled;
    lastCurrent_ = current;
    lastSettled_ = !result;
    return result;
}

void DriveTimeline::forgetCurrent() {
    lastCurrent_ = {std::numeric_limits<double>::quiet_NaN(), 0.0};
    lastSettled_ = false;
}

void DriveTimeline::restart() {
    const ImpedanceDrive drive = newest();
    changes_.clear();
    changes_.push_back(Change{.drive = drive, .before = drive});
    forgetCurrent();
}

}  // namespace trlab
