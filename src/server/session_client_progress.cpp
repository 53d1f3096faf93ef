#include "server/session_client_progress.h"

namespace trlab {

SessionClientProgress::SessionClientProgress(Clock::time_point now)
    : marks_{WriteMark{0, now}}, pace_{PaceMark{now, 0, 0}} {}

void SessionClientProgress::wrote(std::uint64_t at, std::uint64_t length, Clock::time_point now) {
    if (taken_ >= written_) {
        // Nothing waited: the clock of what waits starts with this block.
        marks_.assign(1, WriteMark{at, now});
    } else if (now - marks_.back().at >= kMarkStep && marks_.size() < kMostMarks) {
        // A full record adds no marks: what is queued meanwhile takes the last mark's time,
        // older than it is, until the client has taken some.
        marks_.push_back(WriteMark{at, now});
    }
    written_ = at + length;
}

void SessionClientProgress::took(std::uint64_t position, std::uint64_t sent) {
    if (position > taken_) {
        taken_ = position;
    }
    sent_ += sent;
    while (marks_.size() > 1 && marks_[1].position <= taken_) {
        marks_.pop_front();
    }
}

void SessionClientProgress::forgetAll() {
    taken_ = written_;
    marks_.erase(marks_.begin() + 1, marks_.end());
}

std::optional<SessionClientProgress::Clock::time_point> SessionClientProgress::oldestWaitingSince()
    const {
    if (taken_ >= written_) {
        return std::nullopt;
    }
    return marks_.front().at;
}

SessionClientProgress::Clock::duration SessionClientProgress::waited(Clock::time_point now) const {
    const auto since = oldestWaitingSince();
    return since && now > *since ? now - *since : Clock::duration::zero();
}

bool SessionClientProgress::keepsPace(Clock::time_point now, std::uint64_t offered) {
    if (now - pace_.back().at >= kPaceWindow / 4) {
        pace_.push_back(PaceMark{now, offered, sent_});
    }
    while (pace_.size() > 1 && now - pace_[1].at >= kPaceWindow) {
        pace_.pop_front();
    }
    const PaceMark& since = pace_.front();
    const double wasOffered = static_cast<double>(offered - since.offered);
    return static_cast<double>(sent_ - since.sent) >= kPaceShare * wasOffered;
}

}  // namespace trlab
