#include "server/listener/line_writer.h"

#include <chrono>
#include <iterator>
#include <utility>

#include "platform/doorbell.h"

namespace trlab {

namespace impl {

LineWriterImpl::LineWriterImpl(exception::ExceptionCarrier& carrier)
    : QXBaseImpl("LineWriter", carrier) {
    setDoorbell(std::make_shared<Doorbell>());
}

LineWriterImpl::~LineWriterImpl() {
    LogSummary::writeLines(take(true));
}

void LineWriterImpl::pre() {
    setThreadPriority(PRIORITY_NORMAL);
}

std::vector<LogSummary::Line> LineWriterImpl::take(bool close) {
    std::vector<LogSummary::Line> taken;
    std::lock_guard hold(lock_);
    closed_ = closed_ || close;
    taken.swap(lines_);
    return taken;
}

void LineWriterImpl::run() {
    // Taken first: lines handed over after it, or a stop request, end the wait below.
    const std::uint64_t mark = doorbell()->mark();
    LogSummary::writeLines(take(false));  // with no lock held
    waitForWork(mark, std::chrono::milliseconds(-1));
}

void LineWriterImpl::post() {
    LogSummary::writeLines(take(true));
}

void LineWriterImpl::hand(std::vector<LogSummary::Line>& lines) {
    if (lines.empty()) {
        return;
    }
    {
        std::lock_guard hold(lock_);
        if (!closed_) {
            lines_.insert(lines_.end(), std::make_move_iterator(lines.begin()),
                          std::make_move_iterator(lines.end()));
            lines.clear();
        }
    }
    if (!lines.empty()) {
        // Its thread has ended: written here, by the caller (LogSummary::Deferral writes what
        // its hand-off leaves).
        return;
    }
    doorbell()->ring();
}

}  // namespace impl

LineWriter::LineWriter(exception::ExceptionCarrier& carrier)
    : QXBase(std::make_shared<impl::LineWriterImpl>(carrier)) {}

std::shared_ptr<impl::LineWriterImpl> LineWriter::getImpl() const {
    return std::static_pointer_cast<impl::LineWriterImpl>(worker_);
}

}  // namespace trlab
