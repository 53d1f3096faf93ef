#pragma once
// The thread of one worker. Its body runs the worker's pre() once, then repeats {loop
// statistics tick, run(), child pruning} until a stop is requested or the worker has lost
// every other owner, then post(). Failures are translated and handed to the exception
// carrier (see QXBaseImpl).
//
// The body runs on a thread of its own (start), or on a thread it does not own, lent by a pool
// (runElsewhere, then runHere on the pool's thread): the same body, flags and waits either way;
// only a thread of its own is joined when this object goes.
//
// Ownership: owned by its worker; holds the worker weakly. When the body drops the last
//   reference, the worker and this object are destroyed on the body's thread.
// Thread-safety: start/runElsewhere/requestStop and the flags may be used from any thread;
//   runHere on the lending thread only.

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
    // For a body that runs on a thread it does not own (a pool's): counts it as running from
    // now on, so that its parent neither drops it as finished nor counts it out while it waits
    // for that thread, and start() makes no thread for it. The lending thread then calls
    // runHere(); a stop requested before that lets runHere() return at once, finished.
    void runElsewhere() noexcept;
    // Runs the body on the calling thread, for a body made to runElsewhere(); once. Returns when
    // the body has ended; the worker may have been destroyed by then (and this object with it,
    // unless the caller holds it).
    void runHere();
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
    bool elsewhere_ = false;            // guarded by threadLock_: the body runs on a lent thread
    std::atomic<std::thread::id> bodyId_{};  // the body's thread while it runs
    LoopStatistics statistics_;

    // Lets the destructor wait for the body's end with a time-out before joining.
    std::mutex exitMutex_;
    std::condition_variable exitCondition_;
    bool exited_ = false;
};

}  // namespace trlab
