#include "modules/impedance/drive_timeline.h"

#include <algorithm>
#include <cmath>

namespace trlab {

namespace {
// Weight of a new result in the averaged scatter, and which results it is taken of.
constexpr double kScatterWeight = 0.05;
constexpr unsigned kScatterEvery = 8;
// The tolerance is this many times the averaged scatter, within its bounds.
constexpr double kScatterFactor = 4.0;
}  // namespace

DriveTimeline::DriveTimeline(const ImpedanceDrive& initial) : inForce_(initial) {}

double DriveTimeline::tolerance() const {
    return std::clamp(kScatterFactor * std::sqrt(scatter2_), kLevelShare, kMostLevelShare);
}

void DriveTimeline::change(const ImpedanceDrive& drive, std::uint64_t after,
                           std::uint64_t settleTicks, std::uint64_t giveUp) {
    if (drive == newest()) {
        return;
    }
    pending_.push_back(Change{.drive = drive,
                              .after = after,
                              .settleTicks = settleTicks,
                              .giveUp = std::max(giveUp, after)});
    if (pending_.size() > kLimit) {
        // kLimit changes later the instrument surely has the oldest.
        settle(1);
    }
}

void DriveTimeline::dateNewestBack(std::uint64_t after) {
    if (!pending_.empty()) {
        // Not before the change ahead of it: the instrument takes them in order.
        const std::uint64_t ahead = pending_.size() > 1 ? pending_[pending_.size() - 2].after : 0;
        Change& c = pending_.back();
        c.after = std::min(c.after, std::max(after, ahead));
    }
}

const DriveTimeline::Level* DriveTimeline::levelAt(double frequency) const {
    for (const Level& level : levels_) {
        if (level.frequency == frequency) {
            return &level;
        }
    }
    return nullptr;
}

void DriveTimeline::learn(const ImpedanceDrive& drive, std::complex<double> current,
                          double frequency) {
    // A current of no use (none, or not a number) gives no expected level: see at().
    const double volts = drive.outputVolts(frequency);
    if (volts == 0.0) {
        return;
    }
    // Results come at one frequency for long: the slot of the last one first.
    if (levels_[lastLevel_].frequency != frequency) {
        std::size_t found = kFrequencies;
        for (std::size_t k = 0; k < kFrequencies; ++k) {
            found = levels_[k].frequency == frequency ? k : found;
        }
        if (found == kFrequencies) {
            found = nextLevel_;
            nextLevel_ = (nextLevel_ + 1) % kFrequencies;
            levels_[found].frequency = frequency;
        }
        lastLevel_ = found;
    }
    levels_[lastLevel_].current = current;
    levels_[lastLevel_].volts = volts;
}

void DriveTimeline::settle(std::size_t count) {
    if (count == 0) {
        return;
    }
    inForce_ = pending_[count - 1].drive;
    offLevelSince_ = kNever;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
}

DriveTimeline::Verdict DriveTimeline::at(std::uint64_t timeStamp, std::complex<double> current,
                                         double frequency) {
    // The first result after a pause or of another frequency has nothing to move from. Squared
    // magnitudes: no root per result.
    const bool comparable = lastFrequency_ == frequency;
    const double size2 = std::norm(current);
    const double move2 = comparable ? std::norm(current - lastCurrent_) : 0.0;
    lastCurrent_ = current;
    lastFrequency_ = frequency;

    // The changes the instrument may have taken by now: it has one of the drives up to the
    // `started`-th.
    std::size_t started = 0;
    while (started < pending_.size() && pending_[started].after < timeStamp) {
        ++started;
    }
    // The scatter of every kScatterEvery-th result is enough to follow it.
    if (comparable && (++scatterCount_ % kScatterEvery) == 0 && move2 < size2) {
        scatter2_ += kScatterWeight * (move2 / size2 - scatter2_);
    }
    if (started == 0) {
        learn(inForce_, current, frequency);
        offLevelSince_ = kNever;
        return Verdict{&inForce_, &inForce_, false};
    }
    const double tol = tolerance();
    const bool moving = comparable && move2 > tol * tol * size2;
    Change& newest = pending_[started - 1];
    const Verdict between{&newest.drive, &inForce_, true, true};
    // A current that keeps moving (one that scatters more than the tolerance) holds a change
    // past its window at most as long again from when it left the last level.
    const std::uint64_t offLevel = std::min(offLevelSince_, timeStamp);
    const bool stillMoving = moving && timeStamp - offLevel < newest.giveUp - newest.after;
    offLevelSince_ = offLevel;
    auto driveAt = [&](std::size_t k) -> const ImpedanceDrive& {
        return k == 0 ? inForce_ : pending_[k - 1].drive;
    };
    if (const Level* level = levelAt(frequency); level != nullptr) {
        if (!moving) {
            // Newest first: of two drives with one level, the later one holds.
            for (std::size_t k = started + 1; k-- > 0;) {
                const std::complex<double> expected =
                    level->current * (driveAt(k).outputVolts(frequency) / level->volts);
                const double size = std::abs(expected);
                if (size > 0.0 && std::isfinite(size) &&
                    std::abs(current - expected) <= tol * size) {
                    settle(k);
                    offLevelSince_ = kNever;
                    learn(inForce_, current, frequency);
                    return Verdict{&inForce_, &inForce_, false};
                }
            }
        }
        if (timeStamp < newest.giveUp || stillMoving) {
            return between;
        }
    } else {
        // No level to tell: a step of the current shows that the instrument took a change.
        if (moving && newest.stepAt == kNever) {
            newest.stepAt = timeStamp;
        }
        const std::uint64_t end =
            newest.stepAt == kNever ? newest.giveUp : newest.stepAt + newest.settleTicks;
        if (timeStamp < end || stillMoving) {
            // Settling shows only in a step and the filter's time after it.
            const bool settling = stillMoving || (newest.stepAt != kNever && timeStamp < end);
            return Verdict{&newest.drive, &inForce_, true, settling};
        }
    }
    // The window has passed and the current stands: the newest change is in force.
    settle(started);
    learn(inForce_, current, frequency);
    return Verdict{&inForce_, &inForce_, false};
}

void DriveTimeline::forgetCurrent() {
    lastCurrent_ = {std::numeric_limits<double>::quiet_NaN(), 0.0};
    lastFrequency_ = std::numeric_limits<double>::quiet_NaN();
}

void DriveTimeline::restart(std::uint64_t before, std::uint64_t now) {
    auto rest = [&](std::uint64_t end) { return now + (end > before ? end - before : 0); };
    for (Change& c : pending_) {
        c.after = 0;
        c.giveUp = rest(c.giveUp);
        c.stepAt = kNever;
    }
    offLevelSince_ = kNever;
    forgetCurrent();
}

}  // namespace trlab
