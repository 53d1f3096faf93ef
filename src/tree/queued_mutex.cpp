#include "tree/queued_mutex.h"

namespace trlab {

void QueuedMutex::lock() {
    std::unique_lock guard(state_);
    if (!held_) {
        held_ = true;
        return;
    }
    Waiter self;
    queue_.push_back(&self);
    self.cv.wait(guard, [&] { return self.handedOver; });
}

bool QueuedMutex::try_lock() {
    std::lock_guard guard(state_);
    if (held_) {
        return false;
    }
    held_ = true;
    return true;
}

void QueuedMutex::unlock() {
    std::lock_guard guard(state_);
    if (queue_.empty()) {
        held_ = false;
        return;
    }
    // Handed over while held_ stays set, so that nobody takes it in between. Woken under
    // state_: the waiter, and its condition variable, may be gone as soon as it is let go.
    Waiter* next = queue_.front();
    queue_.pop_front();
    next->handedOver = true;
    next->cv.notify_one();
}

std::size_t QueuedMutex::waiting() const {
    std::lock_guard guard(state_);
    return queue_.size();
}

}  // namespace trlab
