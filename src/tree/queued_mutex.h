// A timed mutex taken in the order it was asked for: a thread that lets it go and asks for it
// again (the dispatcher, pass after pass) queues behind the threads that already wait (a
// subscription, an instrument being brought up), which then wait for the current hold and
// those of the waiters before them, not for as many holds as the scheduler lets the first
// thread win. A waiter that gives up at its deadline leaves the queue.
//
// Ownership: owned by its user; not copyable or movable.
// Lifetime: must outlive every holder and waiter.
// Thread-safety: all operations are thread-safe. Satisfies TimedLockable (std::lock_guard,
//   std::unique_lock with try_lock_for and try_lock_until). Not recursive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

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
        if (freeForNewcomer()) {
            held_ = true;
            return true;
        }
        const std::uint64_t ticket = nextTicket_++;
        // At the deadline the turn is looked at once more: one that came with it is taken.
        if (!turnChanged_.wait_until(guard, deadline, [&] { return turnOf(ticket); })) {
            leaveQueue(ticket);
            return false;
        }
        takeTurn();
        return true;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
        return try_lock_until(std::chrono::steady_clock::now() + timeout);
    }

    // How many threads wait for the mutex (for tests that must know one is queued).
    std::size_t waiting() const;

  private:
    // The callers hold state_.
    bool freeForNewcomer() const { return !held_ && serving_ == nextTicket_; }
    bool turnOf(std::uint64_t ticket) const { return !held_ && serving_ == ticket; }
    void takeTurn();
    void leaveQueue(std::uint64_t ticket);
    void skipLeft();

    mutable std::mutex state_;
    std::condition_variable turnChanged_;
    bool held_ = false;
    std::uint64_t nextTicket_ = 0;  // the ticket the next waiter draws
    std::uint64_t serving_ = 0;     // the ticket whose turn comes next; == nextTicket_: none waits
    std::set<std::uint64_t> left_;  // tickets of waiters that gave up, not yet reached
};

}  // namespace trlab
