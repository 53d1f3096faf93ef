#include "tree/queued_mutex.h"

namespace trlab {

void QueuedMutex::lock() {
    std::unique_lock guard(state_);
    if (freeForNewcomer()) {
        held_ = true;
        return;
    }
    const std::uint64_t ticket = nextTicket_++;
    turnChanged_.wait(guard, [&] { return turnOf(ticket); });
    takeTurn();
}

bool QueuedMutex::try_lock() {
    std::lock_guard guard(state_);
    if (!freeForNewcomer()) {
        return false;
    }
    held_ = true;
    return true;
}

void QueuedMutex::unlock() {
    bool waiters = false;
    {
        std::lock_guard guard(state_);
        held_ = false;
        waiters = serving_ != nextTicket_;
    }
    if (waiters) {
        turnChanged_.notify_all();
    }
}

std::size_t QueuedMutex::waiting() const {
    std::lock_guard guard(state_);
    return static_cast<std::size_t>(nextTicket_ - serving_) - left_.size();
}

void QueuedMutex::takeTurn() {
    held_ = true;
    ++serving_;
    skipLeft();
}

void QueuedMutex::leaveQueue(std::uint64_t ticket) {
    left_.insert(ticket);
    const std::uint64_t before = serving_;
    skipLeft();
    // The waiter behind it may have its turn now.
    if (serving_ != before && !held_ && serving_ != nextTicket_) {
        turnChanged_.notify_all();
    }
}

void QueuedMutex::skipLeft() {
    for (auto next = left_.find(serving_); next != left_.end(); next = left_.find(serving_)) {
        left_.erase(next);
        ++serving_;
    }
}

}  // namespace trlab
