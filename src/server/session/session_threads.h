// The threads client sessions run on: a pool that grows as sessions need threads and keeps them
// for the next ones, so that starting a session makes no thread, joins none and waits for no
// other session's teardown. A session handed over (run) goes to an idle thread at once; when
// none is idle it waits for the next thread the pool makes or frees.
//
// The pool keeps kSpare free threads beyond the sessions that wait, up to `most` in all (the
// listener gives twice the session limit plus kSpare). A thread counts as free again as soon as
// its session's run has ended (its teardown done), while it still lets go of the session: no
// thread is made for a session it takes a moment later, so a burst of short sessions is not
// given a thread each. Only the pool's own thread makes threads, one after another, asking under
// the pool's lock before each whether it is still wanted. A thread takes a waiting session before
// it does anything else, so a burst's sessions are taken by the threads made so far, and by those
// whose sessions end, while the rest are still being made; none waits behind thread creation
// (with a new thread making two more before it took a session, a burst of 1,000 short sessions
// waited seconds behind clone and stack mappings on a loaded machine, and got about a thread
// each). An idle thread beyond the spare ends after kKeepAlive and the pool's thread joins it.
// The keep-alive outlasts the stalls of a busy machine: with 2 s, 300 clients coming and going
// beside full-rate streams, every core busy, ended and made hundreds of threads every few
// seconds (each maps or unmaps its stack), and their answers came later than with threads kept
// for good. A thread the system refuses is tried again after kRetryAfterRefusal on the pool's
// clock, its line summed.
//
// A session's whole life runs on the pool's thread that takes it: its start, its steps, its
// teardown and, as the pool lets go of it there, its destruction. The thread then goes back to
// the pool.
//
// Ownership: the listener holds the facade as a child; the worker holds the sessions handed
//   over as its children (so a stop reaches them) until their run has ended, and owns its
//   threads.
// Lifetime: its own thread joins the threads that ended for want of work, and the rest as it
//   ends (post), once they have run every session handed over; a session handed over after
//   that is stopped and finished on the caller's thread.
// Thread-safety: run() and the counts may be called from any thread; run() waits for nothing
//   but the pool's lock, which is held only to hand a session over, take one or count a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "foundations/qx_base.h"
#include "foundations/qx_base_impl.h"

namespace trlab {

namespace impl {

class SessionThreadsImpl : public QXBaseImpl {
  public:
    using Clock = std::chrono::steady_clock;
    // Starts a thread that runs the body; throws (std::system_error) when the system refuses.
    using ThreadStart = std::function<std::thread(std::function<void()>)>;

    // Idle threads kept ready beyond the sessions that wait for one.
    static constexpr std::size_t kSpare = 8;
    // How long an idle thread beyond the spare waits for a session before it ends.
    static constexpr std::chrono::milliseconds kKeepAlive{10000};
    // How long the pool waits before it tries again to make a thread the system refused.
    static constexpr std::chrono::milliseconds kRetryAfterRefusal{1000};

    struct Settings {
        std::chrono::milliseconds keepAlive = kKeepAlive;
        std::chrono::milliseconds retryAfterRefusal = kRetryAfterRefusal;
        ThreadStart startThread;  // empty: platform::startThreadAtNormalPriority
    };

    // `most`: threads at most.
    SessionThreadsImpl(exception::ExceptionCarrier& carrier, std::size_t most);
    SessionThreadsImpl(exception::ExceptionCarrier& carrier, std::size_t most, Settings settings);
    ~SessionThreadsImpl() override;

    void pre() override;
    // Joins the threads that ended, makes threads while fewer are free (idle, on their way or
    // letting go of a session that has ended) than wait plus kSpare (none before a refusal's
    // retry time), then waits to be asked again.
    void run() override;
    // Stops every session handed over, lets the threads run what waits and joins them; ends
    // here what no thread took.
    void post() override;

    // Runs the session (a worker made to run on a lent thread) on one of the pool's threads.
    void run(std::shared_ptr<QXBase> session);

    // Threads made, on their way or ended and not yet joined, and idle ones among them.
    std::size_t threadCount();
    std::size_t idleCount();

  private:
    // A pool thread and whether it has ended for want of work (then its own thread joins it).
    struct Slot {
        std::thread thread;
        bool ended = false;
    };
    using SlotRef = std::list<Slot>::iterator;

    // A pool thread's life: takes sessions and runs each to its end, until the pool closes or
    // it has been idle beyond the spare for the keep-alive.
    void serve(SlotRef slot);
    // Makes threads, one after another, while more are wanted.
    void grow();
    // How many threads to make now to keep kSpare free beyond the waiting sessions. The caller
    // holds lock_.
    std::size_t wanted(Clock::time_point now) const;
    // Whether an idle thread may end: more are idle or on their way than wait plus kSpare. The
    // caller holds lock_.
    bool surplus() const;
    // Joins the threads that ended for want of work.
    void joinEnded();
    // Closes the pool: stops the sessions, waits for threads on their way and joins every
    // thread once it has run what waits.
    void closeAndJoin();

    const std::size_t most_;
    const Settings settings_;
    std::mutex lock_;
    std::condition_variable work_;     // a session waits, or the pool closes
    std::condition_variable started_;  // a thread on its way has been made or refused
    std::deque<std::shared_ptr<QXBase>> waiting_;  // guarded by lock_
    std::list<Slot> threads_;                      // guarded by lock_
    std::list<Slot> ended_;  // guarded by lock_: threads ended for want of work, to be joined
    std::size_t idle_ = 0;                         // guarded by lock_
    std::size_t made_ = 0;       // guarded by lock_: threads made or on their way, not ended
    std::size_t busy_ = 0;       // guarded by lock_: threads whose session runs (until it ends)
    std::size_t starting_ = 0;   // guarded by lock_: threads on their way
    std::size_t unjoined_ = 0;   // guarded by lock_: threads ended for want of work, not joined
    Clock::time_point retryAt_;  // guarded by lock_: no thread is made before it
    bool closing_ = false;       // guarded by lock_: set by post(); nothing waits after it
};

}  // namespace impl

class SessionThreads : public QXBase {
  public:
    SessionThreads(exception::ExceptionCarrier& carrier, std::size_t most);
    SessionThreads(exception::ExceptionCarrier& carrier, std::size_t most,
                   impl::SessionThreadsImpl::Settings settings);
    void pre() override { worker_->pre(); }
    void run() override { worker_->run(); }
    std::shared_ptr<impl::SessionThreadsImpl> getImpl() const;
};

}  // namespace trlab
