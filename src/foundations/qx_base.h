#pragma once
// The facade of every long-lived active component. A concrete facade creates its worker
// (derived from impl::QXBaseImpl) with a name and an exception carrier and hands it to this
// constructor, which gives the worker its thread. Start, stop and the state tests forward
// to the worker and pass down the worker's tree of children.
//
// Ownership: the facade holds its worker by shared pointer; the worker's thread holds it
//   only weakly, so dropping every facade ends the thread after its current pass.
//   The destructor neither stops nor joins anything; it rings the worker's doorbell (if
//   any) after letting go, so that a pass blocked on it ends.
// Thread-safety: all operations may be called from any thread.

#include <memory>

namespace trlab {

namespace impl {
class QXBaseImpl;
}

class QXBase {
  public:
    explicit QXBase(std::shared_ptr<impl::QXBaseImpl> worker);
    QXBase(const QXBase&) = delete;
    QXBase& operator=(const QXBase&) = delete;
    virtual ~QXBase();

    // Starts the worker's thread, then every child's.
    virtual void start();
    // Asks every child, then the own thread, to end after the current pass; does not wait.
    virtual void stop();
    // Whether the worker's thread ended on an exception.
    virtual bool hasError();
    // Forwarders to the worker's steps.
    virtual void pre() = 0;
    virtual void run() = 0;
    // True when the own thread and every child's thread have ended (or never started).
    virtual bool isFinished();
    // Logs the class data of the worker and its whole subtree.
    virtual void logClassDataTree();

    void setLoopStatistics(bool enabled);

    const std::shared_ptr<impl::QXBaseImpl>& worker() const noexcept { return worker_; }

  protected:
    std::shared_ptr<impl::QXBaseImpl> worker_;
};

}  // namespace trlab
