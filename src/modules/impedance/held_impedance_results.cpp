#include "modules/impedance/held_impedance_results.h"

#include <algorithm>

namespace trlab {

void HeldImpedanceResults::hold(const ImpedanceSample& record) {
    if (size_ == capacity_) {
        grow();
    }
    ring_[(head_ + size_) & (capacity_ - 1)] = record;
    ++size_;
    ++count_;
}

void HeldImpedanceResults::blockIn(std::uint64_t end, std::uint32_t bits) {
    if (anyBlock()) {
        Block& last = block(nextBlock_ - 1);
        if (end == last.end) {
            last.bits |= bits;
            return;
        }
        if (end < last.end) {
            firstBlock_ = nextBlock_;  // the instrument's time started anew
            lastReleased_ = 0;
        } else if (end - last.end > kGapTicks) {
            // Blocks between never came (lost on the way, or not handed on): what they
            // covered is not known. One block stands for them.
            append(Block{end - kBlockTicks, ImpedanceFlag::overloadUnknown});
        }
    }
    append(Block{end, bits});
}

void HeldImpedanceResults::append(const Block& next) {
    if (firstBlock_ == nextBlock_) {
        // The first block (again): what it covers before its nominal length is not known.
        unknownUntil_ = next.end > kBlockTicks ? next.end - kBlockTicks : 0;
        cursor_ = nextBlock_;
    } else if (nextBlock_ - firstBlock_ == kBlocks) {
        unknownUntil_ = block(firstBlock_).end;
        ++firstBlock_;
    }
    block(nextBlock_) = next;
    ++nextBlock_;
}

bool HeldImpedanceResults::oldestCovered() const {
    return anyBlock() && block(nextBlock_ - 1).end >= oldest().timeStamp + kBlockTicks;
}

void HeldImpedanceResults::release(std::vector<ImpedanceSample>& out,
                                   std::uint32_t reportedNow) {
    ImpedanceSample& record = out.emplace_back(ring_[head_]);
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
    const std::uint64_t t = record.timeStamp;
    lastReleased_ = t;
    // Results leave in time order, so the cursor moves on; it goes back to the first kept
    // block only when the time stamps do (a new run, or the instrument's time started anew).
    cursor_ = std::max(cursor_, firstBlock_);
    if (cursor_ > firstBlock_ && block(cursor_ - 1).end >= t) {
        cursor_ = firstBlock_;
    }
    while (cursor_ < nextBlock_ && block(cursor_).end < t) {
        ++cursor_;
    }
    // The block around t and those after it, up to the one that covers t + kBlockTicks.
    bool covered = false;
    for (std::uint64_t n = cursor_; n < nextBlock_ && !covered; ++n) {
        record.flags |= block(n).bits;
        covered = block(n).end >= t + kBlockTicks;
    }
    if (!covered) {
        record.flags |= reportedNow | ImpedanceFlag::overloadUnknown;
    } else if (t <= unknownUntil_) {
        record.flags |= ImpedanceFlag::overloadUnknown;
    }
}

void HeldImpedanceResults::flagAll(std::uint32_t bits) {
    for (std::size_t i = 0; i < size_; ++i) {
        ring_[(head_ + i) & (capacity_ - 1)].flags |= bits;
    }
}

void HeldImpedanceResults::clear() {
    ring_.reset();
    capacity_ = 0;
    head_ = 0;
    size_ = 0;
}

void HeldImpedanceResults::grow() {
    // Not zeroed: a page is taken from the system only once a record lies in it.
    const std::size_t capacity = std::max(kLeast, 2 * capacity_);
    auto ring = std::make_unique_for_overwrite<ImpedanceSample[]>(capacity);
    for (std::size_t i = 0; i < size_; ++i) {
        ring[i] = ring_[(head_ + i) & (capacity_ - 1)];
    }
    ring_ = std::move(ring);
    capacity_ = capacity;
    head_ = 0;
}

}  // namespace trlab
