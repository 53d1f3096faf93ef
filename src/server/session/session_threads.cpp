#include "server/session/session_threads.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "foundations/log_summary.h"
#include "foundations/thread_class.h"
#include "platform/doorbell.h"
#include "platform/thread_priority.h"
#include "platform/thread_start.h"

namespace trlab {

namespace impl {

namespace {

// What the exception in flight says.
std::string failureText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

SessionThreadsImpl::SessionThreadsImpl(exception::ExceptionCarrier& carrier, std::size_t most)
    : SessionThreadsImpl(carrier, most, Settings{}) {}

SessionThreadsImpl::SessionThreadsImpl(exception::ExceptionCarrier& carrier, std::size_t most,
                                       Settings settings)
    : QXBaseImpl("SessionThreads", carrier),
      most_(std::max<std::size_t>(most, 1)),
      settings_(std::move(settings)) {
    setDoorbell(std::make_shared<Doorbell>());
    // A session leaves the children on the thread that ran it, where it is destroyed; a pass
    // of the pool's own thread that took it out would hold it, and it might end there.
    takeChildrenOutItself();
}

SessionThreadsImpl::~SessionThreadsImpl() {
    // Only when the pool's own thread never ran its end (post): its threads go here, once the
    // sessions they run have been told to stop.
    closeAndJoin();
}

void SessionThreadsImpl::pre() {
    setThreadPriority(PRIORITY_NORMAL);
}

std::size_t SessionThreadsImpl::wanted(Clock::time_point now) const {
    if (closing_ || now < retryAt_) {
        return 0;
    }
    const std::size_t free = made_ - busy_;
    const std::size_t need = waiting_.size() + kSpare;
    if (need <= free || made_ >= most_) {
        return 0;
    }
    return std::min(need - free, most_ - made_);
}

bool SessionThreadsImpl::surplus() const {
    return made_ - busy_ > waiting_.size() + kSpare;
}

void SessionThreadsImpl::run() {
    // Taken first: a session handed over after it rings for another pass.
    const std::uint64_t mark = doorbell()->mark();
    joinEnded();
    grow();
    // After a refusal the next try comes at its time, however often new sessions ring.
    std::chrono::milliseconds wait{-1};
    {
        std::lock_guard hold(lock_);
        const auto now = Clock::now();
        if (!closing_ && now < retryAt_) {
            wait = std::chrono::ceil<std::chrono::milliseconds>(retryAt_ - now);
        }
    }
    waitForWork(mark, wait);
}

void SessionThreadsImpl::grow() {
    for (;;) {
        // The thread's entry is made outside the lock and moved in under it.
        std::list<Slot> entry(1);
        const SlotRef slot = entry.begin();
        {
            std::lock_guard hold(lock_);
            if (wanted(Clock::now()) == 0) {
                return;
            }
            ++made_;
            ++starting_;
            threads_.splice(threads_.end(), entry);
        }
        std::thread thread;
        try {
            thread = settings_.startThread ? settings_.startThread([this, slot] { serve(slot); })
                                           : platform::startThreadAtNormalPriority(
                                                 [this, slot] { serve(slot); });
        } catch (...) {
            {
                std::lock_guard hold(lock_);
                --made_;
                --starting_;
                entry.splice(entry.end(), threads_, slot);
                retryAt_ = Clock::now() + settings_.retryAfterRefusal;
            }
            started_.notify_all();
            QX_LOG_SUMMED(LogSummaryKind::SessionFailed)
                << "Can't make a thread for client sessions (" << failureText()
                << "); tried again in "
                << std::chrono::duration<double>(settings_.retryAfterRefusal).count() << " s.";
            // The pool's own thread takes another pass, which waits for the time to try again.
            doorbell()->ring();
            return;
        }
        bool ended = false;
        {
            std::lock_guard hold(lock_);
            slot->thread = std::move(thread);
            --starting_;
            ended = slot->ended;
        }
        started_.notify_all();
        if (ended) {
            doorbell()->ring();  // to be joined
        }
    }
}

void SessionThreadsImpl::joinEnded() {
    std::list<Slot> ended;
    {
        std::lock_guard hold(lock_);
        ended.splice(ended.end(), ended_);
        // One whose maker has not yet handed its thread over waits for the next pass.
        for (auto it = ended.begin(); it != ended.end();) {
            const auto next = std::next(it);
            if (!it->thread.joinable()) {
                ended_.splice(ended_.end(), ended, it);
            }
            it = next;
        }
    }
    for (Slot& slot : ended) {
        slot.thread.join();
    }
    // Counted until here: what a thread held goes back with its exit (its stack, its
    // allocator cache), and the memory give-back follows the count.
    std::lock_guard hold(lock_);
    unjoined_ -= ended.size();
}

void SessionThreadsImpl::closeAndJoin() {
    {
        std::lock_guard hold(lock_);
        closing_ = true;
    }
    // Every session handed over is among the children by now, one handed over while the stop
    // came down the tree too: each is stopped, and the threads run what waits to its end.
    QXBaseImpl::stop();
    work_.notify_all();
    std::list<Slot> all;
    {
        std::unique_lock hold(lock_);
        started_.wait(hold, [this] { return starting_ == 0; });
        all.splice(all.end(), threads_);
        all.splice(all.end(), ended_);
    }
    for (Slot& slot : all) {
        if (slot.thread.joinable()) {
            slot.thread.join();
        }
    }
}

void SessionThreadsImpl::post() {
    closeAndJoin();
    // What no thread took (none was made yet): ended here, stopped, without running.
    std::deque<std::shared_ptr<QXBase>> left;
    {
        std::lock_guard hold(lock_);
        left.swap(waiting_);
    }
    for (auto& session : left) {
        session->worker()->thread()->runHere();
        removeChild(session);
    }
}

void SessionThreadsImpl::run(std::shared_ptr<QXBase> session) {
    const std::shared_ptr<ThreadClass>& thread = session->worker()->thread();
    bool wake = false;
    bool ask = false;
    {
        std::lock_guard hold(lock_);
        if (!closing_) {
            thread->runElsewhere();
            addChild(session);
            waiting_.push_back(std::move(session));
            wake = idle_ > 0;
            ask = wanted(Clock::now()) > 0;
        }
    }
    if (session) {
        // The pool has ended (the server is going down): the session ends here without running.
        session->stop();
        thread->runElsewhere();
        thread->runHere();
        return;
    }
    if (wake) {
        work_.notify_one();
    }
    if (ask) {
        doorbell()->ring();
    }
}

void SessionThreadsImpl::serve(SlotRef slot) {
    const auto ready = [this] { return closing_ || !waiting_.empty(); };
    bool named = false;
    for (;;) {
        std::shared_ptr<QXBase> session;
        bool ask = false;
        {
            std::unique_lock hold(lock_);
            // A session that waits is taken before anything else: the thread waits for work
            // only when none does.
            if (waiting_.empty() && !named) {
                // A thread that waits bears the pool's name (see below); named outside the lock.
                hold.unlock();
                platform::setCurrentThreadName(name());
                named = true;
                hold.lock();
            }
            if (waiting_.empty()) {
                ++idle_;
                while (!work_.wait_for(hold, settings_.keepAlive, ready)) {
                    if (surplus()) {
                        // Idle for the keep-alive beyond the spare: it ends, and the pool's
                        // own thread joins it.
                        --idle_;
                        --made_;
                        ++unjoined_;
                        ended_.splice(ended_.end(), threads_, slot);
                        slot->ended = true;
                        hold.unlock();
                        doorbell()->ring();
                        return;
                    }
                }
                --idle_;
                if (waiting_.empty()) {
                    return;  // closing, and nothing left to run
                }
            }
            session = std::move(waiting_.front());
            waiting_.pop_front();
            ++busy_;
            ask = wanted(Clock::now()) > 0;
        }
        if (ask) {
            doorbell()->ring();
        }
        session->worker()->thread()->runHere();
        {
            // Its run has ended: the thread only lets go of the session now, and counts as free,
            // so that no thread is made for a session it will take in a moment.
            std::lock_guard hold(lock_);
            --busy_;
        }
        removeChild(session);
        // Its last holder (the pool's own thread does not prune the children): what is left of
        // the session goes here.
        session.reset();
        // A thread that runs a session bears its name (the body sets it), one that waits the
        // pool's: a listing of the process's threads tells them apart.
        platform::setCurrentThreadName(name());
        named = true;
    }
}

std::size_t SessionThreadsImpl::threadCount() {
    std::lock_guard hold(lock_);
    return made_ + unjoined_;
}

std::size_t SessionThreadsImpl::idleCount() {
    std::lock_guard hold(lock_);
    return idle_;
}

}  // namespace impl

SessionThreads::SessionThreads(exception::ExceptionCarrier& carrier, std::size_t most)
    : SessionThreads(carrier, most, impl::SessionThreadsImpl::Settings{}) {}

SessionThreads::SessionThreads(exception::ExceptionCarrier& carrier, std::size_t most,
                               impl::SessionThreadsImpl::Settings settings)
    : QXBase(std::make_shared<impl::SessionThreadsImpl>(carrier, most, std::move(settings))) {}

std::shared_ptr<impl::SessionThreadsImpl> SessionThreads::getImpl() const {
    return std::static_pointer_cast<impl::SessionThreadsImpl>(worker_);
}

}  // namespace trlab
