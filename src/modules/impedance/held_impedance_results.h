// The impedance results of one channel that wait for the status blocks of their time, oldest
// first, at most kLimit of them. An overload reported while results wait reaches every one of
// them at a fixed cost: a mark records how many results had been held when it was reported,
// and a result takes the marked bits as it leaves. So the work per result neither grows with
// the rate nor with the number held.
//
// Ownership: owns its records, in a ring that grows as more wait (up to kLimit) and keeps its
//   size until cleared (a rate that comes back finds the room it had).
// Lifetime: as long as its impedance module.
// Thread-safety: none; used on the device's loop thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "modules/impedance/impedance_sample.h"

namespace trlab {

class HeldImpedanceResults {
  public:
    // 2^18 records of 80 bytes (20 MiB): 0.5 s of results up to 524 kSa/s, 0.14 s at the
    // instrument's full 1.84 MSa/s.
    static constexpr std::size_t kLimit = std::size_t{1} << 18;
    // The ring's smallest size.
    static constexpr std::size_t kLeast = 1024;

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    bool full() const { return size_ >= kLimit; }
    // The records the ring has room for now (its memory).
    std::size_t capacity() const { return capacity_; }
    // The results held so far, those that left included.
    std::uint64_t count() const { return count_; }
    // The oldest result; only while not empty.
    const ImpedanceSample& oldest() const { return ring_[head_]; }

    // Holds `record` (the caller makes room first while full()).
    void hold(const ImpedanceSample& record);
    // The overload bits (ImpedanceFlag::voltageOverload, currentOverload) in `bits` are
    // reported now: every result held now leaves with them.
    void mark(std::uint32_t bits);
    // The oldest result leaves into `out` with the bits marked while it waited, and `extra`.
    void release(std::vector<ImpedanceSample>& out, std::uint32_t extra = 0);
    // Forgets every result and gives the memory back.
    void clear();

  private:
    struct Mark {
        std::uint32_t bit;
        std::uint64_t before;  // the results held before this count carry the bit
    };

    // Moves the records into a ring twice the size (at least kLeast).
    void grow();

    std::unique_ptr<ImpedanceSample[]> ring_;  // capacity_ records, not zeroed
    std::size_t capacity_ = 0;                 // 0 or a power of two
    std::size_t head_ = 0;                     // the oldest record's place
    std::size_t size_ = 0;
    std::uint64_t count_ = 0;  // results held so far: the number of the next one
    std::array<Mark, 2> marks_{Mark{ImpedanceFlag::voltageOverload, 0},
                               Mark{ImpedanceFlag::currentOverload, 0}};
};

}  // namespace trlab
