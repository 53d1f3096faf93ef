/*
 * Hands exceptions over one slot: the mutex guards the slot, and the atomic flag lets an empty
 * carrier be polled without locking.
 */
#include "foundations/exception_carrier.h"

namespace trlab::exception {

void ExceptionCarrier::setException(std::exception_ptr exception) {
    if (closed()) {
        return;
    }
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [this] { return !pending_.load(std::memory_order_relaxed); });
    exception_ = std::move(exception);
    pending_.store(true, std::memory_order_release);
}

bool ExceptionCarrier::takeException(std::exception_ptr& exception) {
    if (!pending()) {
        return false;
    }
    bool taken = false;
    {
        std::lock_guard lock(mutex_);
        // Looked up again under the lock, since the first look was made without it.
        if (pending_.load(std::memory_order_relaxed)) {
            exception = std::move(exception_);
            exception_ = nullptr;
            pending_.store(false, std::memory_order_release);
            taken = true;
        }
    }
    // Notified after unlocking, so woken depositors need not wait for this thread's lock.
    if (taken) {
        condition_.notify_all();
    }
    return taken;
}

}  // namespace trlab::exception
