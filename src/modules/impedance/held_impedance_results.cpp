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

void HeldImpedanceResults::mark(std::uint32_t bits) {
    for (Mark& m : marks_) {
        if ((bits & m.bit) != 0) {
            m.before = count_;
        }
    }
}

void HeldImpedanceResults::release(std::vector<ImpedanceSample>& out, std::uint32_t extra) {
    const std::uint64_t number = count_ - size_;
    ImpedanceSample& record = out.emplace_back(ring_[head_]);
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
    record.flags |= extra;
    for (const Mark& m : marks_) {
        if (number < m.before) {
            record.flags |= m.bit;
        }
    }
}

void HeldImpedanceResults::clear() {
    // Results held from now on are numbered from count_ on, beyond every mark.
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
