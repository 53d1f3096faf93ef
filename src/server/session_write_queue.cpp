#include "server/session_write_queue.h"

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

}  // namespace

SessionWriteQueue::SessionWriteQueue(SessionWriteEnvironment& environment)
    : environment_(environment), fifo_(std::make_shared<SessionWriteFifo>()) {}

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

bool SessionWriteQueue::copyIn(const std::uint8_t* data, std::uint32_t length) {
    QXFifo::DataAccessor<QXFifo::WriterPolicy> block(fifo_.get(), length);
    if (!block) {
        return false;
    }
    block.commit(data, length);
    return true;
}

void SessionWriteQueue::writeDroppable(const std::uint8_t* data, std::uint32_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint32_t free = fifo_->freeSpace();
    const double fractionAfter =
        free > length ? static_cast<double>(free - length) / kSessionWriteFifoSize : 0.0;
    // While important data waits, the room is theirs.
    if (fractionAfter < sessionMinFreeFraction || free < length || !overflow_.empty()) {
        const std::uint32_t old = warningCounter_++;
        if (old % sessionDropLogInterval == 0 && logging::isEnabled(logging::warning)) {
            char text[256];
            std::snprintf(text, sizeof text,
                          "Session overflow (%0.2f free (%0.2f if write happens), free size: "
                          "%lu, block length: %lu, warningCounter: %u). ",
                          fifo_->freeFraction(), fractionAfter, static_cast<unsigned long>(free),
                          static_cast<unsigned long>(length), old);
            QX_LOG(logging::warning) << text << "Demodulator data or RTK CPU data will be dropped.";
        }
        return;
    }
    if (environment_.isRunning() && copyIn(data, length)) {
        warningCounter_ = 0;
    }
}

void SessionWriteQueue::writeImportant(const std::uint8_t* data, std::uint32_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint32_t free = fifo_->freeSpace();
    if (overflow_.empty() && free >= length && copyIn(data, length)) {
        return;
    }
    if (overflowBytes_ + length > sessionOverflowLimit) {
        terminate(true, length);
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

void SessionWriteQueue::terminate(bool overflowFull, std::uint32_t length) {
    char text[320];
    const auto free = static_cast<unsigned long>(fifo_->freeSpace());
    if (overflowFull) {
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
        terminate(false, static_cast<std::uint32_t>(overflow_.front().bytes.size()));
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
