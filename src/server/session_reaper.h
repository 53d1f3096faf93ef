// The session reaper: lets go of the client sessions that have ended, on a thread of its own at
// the sessions' priority, as soon as the listener hands them over. A session has torn itself
// down on its own thread already; what is left is to join that thread and give its stack back
// to the system, an unmapping that waits for every page fault of the process (the sessions'
// memory keeper makes thousands a second beside lagging readers). The listener, which greets
// new clients, must not wait for that, and ended sessions must not pile up behind a
// low-priority chore either.
//
// Ownership: the server root holds the facade as a child; the worker holds the ended sessions
//   handed over until its next step.
// Lifetime: what is handed over after its thread has ended goes with the worker.
// Thread-safety: take() may be called from any thread; the rest belongs to the worker's thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "foundations/qx_base.h"
#include "foundations/qx_base_impl.h"

namespace trlab {

namespace impl {

class SessionReaperImpl : public QXBaseImpl {
  public:
    explicit SessionReaperImpl(exception::ExceptionCarrier& carrier);

    void pre() override;
    void run() override;

    // Takes ended sessions (finished workers) to let go of at once.
    void take(std::vector<std::shared_ptr<QXBase>> ended);

  private:
    std::mutex lock_;
    std::vector<std::shared_ptr<QXBase>> ended_;  // guarded by lock_
};

}  // namespace impl

class SessionReaper : public QXBase {
  public:
    explicit SessionReaper(exception::ExceptionCarrier& carrier);
    void pre() override { worker_->pre(); }
    void run() override { worker_->run(); }
    std::shared_ptr<impl::SessionReaperImpl> getImpl() const;
};

}  // namespace trlab
