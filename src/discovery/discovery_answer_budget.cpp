#include "discovery/discovery_answer_budget.h"

#include <algorithm>
#include <iterator>

namespace trlab {

namespace {

// A bucket full again at `fullAt` holds a token at `now` while it lacks fewer than `burst`.
bool hasToken(std::int64_t fullAt, std::int64_t now, std::int64_t interval, unsigned burst) {
    return burst > 0 && fullAt - now <= interval * (static_cast<std::int64_t>(burst) - 1);
}

std::int64_t spend(std::int64_t fullAt, std::int64_t now, std::int64_t interval) {
    return std::max(fullAt, now) + interval;
}

}  // namespace

bool DiscoveryAnswerBudget::admit(const std::string& sender, std::int64_t now) {
    forgetRefilled(now);
    const auto held = senders_.find(sender);
    if (held == senders_.end()) {
        if (senders_.size() >= limits_.maxSenders || limits_.senderBurst == 0) {
            return false;
        }
        senders_.emplace(sender, spend(now, now, limits_.senderInterval));
        return true;
    }
    if (!hasToken(held->second, now, limits_.senderInterval, limits_.senderBurst)) {
        return false;
    }
    held->second = spend(held->second, now, limits_.senderInterval);
    return true;
}

bool DiscoveryAnswerBudget::canAnswer(std::int64_t now) const {
    return hasToken(fullAt_, now, limits_.interval, limits_.burst);
}

bool DiscoveryAnswerBudget::takeAnswer(std::int64_t now) {
    if (!canAnswer(now)) {
        return false;
    }
    fullAt_ = spend(fullAt_, now, limits_.interval);
    return true;
}

void DiscoveryAnswerBudget::forgetRefilled(std::int64_t now) {
    for (auto it = senders_.begin(); it != senders_.end();) {
        it = it->second <= now ? senders_.erase(it) : std::next(it);
    }
}

}  // namespace trlab
