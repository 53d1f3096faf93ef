// A timed mutex that one thread takes pass after pass (lockForPass) while other threads take
// it now and then (lock, try_lock_until): the repeating thread stands back while others wait,
// so that a waiter waits for the pass under way at most, not for as many passes as the
// scheduler lets the repeating thread win; and it stands back for the threads that waited when
// it looked only (each takes the mutex once or gives up), so that newcomers cannot keep it out
// for good. The others take it in no particular order. Exclusion is the standard mutex's;
// the counts beside it only decide when the repeating thread asks for it, so holders pay
// what the standard mutex costs.
//
// Ownership: owned by its user; not copyable or movable.
// Lifetime: must outlive every holder and waiter.
// Thread-safety: all operations are thread-safe. Satisfies TimedLockable (std::lock_guard,
//   std::unique_lock with try_lock_for and try_lock_until). Not recursive. lockForPass is
//   meant for one thread; several may call it, each standing back as described.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace trlab {

class YieldingMutex {
  public:
    YieldingMutex() = default;
    YieldingMutex(const YieldingMutex&) = delete;
    YieldingMutex& operator=(const YieldingMutex&) = delete;

    void lock() {
        waiting_.fetch_add(1);
        mutex_.lock();
        served();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() {
        mutex_.unlock();
        // A pass that stands back looks again; told after the hold, which it would wait for
        // anyway. No system call while no pass stands back.
        served_.notify_all();
    }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        waiting_.fetch_add(1);
        timedLockBegins();
        const bool taken = mutex_.try_lock_until(deadline);
        timedLockEnds(taken);
        served();
        if (!taken) {
            served_.notify_all();
        }
        return taken;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
        return try_lock_until(std::chrono::steady_clock::now() + timeout);
    }

    // For the thread that takes the mutex pass after pass: waits until the threads that wait
    // for the mutex now have each had it (or given up), or nobody waits, then takes it.
    void lockForPass();

    // How many threads wait in lock() or try_lock_until(); for tests that must know one
    // waits.
    std::size_t waiting() const { return static_cast<std::size_t>(waiting_.load()); }

  private:
    // ThreadSanitizer does not see the standard mutex's timed lock on the steady clock
    // (pthread_mutex_clocklock), only its unlock: it is told of the timed lock here, so that it
    // checks the holds as for lock(). Nothing without that sanitizer.
#if defined(__SANITIZE_THREAD__)
    void timedLockBegins() {
        __tsan_mutex_pre_lock(mutex_.native_handle(), __tsan_mutex_try_lock);
    }
    void timedLockEnds(bool taken) {
        __tsan_mutex_post_lock(
            mutex_.native_handle(),
            taken ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
            0);
    }
#else
    void timedLockBegins() {}
    void timedLockEnds(bool) {}
#endif
    // A thread in lock() or try_lock_until() has the mutex or gave up.
    void served() {
        served_.fetch_add(1);
        waiting_.fetch_sub(1);
    }

    std::timed_mutex mutex_;
    std::atomic<int> waiting_{0};           // threads in lock() or try_lock_until()
    std::atomic<std::uint32_t> served_{0};  // of those, how many had it or gave up, ever
};

}  // namespace trlab
