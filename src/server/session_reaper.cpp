#include "server/session_reaper.h"

#include <chrono>
#include <iterator>
#include <utility>

#include "platform/doorbell.h"

namespace trlab {

namespace impl {

SessionReaperImpl::SessionReaperImpl(exception::ExceptionCarrier& carrier)
    : QXBaseImpl("SessionReaper", carrier) {
    setDoorbell(std::make_shared<Doorbell>());
}

void SessionReaperImpl::pre() {
    setThreadPriority(PRIORITY_NORMAL);
}

void SessionReaperImpl::run() {
    // Taken first: whatever is handed over or a stop request after it ends the wait below.
    const std::uint64_t mark = doorbell()->mark();
    std::vector<std::shared_ptr<QXBase>> ended;
    {
        std::lock_guard hold(lock_);
        ended.swap(ended_);
    }
    ended.clear();  // with no lock held: the sessions' threads are joined here
    waitForWork(mark, std::chrono::milliseconds(-1));
}

void SessionReaperImpl::take(std::vector<std::shared_ptr<QXBase>> ended) {
    if (ended.empty()) {
        return;
    }
    {
        std::lock_guard hold(lock_);
        ended_.insert(ended_.end(), std::make_move_iterator(ended.begin()),
                      std::make_move_iterator(ended.end()));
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
