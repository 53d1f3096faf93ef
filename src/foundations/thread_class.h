#pragma once
// The thread of one worker. Its body runs the worker's pre() once, then repeats {loop
// statistics tick, run(), child pruning} until a stop is requested or the worker has lost
// every other owner, then post(). Failures are translated and handed to the exception
// carrier (see QXBaseImpl).
//
// Ownership: owned by its worker; holds the worker weakly. When the thread drops the last
//   reference, the worker and this object are destroyed on the thread itself.
// Thread-safety: start/requestStop and the flags may be used from any thread.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundations/loop_statistics.h"

namespace trlab {

namespace exception {
class ExceptionCarrier;
}
namespace impl {
class QXBaseImpl;
}

class ThreadClass {
  public:
    static constexpr std::chrono::seconds kJoinTimeout{10};

    ThreadClass(std::weak_ptr<impl::QXBaseImpl> owner, std::string name,
                exception::ExceptionCarrier* carrier);
    ThreadClass(const ThreadClass&) = delete;
    ThreadClass& operator=(const ThreadClass&) = delete;
    // Waits for the body and joins the thread (at most kJoinTimeout); never throws.
    ~ThreadClass();

    // Creates the system thread unless a stop was requested before (the thread then counts as
    // finished).
    void start();
    // Counts the thread as running from now on, before start() is called, for a worker whose
    // thread another thread makes later: its parent neither drops it as finished meanwhile nor
    // counts it out. A stop requested before that start() lets start() mark it finished.
    void expectStart() noexcept { finished_.store(false, std::memory_order_release); }
    void requestStop() noexcept { stop_.store(true, std::memory_order_release); }

    bool hasError() const noexcept { return error_.load(std::memory_order_acquire); }
    bool isStopRequested() const noexcept { return stop_.load(std::memory_order_acquire); }
    // How many shared references to the worker exist (the running body holds one).
    long ownerUseCount() const noexcept { return owner_.use_count(); }
    bool isFinished() const noexcept { return finished_.load(std::memory_order_acquire); }
    // Waits (at most kJoinTimeout) until the body has left its loop, so that another thread
    // may then touch what only the body touched. Returns at once on the body's own thread
    // and for a thread never started; true when the body is done.
    bool waitUntilFinished() noexcept;

    LoopStatistics& loopStatistics() noexcept { return statistics_; }
    const std::string& name() const noexcept { return name_; }

  private:
    void run();
    void markExited();

    std::weak_ptr<impl::QXBaseImpl> owner_;
    std::thread thread_;
    std::string name_;
    exception::ExceptionCarrier* carrier_;
    std::mutex threadLock_;  // held by the body for its whole run
    std::atomic<bool> error_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{true};  // a thread never started counts as finished
    std::atomic<std::thread::id> bodyId_{};  // the body's thread while it runs
    LoopStatistics statistics_;

    // Lets the destructor wait for the body's end with a time-out before joining.
    std::mutex exitMutex_;
    std::condition_variable exitCondition_;
    bool exited_ = false;
};

}  // namespace trlab
