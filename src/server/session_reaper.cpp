/*
 * Takes slow work off its callers' threads: take() and hand() only queue under the lock and ring
 * the doorbell. Each run() swaps both lists out, releases the ended sessions, does the chores in
 * order, then waits for the next ring. post() closes the queues, after which callers do their own
 * work.
 */
#include "server/session_reaper.h"

#include <chrono>
#include <exception>
#include <iterator>
#include <utility>

#include "foundations/logging.h"
#include "platform/doorbell.h"

namespace trlab {

namespace impl {

SessionReaperImpl::SessionReaperImpl(exception::ExceptionCarrier& carrier)
    : QXBaseImpl("SessionReaper", carrier) {
    // Set here, so that take() and hand() can ring before the thread has started.
    setDoorbell(std::make_shared<Doorbell>());
}

SessionReaperImpl::~SessionReaperImpl() {
    QXBaseImpl::stop();
    // Chores can still be queued here if post() has not run.
    std::vector<std::function<void()>> chores;
    {
        std::lock_guard hold(lock_);
        chores.swap(chores_);
    }
    doChores(chores);
}

// Each chore has its own try block, so one that throws a std::exception does not keep the rest
// from running.
void SessionReaperImpl::doChores(const std::vector<std::function<void()>>& chores) {
    for (const auto& chore : chores) {
        try {
            chore();
        } catch (const std::exception& e) {
            QX_LOG(logging::error) << "A chore of the listener failed: " << e.what();
        }
    }
}

void SessionReaperImpl::pre() {
    setThreadPriority(PRIORITY_NORMAL);
}

void SessionReaperImpl::run() {
    // Taken first: whatever is handed over or a stop request after it ends the wait below.
    const std::uint64_t mark = doorbell()->mark();
    std::vector<std::shared_ptr<QXBase>> ended;
    std::vector<std::function<void()>> chores;
    {
        std::lock_guard hold(lock_);
        ended.swap(ended_);
        chores.swap(chores_);
    }
    // With no lock held: the sessions' threads are joined here, the log written.
    ended.clear();
    doChores(chores);
    waitForWork(mark, std::chrono::milliseconds(-1));
}

void SessionReaperImpl::post() {
    std::vector<std::shared_ptr<QXBase>> ended;
    std::vector<std::function<void()>> chores;
    {
        std::lock_guard hold(lock_);
        // Set under the same lock as the swaps: a hand-over is either in these lists or sees
        // closed_, and none is left behind in between.
        closed_ = true;
        ended.swap(ended_);
        chores.swap(chores_);
    }
    ended.clear();
    doChores(chores);
}

void SessionReaperImpl::take(std::vector<std::shared_ptr<QXBase>> ended) {
    if (ended.empty()) {
        return;
    }
    {
        std::lock_guard hold(lock_);
        if (closed_) {
            return;  // let go of here, with no lock held
        }
        // Moved, not copied, so that the caller's vector keeps no reference that would end a
        // session on its thread.
        ended_.insert(ended_.end(), std::make_move_iterator(ended.begin()),
                      std::make_move_iterator(ended.end()));
    }
    doorbell()->ring();
}

void SessionReaperImpl::hand(std::function<void()> chore) {
    {
        std::lock_guard hold(lock_);
        if (!closed_) {
            chores_.push_back(std::move(chore));
            // A moved-from std::function has an unspecified state; cleared, it tells the test
            // below that the chore was queued.
            chore = nullptr;
        }
    }
    if (chore) {
        // Done after lock_ is released, since a chore may itself call hand(), and the mutex is not
        // recursive.
        doChores({chore});
        return;
    }
    doorbell()->ring();
}

}  // namespace impl

SessionReaper::SessionReaper(exception::ExceptionCarrier& carrier)
    : QXBase(std::make_shared<impl::SessionReaperImpl>(carrier)) {}

std::shared_ptr<impl::SessionReaperImpl> SessionReaper::getImpl() const {
    return std::static_pointer_cast<impl::SessionReaperImpl>(worker_);
}

}  // namespace trlab
