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

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define VERODOVE_QUEUED_MUTEX_TSAN 1
#endif

namespace trlab {

// What ThreadSanitizer is told of the mutex, so that it checks the mutex's users (lock order
// included) as it does for a standard mutex, rather than the atomic operations inside it.
// Nothing without that sanitizer.
namespace queued_mutex_annotation {
#if defined(VERODOVE_QUEUED_MUTEX_TSAN)
constexpr unsigned kTry = __tsan_mutex_try_lock;
constexpr unsigned kTryFailed = __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed;
inline void created(void* m) { __tsan_mutex_create(m, 0); }
inline void destroyed(void* m) { __tsan_mutex_destroy(m, 0); }
inline void preLock(void* m, unsigned flags) { __tsan_mutex_pre_lock(m, flags); }
inline void postLock(void* m, unsigned flags) { __tsan_mutex_post_lock(m, flags, 0); }
inline void preUnlock(void* m) { __tsan_mutex_pre_unlock(m, 0); }
inline void postUnlock(void* m) { __tsan_mutex_post_unlock(m, 0); }
#else
constexpr unsigned kTry = 0;
constexpr unsigned kTryFailed = 0;
inline void created(void*) {}
inline void destroyed(void*) {}
inline void preLock(void*, unsigned) {}
inline void postLock(void*, unsigned) {}
inline void preUnlock(void*) {}
inline void postUnlock(void*) {}
#endif
}  // namespace queued_mutex_annotation

class QueuedMutex {
  public:
    QueuedMutex() { queued_mutex_annotation::created(this); }
    ~QueuedMutex() { queued_mutex_annotation::destroyed(this); }
    QueuedMutex(const QueuedMutex&) = delete;
    QueuedMutex& operator=(const QueuedMutex&) = delete;

    void lock() {
        queued_mutex_annotation::preLock(this, 0);
        if (!tryFree()) {
            std::unique_lock guard(queueLock_);
            Waiter self;
            if (!queueOrTake(self)) {
                self.cv.wait(guard, [&] { return self.handedOver; });
            }
        }
        queued_mutex_annotation::postLock(this, 0);
    }
    // Takes the mutex only when it is free and nobody waits for it.
    bool try_lock() {
        queued_mutex_annotation::preLock(this, queued_mutex_annotation::kTry);
        const bool taken = tryFree();
        queued_mutex_annotation::postLock(this, taken ? queued_mutex_annotation::kTry
                                                      : queued_mutex_annotation::kTryFailed);
        return taken;
    }
    void unlock() {
        queued_mutex_annotation::preUnlock(this);
        std::uint32_t held = kHeld;
        if (!state_.compare_exchange_strong(held, 0, std::memory_order_release,
                                            std::memory_order_relaxed)) {
            handOver();
        }
        queued_mutex_annotation::postUnlock(this);
    }

    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        queued_mutex_annotation::preLock(this, queued_mutex_annotation::kTry);
        const bool taken = waitUntil(deadline);
        queued_mutex_annotation::postLock(this, taken ? queued_mutex_annotation::kTry
                                                      : queued_mutex_annotation::kTryFailed);
        return taken;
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

    template <class Clock, class Duration>
    bool waitUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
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
