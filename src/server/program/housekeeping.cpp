/*
 * Does the chores in steps on a low-priority thread: flush the log sums, give memory back when the
 * schedule says it is due, then wait. Each call of run() is one step, so repeating it is left to
 * the caller.
 */
#include "server/program/housekeeping.h"

#include <chrono>

#include "foundations/constants.h"
#include "foundations/log_summary.h"
#include "platform/doorbell.h"
#include "platform/memory_return.h"

namespace trlab {

namespace impl {

HousekeepingImpl::HousekeepingImpl(exception::ExceptionCarrier& carrier,
                                   std::function<std::size_t()> sessions)
    : QXBaseImpl("Housekeeping", carrier), sessions_(std::move(sessions)) {
    // Needed before the first step, since run() takes its mark from this doorbell.
    setDoorbell(std::make_shared<Doorbell>());
}

void HousekeepingImpl::pre() {
    setThreadPriority(PRIORITY_LOW);
}

void HousekeepingImpl::run() {
    // Taken first: a stop request after it ends the wait below.
    const std::uint64_t mark = doorbell()->mark();
    const auto now = std::chrono::steady_clock::now();
    ProcessLogSummary().flush(now);
    // Asked at every step with the current count, which is how the schedule learns that sessions
    // have ended.
    if (giveBack_.due(sessions_(), now)) {
        MemoryGiveBack();
    }
    waitForWork(mark, housekeepingStep);
}

}  // namespace impl

Housekeeping::Housekeeping(exception::ExceptionCarrier& carrier,
                           std::function<std::size_t()> sessions)
    : QXBase(std::make_shared<impl::HousekeepingImpl>(carrier, std::move(sessions))) {}

}  // namespace trlab
