#include "server/session_write_queue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "foundations/constants.h"
#include "foundations/logging.h"

namespace trlab {

namespace {

// The grace time as hh:mm:ss.
std::string graceTimeText() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(sessionWriteGraceTime).count();
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>((seconds / 60) % 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

std::uint64_t roundUpToStep(std::uint64_t bytes) {
    const std::uint64_t step = SessionWriteQueue::kMemoryStep;
    return (bytes + step - 1) / step * step;
}

}  // namespace

SessionWriteQueue::SessionWriteQueue(SessionWriteEnvironment& environment,
                                     SessionMemoryBudget& budget)
    : environment_(environment),
      fifo_(std::make_shared<SessionWriteFifo>()),
      fifoCharge_(budget),
      overflowCharge_(budget) {}

std::uint32_t SessionWriteQueue::droppableReserve() {
    return static_cast<std::uint32_t>(std::ceil(sessionMinFreeFraction * kSessionWriteFifoSize));
}

void SessionWriteQueue::write(const std::uint8_t* data, std::uint32_t length, int priority) {
    if (length == 0 || !environment_.isRunning()) {
        return;
    }
    if (priority >= kWriteDroppable) {
        writeDroppable(data, length);
    } else {
        writeImportant(data, length);
    }
}

bool SessionWriteQueue::tryWrite(const std::uint8_t* data, std::uint32_t length, int priority) {
    if (length == 0 || !environment_.isRunning()) {
        return true;
    }
    if (priority >= kWriteDroppable) {
        writeDroppable(data, length);
        return true;
    }
    std::lock_guard<std::mutex> hold(lock_);
    return overflow_.empty() && fifo_->freeSpace() >= length && copyIn(data, length);
}

bool SessionWriteQueue::copyIn(const std::uint8_t* data, std::uint32_t length, bool force) {
    // Past the first lap every page of the ring is in use, and a block that wraps is copied
    // through the bounce buffer.
    const std::uint64_t reachAfter = reach_ + length;
    const std::uint64_t need =
        reachAfter > kSessionWriteFifoSize ? kWholeFifoCharge : roundUpToStep(reachAfter);
    if (need > fifoCharge_.held()) {
        if (force) {
            fifoCharge_.forceTo(need);
        } else if (!fifoCharge_.raiseTo(need)) {
            return false;
        }
    }
    QXFifo::DataAccessor<QXFifo::WriterPolicy> block(fifo_.get(), length);
    if (!block) {
        return false;
    }
    block.commit(data, length);
    reach_ = std::min<std::uint64_t>(reachAfter, kSessionWriteFifoSize);
    return true;
}

bool SessionWriteQueue::chargeWholeFifo() {
    std::lock_guard<std::mutex> hold(lock_);
    return fifoCharge_.raiseTo(kWholeFifoCharge);
}

std::uint64_t SessionWriteQueue::chargedBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return fifoCharge_.held() + overflowCharge_.held();
}

bool SessionWriteQueue::chargeOverflow(std::size_t bytes) {
    return overflowCharge_.raiseTo(roundUpToStep(bytes));
}

void SessionWriteQueue::settleOverflowCharge() {
    overflowCharge_.lowerTo(roundUpToStep(overflowBytes_));
}

void SessionWriteQueue::noteDrop(std::uint32_t free, double fractionAfter, std::uint32_t length,
                                 bool noMemory) {
    const std::uint32_t old = warningCounter_++;
    if (old % sessionDropLogInterval != 0) {
        return;
    }
    if (noMemory) {
        LogSessionMemoryRefusal(
            SessionMemoryRefusal::StreamData,
            "Stream data for session " + std::to_string(environment_.socketValue()) + " dropped",
            fifoCharge_.budget());
        return;
    }
    if (logging::isEnabled(logging::warning)) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "Session overflow (%0.2f free (%0.2f if write happens), free size: "
                      "%lu, block length: %lu, warningCounter: %u). ",
                      fifo_->freeFraction(), fractionAfter, static_cast<unsigned long>(free),
                      static_cast<unsigned long>(length), old);
        QX_LOG(logging::warning) << text << "Demodulator data or RTK CPU data will be dropped.";
    }
}

void SessionWriteQueue::writeDroppable(const std::uint8_t* data, std::uint32_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint32_t free = fifo_->freeSpace();
    const double fractionAfter =
        free > length ? static_cast<double>(free - length) / kSessionWriteFifoSize : 0.0;
    // While important data waits, the room is theirs.
    if (fractionAfter < sessionMinFreeFraction || free < length || !overflow_.empty()) {
        noteDrop(free, fractionAfter, length, false);
        return;
    }
    if (!environment_.isRunning()) {
        return;
    }
    if (copyIn(data, length, false)) {
        warningCounter_ = 0;
    } else {
        noteDrop(free, fractionAfter, length, true);
    }
}

void SessionWriteQueue::writeImportant(const std::uint8_t* data, std::uint32_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint32_t free = fifo_->freeSpace();
    if (overflow_.empty() && free >= length && copyIn(data, length)) {
        return;
    }
    if (overflowBytes_ + length > sessionOverflowLimit) {
        terminate(TerminateReason::OverflowFull, length);
        return;
    }
    if (!chargeOverflow(overflowBytes_ + length)) {
        terminate(TerminateReason::NoMemory, length);
        return;
    }
    if (overflow_.empty()) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "Session write FIFO is full (free size: %lu, block length: %lu), attempt "
                      "to write important data for the next %s.",
                      static_cast<unsigned long>(free), static_cast<unsigned long>(length),
                      graceTimeText().c_str());
        QX_LOG(logging::status) << text;
    }
    overflow_.push_back(WaitingBlock{{data, data + length}, environment_.now()});
    overflowBytes_ += length;
}

void SessionWriteQueue::terminate(TerminateReason reason, std::uint32_t length) {
    char text[320];
    const auto free = static_cast<unsigned long>(fifo_->freeSpace());
    if (reason == TerminateReason::NoMemory) {
        std::snprintf(text, sizeof text,
                      "Session write FIFO is full (%lu bytes waiting, block length: %lu) and the "
                      "memory for client sessions is used up. Session %i considered invalid "
                      "and will be forcibly terminated.",
                      static_cast<unsigned long>(overflowBytes_),
                      static_cast<unsigned long>(length), environment_.socketValue());
    } else if (reason == TerminateReason::OverflowFull) {
        std::snprintf(text, sizeof text,
                      "Session write overflow is full (%lu bytes waiting, block length: %lu). "
                      "Session %i considered invalid and will be forcibly terminated.",
                      static_cast<unsigned long>(overflowBytes_),
                      static_cast<unsigned long>(length), environment_.socketValue());
    } else {
        std::snprintf(text, sizeof text,
                      "Session write FIFO is still full (free size: %lu, block length: %lu), "
                      "after %s. Session %i considered invalid and will be forcibly terminated.",
                      free, static_cast<unsigned long>(length), graceTimeText().c_str(),
                      environment_.socketValue());
    }
    QX_LOG(logging::status) << text;
    environment_.requestStop();
    overflow_.clear();
    overflowBytes_ = 0;
    settleOverflowCharge();
}

std::optional<SessionWriteEnvironment::Clock::time_point> SessionWriteQueue::moveOverflow() {
    std::lock_guard<std::mutex> hold(lock_);
    if (overflow_.empty()) {
        return std::nullopt;
    }
    std::uint32_t moved = 0;
    while (!overflow_.empty()) {
        const auto& bytes = overflow_.front().bytes;
        const auto length = static_cast<std::uint32_t>(bytes.size());
        if (fifo_->freeSpace() < length || !copyIn(bytes.data(), length)) {
            break;
        }
        moved = length;
        overflowBytes_ -= length;
        overflow_.pop_front();
    }
    settleOverflowCharge();
    if (overflow_.empty()) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "Session write FIFO freed up (free size: %lu, block length: %lu). "
                      "Continue normal operation.",
                      static_cast<unsigned long>(fifo_->freeSpace()),
                      static_cast<unsigned long>(moved));
        QX_LOG(logging::status) << text;
        return std::nullopt;
    }
    const auto deadline = overflow_.front().since + sessionWriteGraceTime;
    if (environment_.now() > deadline) {
        terminate(TerminateReason::WaitedTooLong,
                  static_cast<std::uint32_t>(overflow_.front().bytes.size()));
        return std::nullopt;
    }
    return deadline;
}

bool SessionWriteQueue::holdsStreamBack() {
    const auto now = environment_.now();
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint32_t consumed = fifo_->consumed();
    if (consumed != consumedSeen_) {
        consumedSeen_ = consumed;
        consumedMoved_ = now;
    }
    const bool reads = consumedMoved_ && now - *consumedMoved_ < kReaderStallLimit;
    return reads && (!overflow_.empty() || fifo_->freeSpace() < kSessionWriteFifoSize / 2);
}

bool SessionWriteQueue::overflowing() {
    std::lock_guard<std::mutex> hold(lock_);
    return !overflow_.empty();
}

void SessionWriteQueue::dropAll() {
    std::lock_guard<std::mutex> hold(lock_);
    overflow_.clear();
    overflowBytes_ = 0;
    settleOverflowCharge();
    // In place, piece by piece: what wraps round the ring's end is not copied to be dropped.
    while (const unsigned inPlace = fifo_->readableInPlace()) {
        QXFifo::DataAccessor<QXFifo::ReaderPolicy> queued(fifo_.get(), inPlace);
        if (!queued.isValid()) {
            return;
        }
        queued.commit();
    }
}

std::size_t SessionWriteQueue::overflowBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return overflowBytes_;
}

}  // namespace trlab
