// The threads client sessions run on: a pool that grows as sessions need threads and keeps them
// for the next ones, so that starting a session makes no thread, joins none and waits for no
// other session's teardown. A session handed over (run) goes to an idle thread at once; when
// none is idle it waits for the next thread the pool makes or frees. The pool's own thread
// makes threads ahead of need, keeping kSpare idle beyond the sessions that wait, up to `most`
// threads in all, and does nothing else: making a thread waits for the C library's stack cache
// and for the process's page faults (the stack is mapped), and no greeting or session start
// waits for that. Threads are kept until the pool ends; none ends and gives its stack back
// while sessions come and go.
//
// A session's whole life runs on the pool's thread that takes it: its start, its steps, its
// teardown and, as the pool lets go of it there, its destruction. The thread then goes back to
// the pool.
//
// Ownership: the listener holds the facade as a child; the worker holds the sessions handed
//   over as its children (so a stop reaches them) until their run has ended, and owns its
//   threads.
// Lifetime: its threads are made by its own thread and joined as that thread ends (post),
//   once they have run every session handed over; a session handed over after that is stopped
//   and finished on the caller's thread.
// Thread-safety: run() and the counts may be called from any thread; run() waits for nothing
//   but the pool's lock, which is held only to hand a session over or take one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundations/qx_base.h"
#include "foundations/qx_base_impl.h"

namespace trlab {

namespace impl {

class SessionThreadsImpl : public QXBaseImpl {
  public:
    // Idle threads kept ready beyond the sessions that wait for one.
    static constexpr std::size_t kSpare = 8;

    // `most`: threads at most.
    SessionThreadsImpl(exception::ExceptionCarrier& carrier, std::size_t most);
    ~SessionThreadsImpl() override;

    void pre() override;
    // Makes threads while fewer are idle or on their way than wait plus kSpare; then waits to
    // be asked again.
    void run() override;
    // Stops every session handed over, lets the threads run what waits and joins them; ends
    // here what no thread took.
    void post() override;

    // Runs the session (a worker made to run on a lent thread) on one of the pool's threads.
    void run(std::shared_ptr<QXBase> session);

    // Threads made, and idle ones among them (tests and benchmarks).
    std::size_t threadCount();
    std::size_t idleCount();

  private:
    // A pool thread's life: takes sessions and runs each to its end, until the pool closes.
    void serve();
    // How many threads to make now to keep kSpare idle beyond the waiting sessions. The caller
    // holds lock_.
    std::size_t wanted() const;

    const std::size_t most_;
    std::mutex lock_;
    std::condition_variable work_;
    std::deque<std::shared_ptr<QXBase>> waiting_;  // guarded by lock_
    std::size_t idle_ = 0;                         // guarded by lock_
    std::size_t made_ = 0;                         // guarded by lock_: threads made or being made
    std::size_t busy_ = 0;                         // guarded by lock_: threads running a session
    bool closing_ = false;              // guarded by lock_: set by post(); nothing waits after it
    std::vector<std::thread> threads_;  // the pool's own thread's
};

}  // namespace impl

class SessionThreads : public QXBase {
  public:
    SessionThreads(exception::ExceptionCarrier& carrier, std::size_t most);
    void pre() override { worker_->pre(); }
    void run() override { worker_->run(); }
    std::shared_ptr<impl::SessionThreadsImpl> getImpl() const;
};

}  // namespace trlab
