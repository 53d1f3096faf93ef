// A timed mutex that one thread takes pass after pass (lockForPass) while other threads take
// it now and then (lock, try_lock_until): the repeating thread stands back while any other
// waits, so that a waiter waits for the pass under way at most, not for as many passes as
// the scheduler lets the repeating thread win. The others take it in no particular order.
// Exclusion is the standard mutex's; the waiters' count only decides when the repeating
// thread asks for it, so holders pay what the standard mutex costs.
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
#include <mutex>

namespace trlab {

class YieldingMutex {
  public:
    YieldingMutex() = default;
    YieldingMutex(const YieldingMutex&) = delete;
    YieldingMutex& operator=(const YieldingMutex&) = delete;

    void lock() {
        const Waiting waiting(*this);
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        const Waiting waiting(*this);
        return mutex_.try_lock_until(deadline);
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
        return try_lock_until(std::chrono::steady_clock::now() + timeout);
    }

    // For the thread that takes the mutex pass after pass: waits until no other thread waits
    // for it, then takes it. A thread that comes to wait after that look waits for this hold.
    void lockForPass();

    // How many threads wait in lock() or try_lock_until() (or hold the mutex just taken
    // there); for tests that must know one waits.
    std::size_t waiting() const { return static_cast<std::size_t>(waiting_.load()); }

  private:
    // Counts its thread among the waiters from before it asks for the mutex until it has it
    // or gave up.
    class Waiting {
      public:
        explicit Waiting(YieldingMutex& owner) : owner_(owner) { owner_.waiting_.fetch_add(1); }
        ~Waiting() {
            if (owner_.waiting_.fetch_sub(1) == 1) {
                owner_.waiting_.notify_all();
            }
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

      private:
        YieldingMutex& owner_;
    };

    std::timed_mutex mutex_;
    std::atomic<int> waiting_{0};
};

}  // namespace trlab
