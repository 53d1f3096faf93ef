// The housekeeping thread: the server's chores that can take long and that no client waits
// for, off the thread that greets new clients. Every step (housekeepingStep apart at the most)
// it writes the log's sums that are due without a new event of their kind (a log line may wait
// for its disk or console), and a little after client sessions have ended it hands the memory
// they used back to the system (MemoryGiveBackSchedule).
//
// Ownership: the server root holds the facade as a child; the worker holds the function that
//   counts the live sessions (the listener's).
// Thread-safety: the facade's operations may be called from any thread; the schedule belongs
//   to the worker's thread, which calls the session count.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "foundations/qx_base.h"
#include "foundations/qx_base_impl.h"
#include "server/memory/memory_give_back_schedule.h"

namespace trlab {

namespace impl {

class HousekeepingImpl : public QXBaseImpl {
  public:
    HousekeepingImpl(exception::ExceptionCarrier& carrier, std::function<std::size_t()> sessions);

    void pre() override;
    void run() override;

  private:
    std::function<std::size_t()> sessions_;
    MemoryGiveBackSchedule giveBack_;
};

}  // namespace impl

class Housekeeping : public QXBase {
  public:
    // `sessions` tells how many client sessions are alive, with the threads kept for them; called
    // on the housekeeping thread.
    Housekeeping(exception::ExceptionCarrier& carrier, std::function<std::size_t()> sessions);
    void pre() override { worker_->pre(); }
    void run() override { worker_->run(); }
};

}  // namespace trlab
