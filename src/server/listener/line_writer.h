// The writer of the log lines a thread that must never wait for the log hands over (the
// listener, which greets new clients): on a thread of its own, in the order handed over, and
// nothing else, so that no line waits behind other work. A line may wait for the log's lock
// and its file there; the thread that handed it over goes on at once.
//
// Ownership: the listener holds the facade as a child; the worker holds the lines handed over
//   until it writes them.
// Lifetime: what is handed over before its thread ends is written by that thread on its way
//   out (post); what comes later is written on the caller's thread (the server is going down).
// Thread-safety: hand() may be called from any thread; the rest belongs to the worker's thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "foundations/log_summary.h"
#include "foundations/qx_base.h"
#include "foundations/qx_base_impl.h"

namespace trlab {

namespace impl {

class LineWriterImpl : public QXBaseImpl {
  public:
    explicit LineWriterImpl(exception::ExceptionCarrier& carrier);
    // Writes what is still handed over (when its thread never ran).
    ~LineWriterImpl() override;

    void pre() override;
    void run() override;
    // Writes what was handed over before its thread ends, and from then on takes nothing more.
    void post() override;

    // Takes the lines out of `lines` (a LogSummary::Deferral's hand-off) to write them after
    // those handed over before.
    void hand(std::vector<LogSummary::Line>& lines);

  private:
    // Takes what waits, and closes when `close`.
    std::vector<LogSummary::Line> take(bool close);

    std::mutex lock_;
    std::vector<LogSummary::Line> lines_;  // guarded by lock_
    bool closed_ = false;                  // guarded by lock_; set by post()
};

}  // namespace impl

class LineWriter : public QXBase {
  public:
    explicit LineWriter(exception::ExceptionCarrier& carrier);
    void pre() override { worker_->pre(); }
    void run() override { worker_->run(); }
    std::shared_ptr<impl::LineWriterImpl> getImpl() const;
};

}  // namespace trlab
