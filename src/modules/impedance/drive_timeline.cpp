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

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}
}  // namespace

DriveTimeline::DriveTimeline(const ImpedanceDrive& initial) : inForce_(initial) {}

double DriveTimeline::tolerance() const {
    return std::clamp(kScatterFactor * std::sqrt(scatter2_), kLevelShare, kMostLevelShare);
}

void DriveTimeline::change(const ImpedanceDrive& drive, std::uint64_t earliest,
                           std::uint64_t latest, std::uint64_t settleTicks) {
    if (drive == newest()) {
        return;
    }
    // The instrument takes the changes in order.
    if (!pending_.empty()) {
        earliest = std::max(earliest, pending_.back().earliest);
        latest = std::max(latest, pending_.back().latest);
    }
    pending_.push_back(Change{.drive = drive,
                              .earliest = earliest,
                              .latest = std::max(latest, earliest),
                              .settleTicks = settleTicks});
    if (pending_.size() > kLimit) {
        // kLimit changes later the instrument surely has the oldest.
        takeOldest();
    }
}

void DriveTimeline::dateNewestBack(std::uint64_t earliest) {
    if (!pending_.empty()) {
        const std::uint64_t ahead =
            pending_.size() > 1 ? pending_[pending_.size() - 2].earliest : 0;
        Change& c = pending_.back();
        c.earliest = std::min(c.earliest, std::max(earliest, ahead));
    }
}

void DriveTimeline::confirm(DriveSetting setting, double value) {
    // The newest change that set it is the write the instrument shows it holds; the changes
    // after it set other settings, which this tells nothing of.
    for (std::size_t k = pending_.size(); k-- > 0;) {
        const double set = pending_[k].drive.setting(setting);
        const ImpedanceDrive& before = k == 0 ? inForce_ : pending_[k - 1].drive;
        if (set != before.setting(setting)) {
            if (set == value) {
                confirmed_ = std::max(confirmed_, k + 1);
            }
            return;
        }
    }
}

void DriveTimeline::blockIn(std::uint64_t end) {
    for (std::size_t k = 0; k < confirmed_ && k < pending_.size(); ++k) {
        Change& c = pending_[k];
        c.latest = std::min(c.latest, std::max(end, c.earliest));
    }
    confirmed_ = 0;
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
    // A drive of no volts gives no current per volt: the level stays as it was.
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

void DriveTimeline::takeOldest() {
    const Change& c = pending_.front();
    inForce_ = c.drive;
    settlingUntil_ = std::max(settlingUntil_, saturatingSum(c.latest, c.settleTicks));
    pending_.pop_front();
    confirmed_ = confirmed_ > 0 ? confirmed_ - 1 : 0;
}

void DriveTimeline::settle(std::size_t count) {
    inForce_ = pending_[count - 1].drive;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    settlingUntil_ = 0;
    confirmed_ = confirmed_ > count ? confirmed_ - count : 0;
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
    // The scatter of every kScatterEvery-th result is enough to follow it.
    if (comparable && (++scatterCount_ % kScatterEvery) == 0 && move2 < size2) {
        scatter2_ += kScatterWeight * (move2 / size2 - scatter2_);
    }

    // The changes the instrument surely has by now, and those it may have (`started`).
    while (!pending_.empty() && pending_.front().latest < timeStamp) {
        takeOldest();
    }
    std::size_t started = 0;
    while (started < pending_.size() && pending_[started].earliest < timeStamp) {
        ++started;
    }
    const Verdict steady{&inForce_, &inForce_, false, false};
    if (started == 0 && !(settlingUntil_ != 0 && timeStamp <= settlingUntil_)) {
        learn(inForce_, current, frequency);
        return steady;
    }

    // Settling, or changing: only a current that stands at a level tells more.
    const Level* level = levelAt(frequency);
    const double tol = tolerance();
    const ImpedanceDrive& newestDrive = started == 0 ? inForce_ : pending_[started - 1].drive;
    if (level == nullptr || !comparable || move2 > tol * tol * size2) {
        return Verdict{&newestDrive, &inForce_, true, true};
    }
    auto expected = [&](const ImpedanceDrive& drive) {
        return level->current * (drive.outputVolts(frequency) / level->volts);
    };
    // The current stands still: at a drive's level?
    auto standsAt = [&](std::complex<double> want) {
        const double size = std::abs(want);
        return size > 0.0 && std::isfinite(size) && std::abs(current - want) <= tol * size;
    };
    if (started == 0) {
        if (standsAt(expected(inForce_))) {
            // Settled on the drive in force.
            settlingUntil_ = 0;
            learn(inForce_, current, frequency);
            return steady;
        }
        return Verdict{&inForce_, &inForce_, true, true};
    }
    const std::complex<double> newestLevel = expected(newestDrive);
    bool atSome = standsAt(newestLevel);
    if (atSome) {
        // Of the newest, unless another drive it may have gives the same level.
        const double apart = 2.0 * tol * std::abs(newestLevel);
        bool told = std::abs(expected(inForce_) - newestLevel) > apart;
        for (std::size_t k = 0; told && k + 1 < started; ++k) {
            told = std::abs(expected(pending_[k].drive) - newestLevel) > apart;
        }
        if (told) {
            settle(started);
            learn(inForce_, current, frequency);
            return steady;
        }
    } else {
        atSome = standsAt(expected(inForce_));
        for (std::size_t k = 0; !atSome && k + 1 < started; ++k) {
            atSome = standsAt(expected(pending_[k].drive));
        }
    }
    return Verdict{&newestDrive, &inForce_, true, !atSome};
}

void DriveTimeline::forgetCurrent() {
    lastCurrent_ = {std::numeric_limits<double>::quiet_NaN(), 0.0};
    lastFrequency_ = std::numeric_limits<double>::quiet_NaN();
}

void DriveTimeline::restart(std::uint64_t before, std::uint64_t now) {
    auto rest = [&](std::uint64_t end) { return now + (end > before ? end - before : 0); };
    for (Change& c : pending_) {
        c.earliest = 0;
        c.latest = rest(c.latest);
    }
    settlingUntil_ = settlingUntil_ > before ? rest(settlingUntil_) : 0;
    forgetCurrent();
}

}  // namespace trlab
