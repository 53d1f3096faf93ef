// A timed mutex taken in the order it was asked for: a thread that lets it go and asks for it
// again (the dispatcher, pass after pass) queues behind the threads that already wait (a
// subscription, an instrument being brought up), which then wait for the current hold and
// those of the waiters before them, not for as many holds as the scheduler lets the first
// thread win. The mutex is handed straight to the first waiter, and only that one is woken.
// A waiter that gives up at its deadline leaves the queue.
//
// Ownership: owned by its user; not copyable or movable.
// Lifetime: must outlive every holder and waiter.
// Thread-safety: all operations are thread-safe. Satisfies TimedLockable (std::lock_guard,
//   std::unique_lock with try_lock_for and try_lock_until). Not recursive.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace trlab {

class QueuedMutex {
  public:
    QueuedMutex() = default;
    QueuedMutex(const QueuedMutex&) = delete;
    QueuedMutex& operator=(const QueuedMutex&) = delete;

    void lock();
    // Takes the mutex only when it is free and nobody waits for it.
    bool try_lock();
    void unlock();

    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        std::unique_lock guard(state_);
        if (!held_) {
            held_ = true;
            return true;
        }
        Waiter self;
        queue_.push_back(&self);
        // A hand-over that came with the deadline is kept.
        if (self.cv.wait_until(guard, deadline, [&] { return self.handedOver; })) {
            return true;
        }
        queue_.erase(std::find(queue_.begin(), queue_.end(), &self));
        return false;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
        return try_lock_until(std::chrono::steady_clock::now() + timeout);
    }

    // How many threads wait for the mutex (for tests that must know one is queued).
    std::size_t waiting() const;

  private:
    // One per waiting thread, on its stack; in queue_ until it is handed the mutex or leaves.
    struct Waiter {
        std::condition_variable cv;
        bool handedOver = false;
    };

    mutable std::mutex state_;
    bool held_ = false;            // also while it is handed from one holder to the next
    std::deque<Waiter*> queue_;    // the waiters, first come first
};

}  // namespace trlab
