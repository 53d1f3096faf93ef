/*
 * Rations answers with token buckets, each stored as the single time at which it is full again,
 * and picks the next answer by rank. A request goes through admit and then queue, and its answer
 * leaves later through next. Call queue before the same sender is heard again, since it reads the
 * heardBefore that admit has just recorded. senders_ and byAddress_ describe the same senders, so
 * an entry must enter or leave both together.
 */
#include "discovery/discovery_answer_budget.h"

#include <algorithm>
#include <limits>

namespace trlab {

namespace {

// Stands for "never" (or "not remembered") and so sorts before every real time.
constexpr std::int64_t never = std::numeric_limits<std::int64_t>::min();

// A bucket full again at `fullAt` holds a token at `now` while it lacks fewer than `burst`.
bool hasToken(std::int64_t fullAt, std::int64_t now, std::int64_t interval, unsigned burst) {
    // With an interval of 50 ms and a burst of 10, a token is there while fullAt is at most 450 ms
    // ahead. From a full bucket, ten spends at one instant pass; the eleventh finds fullAt 500 ms
    // ahead and fails.
    return burst > 0 && fullAt - now <= interval * (static_cast<std::int64_t>(burst) - 1);
}

std::int64_t spend(std::int64_t fullAt, std::int64_t now, std::int64_t interval) {
    // The max stops idle time from piling up tokens: a bucket that filled long ago is charged from
    // now.
    return std::max(fullAt, now) + interval;
}

}  // namespace

bool DiscoveryAnswerBudget::admit(const std::string& sender, std::int64_t now) {
    dropStale(now);
    Sender& record = hear(sender, now);
    if (!hasToken(record.shareFullAt, now, limits_.senderInterval, limits_.senderBurst) ||
        limits_.waitingAnswers == 0) {
        return false;
    }
    if (waiting_.size() >= limits_.waitingAnswers) {
        // Only a request that goes before the last waiting one gets a place; it arrives
        // after all of them, so it must rank before it on the senders alone.
        const Rank candidate{record.lastAnswered, record.heardBefore, arrivals_};
        if (!(candidate < rank(*last()))) {
            return false;
        }
    }
    record.shareFullAt = spend(record.shareFullAt, now, limits_.senderInterval);
    return true;
}

void DiscoveryAnswerBudget::queue(DiscoveryWaitingAnswer answer, std::int64_t now) {
    const auto found = byAddress_.find(answer.sender);
    const std::int64_t heardBefore = found != byAddress_.end() ? found->second->heardBefore : never;
    waiting_.push_back(Waiting{std::move(answer), heardBefore, now, arrivals_++});
    // The new answer takes part in this eviction, so the one removed is the lowest in rank, not
    // necessarily the oldest or newest.
    while (waiting_.size() > std::max<std::size_t>(limits_.waitingAnswers, 1)) {
        waiting_.erase(last());
    }
}

std::optional<DiscoveryWaitingAnswer> DiscoveryAnswerBudget::next(std::int64_t now) {
    dropStale(now);
    if (waiting_.empty() || !hasToken(fullAt_, now, limits_.interval, limits_.burst)) {
        return std::nullopt;
    }
    const auto first = std::min_element(
        waiting_.begin(), waiting_.end(),
        [this](const Waiting& a, const Waiting& b) { return rank(a) < rank(b); });
    DiscoveryWaitingAnswer answer = std::move(first->answer);
    waiting_.erase(first);
    fullAt_ = spend(fullAt_, now, limits_.interval);
    // The sender may have been forgotten while its answer waited; there is then nothing to update.
    if (const auto found = byAddress_.find(answer.sender); found != byAddress_.end()) {
        found->second->lastAnswered = now;
    }
    return answer;
}

DiscoveryAnswerBudget::Sender& DiscoveryAnswerBudget::hear(const std::string& address,
                                                          std::int64_t now) {
    // Done before the lookup, so that a sender silent for too long starts again as a new one.
    forgetSilent(now);
    const auto found = byAddress_.find(address);
    if (found != byAddress_.end()) {
        // splice moves the list node without invalidating iterators, so the one held in byAddress_
        // stays good.
        senders_.splice(senders_.begin(), senders_, found->second);
        Sender& record = *found->second;
        record.heardBefore = record.lastHeard;
        record.lastHeard = now;
        return record;
    }
    while (!senders_.empty() && senders_.size() >= std::max<std::size_t>(limits_.maxSenders, 1)) {
        byAddress_.erase(senders_.back().address);
        senders_.pop_back();
    }
    senders_.push_front(Sender{address, now, now, never, never});
    byAddress_.emplace(address, senders_.begin());
    return senders_.front();
}

void DiscoveryAnswerBudget::forgetSilent(std::int64_t now) {
    // The list runs from latest to earliest heard, so the scan can stop at the first sender from
    // the back that is still remembered.
    while (!senders_.empty() && now - senders_.back().lastHeard >= limits_.senderMemory) {
        byAddress_.erase(senders_.back().address);
        senders_.pop_back();
    }
}

void DiscoveryAnswerBudget::dropStale(std::int64_t now) {
    std::erase_if(waiting_,
                  [&](const Waiting& waiting) { return now - waiting.queuedAt > limits_.maxWait; });
}

std::int64_t DiscoveryAnswerBudget::lastAnswered(const std::string& address) const {
    const auto found = byAddress_.find(address);
    return found != byAddress_.end() ? found->second->lastAnswered : never;
}

DiscoveryAnswerBudget::Rank DiscoveryAnswerBudget::rank(const Waiting& waiting) const {
    // lastAnswered is looked up afresh while heardBefore was fixed at queueing, so answering a
    // sender once moves its other waiting answers back at once.
    return Rank{lastAnswered(waiting.answer.sender), waiting.heardBefore, waiting.arrival};
}

std::deque<DiscoveryAnswerBudget::Waiting>::iterator DiscoveryAnswerBudget::last() {
    return std::max_element(waiting_.begin(), waiting_.end(),
                            [this](const Waiting& a, const Waiting& b) { return rank(a) < rank(b); });
}

}  // namespace trlab
