#include "tree/queued_mutex.h"

namespace trlab {

bool QueuedMutex::queueOrTake(Waiter& self) {
    std::uint32_t seen = state_.load(std::memory_order_relaxed);
    for (;;) {
        if ((seen & kHeld) == 0) {
            // Let go of since the first look (with nobody queued, or it would still be held).
            if (state_.compare_exchange_weak(seen, seen | kHeld, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                return true;
            }
        } else if (state_.compare_exchange_weak(seen, seen | kQueued, std::memory_order_relaxed,
                                                std::memory_order_relaxed)) {
            // From here on the holder's unlock() finds kQueued and hands the mutex over.
            queue_.push_back(&self);
            return false;
        }
    }
}

void QueuedMutex::handOver() {
    std::lock_guard guard(queueLock_);
    if (queue_.empty()) {
        // Its waiters gave up after unlock() looked.
        state_.store(0, std::memory_order_release);
        return;
    }
    Waiter* next = queue_.front();
    queue_.pop_front();
    if (queue_.empty()) {
        state_.store(kHeld, std::memory_order_release);
    }
    // Woken under queueLock_: the waiter, and its condition variable, may be gone as soon as
    // it is let go of.
    next->handedOver = true;
    next->cv.notify_one();
}

void QueuedMutex::leave(Waiter& self) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), &self));
    if (queue_.empty()) {
        state_.fetch_and(~kQueued, std::memory_order_relaxed);
    }
}

std::size_t QueuedMutex::waiting() const {
    std::lock_guard guard(queueLock_);
    return queue_.size();
}

}  // namespace trlab
