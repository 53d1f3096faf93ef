/*
 * Compares the output FIFO's fill with the rule to decide whether another command message may be
 * taken, and wakes a waiting owner through an atomic wish shared with the dispatcher's bell.
 */
#include "tree/answer_room.h"

#include <utility>

namespace trlab {

AnswerRoom::AnswerRoom(std::shared_ptr<BufferFifoBase> outputFifo, const AnswerRoomRule& rule)
    : outputFifo_(std::move(outputFifo)),
      rule_(rule),
      wanted_(std::make_shared<std::atomic<bool>>(false)) {}

bool AnswerRoom::hasRoom() const {
    return outputFifo_->size() < rule_.backlogRecords &&
           (rule_.keptRecords == 0 || outputFifo_->hasRoomFor(rule_.keptBytes, rule_.keptRecords));
}

bool AnswerRoom::asksAgain(QXResult_enum handled, bool isGet) const {
    return handled == QX_WARNING_OVERFLOW && isGet && outputFifo_->size() > 0;
}

void AnswerRoom::waitForRoom() {
    wanted_->store(true);
    // A ring from here leaves the wish set, so the bell may ring once more later.
    if (ring_ && hasRoom()) {
        ring_();
    }
}

std::function<void()> AnswerRoom::dispatcherBell(std::function<void()> ring) {
    ring_ = std::move(ring);
    if (!ring_) {
        return {};
    }
    // The weak pointer lets the FIFO die before the bell; a pending wish then rings without a size
    // check.
    return [wanted = wanted_, output = std::weak_ptr<BufferFifoBase>(outputFifo_),
            bellRecords = rule_.bellRecords, ring = ring_] {
        if (!wanted->load(std::memory_order_relaxed)) {
            return;
        }
        const auto fifo = output.lock();
        if (fifo && fifo->size() > bellRecords) {
            return;
        }
        if (wanted->exchange(false)) {
            ring();
        }
    };
}

}  // namespace trlab
