// The session reaper: lets go of the client sessions that have ended, on a thread of its own at
// the sessions' priority, as soon as the listener hands them over. A session has torn itself
// down on its own thread already; what is left is to join that thread and give its stack back
// to the system, an unmapping that waits for every page fault of the process (the sessions'
// memory keeper makes thousands a second beside lagging readers). The listener, which greets
// new clients, must not wait for that, and ended sessions must not pile up behind a
// low-priority chore either.
//
// Making a thread waits for it too: the C library keeps the stacks of finished threads in a
// cache under one lock, and joining a thread (or the end of a detached one) puts its stack
// there and unmaps the stacks beyond the cache's size while holding that lock, which every
// thread creation takes. So the listener makes no thread either: the start of each new
// session's thread is among the chores handed over here, done on this thread between the
// joins, never beside them.
//
// It also does the listener's other work that may wait, in the order it is handed over: the
// listener's log lines (a line may wait for the log's lock and its file), the start of new
// sessions' threads and, when a new client found the sessions' registry busy, the search for
// an idle session to end (it waits for the registry, whose holder may wait for a session's
// lock).
//
// Ownership: the server root holds the facade as a child; the worker holds the ended sessions
//   and the chores handed over until its next step.
// Lifetime: what is handed over after its thread has ended is let go of, or done, on the
//   thread that hands it over.
// Thread-safety: take() and hand() may be called from any thread; the rest belongs to the
//   worker's thread.
#pragma once

#include <functional>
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
    // Does the chores still handed over (log lines of the last moments among them).
    ~SessionReaperImpl() override;

    void pre() override;
    void run() override;
    // Lets go of what was handed over before its thread ends, and from then on takes nothing
    // more: what comes later is done on the caller's thread (the server is going down). So no
    // chore waits for the reaper's destruction, such as the start of a session the server
    // waits for.
    void post() override;

    // Takes ended sessions (finished workers) to let go of at once.
    void take(std::vector<std::shared_ptr<QXBase>> ended);
    // Takes a chore to do at once, after those handed over before it.
    void hand(std::function<void()> chore);

  private:
    static void doChores(const std::vector<std::function<void()>>& chores);

    std::mutex lock_;
    std::vector<std::shared_ptr<QXBase>> ended_;  // guarded by lock_
    std::vector<std::function<void()>> chores_;   // guarded by lock_
    bool closed_ = false;                         // guarded by lock_; set by post()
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
