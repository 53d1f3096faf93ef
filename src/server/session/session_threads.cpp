#include "server/session/session_threads.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "foundations/logging.h"
#include "foundations/thread_class.h"
#include "platform/doorbell.h"
#include "platform/thread_priority.h"
#include "platform/thread_start.h"

namespace trlab {

namespace impl {

namespace {

// How long the pool waits before it tries again to make a thread the system refused.
constexpr std::chrono::seconds kRetryAfterRefusal{1};

}  // namespace

SessionThreadsImpl::SessionThreadsImpl(exception::ExceptionCarrier& carrier, std::size_t most)
    : QXBaseImpl("SessionThreads", carrier), most_(std::max<std::size_t>(most, 1)) {
    setDoorbell(std::make_shared<Doorbell>());
    // A session leaves the children on the thread that ran it, where it is destroyed; a pass
    // of the pool's own thread that took it out would hold it, and it might end there.
    takeChildrenOutItself();
    // Room for every thread up front: a thread just made is never lost to a growing vector.
    threads_.reserve(most_);
}

SessionThreadsImpl::~SessionThreadsImpl() {
    // Only when the pool's own thread never ran its end (post): its threads go here, once the
    // sessions they run have been told to stop.
    {
        std::lock_guard hold(lock_);
        closing_ = true;
    }
    QXBaseImpl::stop();
    work_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void SessionThreadsImpl::pre() {
    setThreadPriority(PRIORITY_NORMAL);
}

std::size_t SessionThreadsImpl::wanted() const {
    const std::size_t free = made_ - busy_;
    const std::size_t need = waiting_.size() + kSpare;
    if (need <= free || made_ >= most_) {
        return 0;
    }
    return std::min(need - free, most_ - made_);
}

void SessionThreadsImpl::run() {
    // Taken first: a session handed over after it rings for another pass.
    const std::uint64_t mark = doorbell()->mark();
    std::size_t make = 0;
    {
        std::lock_guard hold(lock_);
        if (!closing_) {
            make = wanted();
            made_ += make;
        }
    }
    bool refused = false;
    for (std::size_t i = 0; i < make; ++i) {
        try {
            threads_.push_back(platform::startThreadAtNormalPriority([this] { serve(); }));
        } catch (const std::exception& e) {
            {
                std::lock_guard hold(lock_);
                made_ -= make - i;
            }
            QX_LOG(logging::error)
                << "Can't make a thread for client sessions (" << e.what() << "); tried again in "
                << std::chrono::seconds(kRetryAfterRefusal).count() << " s.";
            refused = true;
            break;
        }
    }
    waitForWork(mark, refused ? std::chrono::milliseconds(kRetryAfterRefusal)
                              : std::chrono::milliseconds(-1));
}

void SessionThreadsImpl::post() {
    {
        std::lock_guard hold(lock_);
        closing_ = true;
    }
    // Every session handed over is among the children by now, one handed over while the stop
    // came down the tree too: each is stopped, and the threads run what waits to its end.
    QXBaseImpl::stop();
    work_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
    threads_.clear();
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
            ask = wanted() > 0;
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

void SessionThreadsImpl::serve() {
    for (;;) {
        // A thread that runs a session bears its name (the body sets it), one that waits the
        // pool's: a listing of the process's threads tells them apart.
        platform::setCurrentThreadName(name());
        std::shared_ptr<QXBase> session;
        bool ask = false;
        {
            std::unique_lock hold(lock_);
            ++idle_;
            work_.wait(hold, [this] { return closing_ || !waiting_.empty(); });
            --idle_;
            if (waiting_.empty()) {
                return;  // closing, and nothing left to run
            }
            session = std::move(waiting_.front());
            waiting_.pop_front();
            ++busy_;
            ask = wanted() > 0;
        }
        if (ask) {
            doorbell()->ring();
        }
        session->worker()->thread()->runHere();
        removeChild(session);
        // Its last holder (the pool's own thread does not prune the children): what is left of
        // the session goes here.
        session.reset();
        std::lock_guard hold(lock_);
        --busy_;
    }
}

std::size_t SessionThreadsImpl::threadCount() {
    std::lock_guard hold(lock_);
    return made_;
}

std::size_t SessionThreadsImpl::idleCount() {
    std::lock_guard hold(lock_);
    return idle_;
}

}  // namespace impl

SessionThreads::SessionThreads(exception::ExceptionCarrier& carrier, std::size_t most)
    : QXBase(std::make_shared<impl::SessionThreadsImpl>(carrier, most)) {}

std::shared_ptr<impl::SessionThreadsImpl> SessionThreads::getImpl() const {
    return std::static_pointer_cast<impl::SessionThreadsImpl>(worker_);
}

}  // namespace trlab
