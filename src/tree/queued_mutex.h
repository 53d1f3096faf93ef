// A timed mutex taken in the order it was asked for: a thread that lets it go and asks for it
// again (the dispatcher, pass after pass) queues behind the threads that already wait (a
// subscription, an instrument being brought up), which then wait for the current hold and
// those of the waiters before them, not for as many holds as the scheduler lets the first
// thread win. The mutex is handed straight to the first waiter, and only that one is woken.
// A waiter that gives up at its deadline leaves the queue. Taking and letting go of it while
// nobody waits costs one atomic operation each.
//
// Ownership: owned by its user; not copyable or movable.
// Lifetime: must outlive every holder and waiter.
// Thread-safety: all operations are thread-safe. Satisfies TimedLockable (std::lock_guard,
//   std::unique_lock with try_lock_for and try_lock_until). Not recursive.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace trlab {

class QueuedMutex {
  public:
    QueuedMutex() = default;
    QueuedMutex(const QueuedMutex&) = delete;
    QueuedMutex& operator=(const QueuedMutex&) = delete;

    void lock() {
        if (!tryFree()) {
            std::unique_lock guard(queueLock_);
            Waiter self;
            if (!queueOrTake(self)) {
                self.cv.wait(guard, [&] { return self.handedOver; });
            }
        }
    }
    // Takes the mutex only when it is free and nobody waits for it.
    bool try_lock() { return tryFree(); }
    void unlock() {
        std::uint32_t held = kHeld;
        if (!state_.compare_exchange_strong(held, 0, std::memory_order_release,
                                            std::memory_order_relaxed)) {
            handOver();
        }
    }

    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        if (tryFree()) {
            return true;
        }
        std::unique_lock guard(queueLock_);
        Waiter self;
        if (queueOrTake(self)) {
            return true;
        }
        // A hand-over that came with the deadline is kept.
        if (self.cv.wait_until(guard, deadline, [&] { return self.handedOver; })) {
            return true;
        }
        leave(self);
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

    // state_: kHeld while held, also while it is handed from one holder to the next, so that
    // nobody takes it in between; kQueued while queue_ is not empty (set and cleared under
    // queueLock_), so that unlock() goes the slow way and hands it over.
    static constexpr std::uint32_t kHeld = 1;
    static constexpr std::uint32_t kQueued = 2;

    bool tryFree() {
        std::uint32_t free = 0;
        return state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    // Takes the mutex if it is free, or else queues `self`: true when taken. Under queueLock_.
    bool queueOrTake(Waiter& self);
    // Hands the mutex to the first waiter, or frees it when none is left.
    void handOver();
    // Takes `self`, which gave up, out of the queue. Under queueLock_.
    void leave(Waiter& self);

    std::atomic<std::uint32_t> state_{0};
    mutable std::mutex queueLock_;
    std::deque<Waiter*> queue_;  // the waiters, first come first; guarded by queueLock_
};

}  // namespace trlab
