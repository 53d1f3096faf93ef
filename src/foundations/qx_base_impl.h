#pragma once
// The worker base of every long-lived active component. A worker supplies pre() (once, on
// its thread), run() (one pass, repeated until stopped) and post() (once at the end), and
// holds the facades of its children: start, stop, the finished test, the class log and the
// loop statistics pass down the tree, and after every pass the worker's thread stops
// children that failed and drops children that have finished.
//
// An exception that escapes pre/run/post ends the thread: a QXException first passes
// translateQXException (an I/O error becomes a QXDeviceException), then the thread's error
// flag is set and the exception goes to the worker's ExceptionCarrier.
//
// Ownership: created by its facade and shared with it; the worker owns its ThreadClass and
//   its children's facades. The destructor does not stop the children.
// Thread-safety: the tree operations may be called from any thread; the children list is
//   guarded by a reader-writer lock, always taken down the tree, never up.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace trlab {

class Doorbell;
class QXBase;
class ThreadClass;

namespace exception {
class ExceptionCarrier;
}

namespace impl {

class QXBaseImpl {
  public:
    enum QXPriority : int {
        PRIORITY_LOW = -1,
        PRIORITY_NORMAL = 0,
        PRIORITY_TIME_CRITICAL = 1,
    };

    QXBaseImpl(std::string name, exception::ExceptionCarrier& carrier);
    QXBaseImpl(const QXBaseImpl&) = delete;
    QXBaseImpl& operator=(const QXBaseImpl&) = delete;
    virtual ~QXBaseImpl();

    virtual void start();
    virtual void stop();
    virtual bool hasError();
    virtual bool isFinished();
    // Whether the thread has not been asked to stop.
    virtual bool isRunning();
    virtual void pre() = 0;
    virtual void run() = 0;
    virtual void post();
    // Always throws: rethrows the exception, a QXIOException as a QXDeviceException that
    // carries the original as its nested exception.
    [[noreturn]] virtual void translateQXException(std::exception_ptr exception);
    // Logs seven status lines about this worker.
    virtual void logClassData();

    // Made by the QXBase constructor, once a shared pointer to the worker exists.
    void createThread(std::weak_ptr<QXBaseImpl> self);

    void addChild(std::shared_ptr<QXBase> child);
    void addChildren(const std::vector<std::shared_ptr<QXBase>>& children);
    void addAndStartChild(std::shared_ptr<QXBase> child);
    // Takes the child out of the children (nothing when it is not among them); the caller's
    // reference stays.
    void removeChild(const std::shared_ptr<QXBase>& child);
    std::size_t childCount() const;

    void setLoopStatistics(bool enabled);
    void logClassDataTree();

    // Sets the calling thread's priority; a refusal is logged at debug and goes no further.
    // Values outside -1..1 change nothing.
    void setThreadPriority(QXPriority priority);
    // Sets the calling thread's priority; throws QXException when the system refuses.
    static void setPriorityOfCurrentThread(QXPriority priority);

    const std::string& name() const noexcept { return name_; }
    const std::shared_ptr<ThreadClass>& thread() const noexcept { return thread_; }

    // Stops failed children and drops finished ones (letGoOf). Runs on the worker's own thread
    // after every pass, unless the worker takes its children out itself.
    void pruneChildren();
    // Lets go of children that have finished, with no lock held: here by default, where
    // their workers may end. A worker whose thread must not wait for that (their threads'
    // stacks given back to the system) hands them to another thread.
    virtual void letGoOf(std::vector<std::shared_ptr<QXBase>> finished);

    // The doorbell of a worker whose passes block until work arrives (null for the others):
    // a stop request rings it, and so does the facade when it lets go of the worker, so that
    // a blocked pass ends and the thread sees what happened.
    const std::shared_ptr<Doorbell>& doorbell() const noexcept { return doorbell_; }

    // Whether a pass that found no work may block on the doorbell: not once a stop was
    // requested or nobody but the worker's own thread holds it. Both ring the doorbell, but
    // the ring can come between the thread's look at them and the pass taking its mark; a
    // pass that takes its mark first and asks this after loses no such ring.
    bool mayBlock() const noexcept;
    // Blocks until a ring after `mark` or until `timeout` has passed (negative: no limit),
    // unless mayBlock says not to.
    void waitForWork(std::uint64_t mark, std::chrono::milliseconds timeout);

  protected:
    // Asks the worker's own thread to end after the current pass.
    void requestStop();
    // Set once, by the constructor of a worker that blocks on it.
    void setDoorbell(std::shared_ptr<Doorbell> doorbell) { doorbell_ = std::move(doorbell); }
    // Set once, by the constructor of a worker whose children are taken out where they end
    // (removeChild), so that its own thread never holds one of them: pruneChildren does
    // nothing.
    void takeChildrenOutItself() { prunesChildren_ = false; }

  private:
    std::string name_;
    exception::ExceptionCarrier* carrier_;
    std::shared_ptr<ThreadClass> thread_;
    std::vector<std::shared_ptr<QXBase>> children_;
    mutable std::shared_mutex childrenLock_;
    std::shared_ptr<Doorbell> doorbell_;
    bool prunesChildren_ = true;
};

}  // namespace impl
}  // namespace trlab
