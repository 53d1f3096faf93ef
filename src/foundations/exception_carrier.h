#pragma once
// A one-slot mailbox through which worker threads hand a failure to the thread that watches
// them. A second failure waits in setException until the watcher has taken the first, so no
// failure is lost unless the carrier has been closed.
//
// Ownership: the main program owns its carriers and keeps them alive longer than every
//   worker that was given one.
// Thread-safety: setException from any thread; takeException from the one watching thread.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace trlab::exception {

class ExceptionCarrier {
  public:
    ExceptionCarrier() = default;
    ExceptionCarrier(const ExceptionCarrier&) = delete;
    ExceptionCarrier& operator=(const ExceptionCarrier&) = delete;

    // Stores the exception, waiting (without time-out) while an earlier one is still held.
    // Dropped at once when the carrier is closed.
    void setException(std::exception_ptr exception);

    // Moves a held exception to `exception` and releases threads waiting to deposit one.
    // Returns false at once when nothing is held.
    bool takeException(std::exception_ptr& exception);

    // Whether an exception waits to be taken.
    bool pending() const noexcept { return pending_.load(std::memory_order_acquire); }

    // After close, exceptions given to the carrier are dropped.
    void close() noexcept { closed_.store(true, std::memory_order_release); }
    bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  private:
    std::condition_variable condition_;
    std::atomic<bool> pending_{false};
    std::atomic<bool> closed_{false};
    std::exception_ptr exception_;
    std::mutex mutex_;
};

}  // namespace trlab::exception
