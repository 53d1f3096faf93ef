// The impedance results of one channel that wait for the status blocks of their time, oldest
// first, at most kLimit of them, and the overload bits of the last status blocks. The blocks
// of a result's time are those that cover the instrument's time from its time stamp to
// kBlockTicks after it (the block around it and the one after: a change can reach the
// demodulators' samples before the block that first shows it ends); a result leaves with the
// overload bits of those blocks, never with a later block's, whenever it leaves. The work per
// result is fixed: the results leave in time order, and a cursor into the blocks follows them.
//
// Ownership: owns its records, in a ring that grows as more wait (up to kLimit) and keeps its
//   size until cleared (a rate that comes back finds the room it had), and its blocks, in a
//   ring of kBlocks.
// Lifetime: as long as its impedance module.
// Thread-safety: none; used on the device's loop thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundations/device_clock.h"
#include "modules/impedance/impedance_sample.h"

namespace trlab {

class HeldImpedanceResults {
  public:
    // 2^18 records of 80 bytes (20 MiB): 0.5 s of results up to 524 kSa/s, 0.14 s at the
    // instrument's full 1.84 MSa/s.
    static constexpr std::size_t kLimit = std::size_t{1} << 18;
    // The ring's smallest size.
    static constexpr std::size_t kLeast = 1024;
    // A status block's length: 0.1 s in ticks of the 210 MHz clock.
    static constexpr std::uint64_t kBlockTicks = kDeviceClockHz / 10;
    // The status blocks remembered: 6.4 s of the instrument's time.
    static constexpr std::size_t kBlocks = 64;
    // Blocks that end further apart than this have blocks between them that never came.
    static constexpr std::uint64_t kGapTicks = kBlockTicks + kBlockTicks / 2;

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
    // The status block that ends at instrument time `end` is in, with the overload bits
    // (ImpedanceFlag::voltageOverload, currentOverload) `bits`. A block that ends where the
    // last one did adds its bits to it; one that ends before it (the instrument started its
    // time anew) starts the blocks anew; one that ends more than kGapTicks after it leaves the
    // time of the blocks between unknown (ImpedanceFlag::overloadUnknown for the results whose
    // blocks they were).
    void blockIn(std::uint64_t end, std::uint32_t bits);
    // Whether a status block has come yet.
    bool anyBlock() const { return nextBlock_ != 0; }
    // Whether the blocks of the oldest result's time are in (only while not empty).
    bool oldestCovered() const;
    // The oldest result leaves into `out` with the overload bits of the blocks of its time
    // that are in. One that leaves before they all came also takes `reportedNow` (the bits
    // known so far: the last block's, never a later block's than its own) and
    // ImpedanceFlag::overloadUnknown; so does one whose first blocks are no longer
    // remembered, without `reportedNow`.
    void release(std::vector<ImpedanceSample>& out, std::uint32_t reportedNow);
    // Adds `bits` to the flags of every result held now (not to those that left).
    void flagAll(std::uint32_t bits);
    // The time stamp of the last result that left; 0 before any did and after the
    // instrument's time started anew.
    std::uint64_t lastReleased() const { return lastReleased_; }
    // Forgets every result and gives their memory back; the blocks stay.
    void clear();

  private:
    struct Block {
        std::uint64_t end;
        std::uint32_t bits;
    };

    // Moves the records into a ring twice the size (at least kLeast).
    void grow();
    // Keeps `next` as the newest block, forgetting the oldest beyond kBlocks.
    void append(const Block& next);
    const Block& block(std::uint64_t number) const { return blocks_[number % kBlocks]; }
    Block& block(std::uint64_t number) { return blocks_[number % kBlocks]; }

    std::unique_ptr<ImpedanceSample[]> ring_;  // capacity_ records, not zeroed
    std::size_t capacity_ = 0;                 // 0 or a power of two
    std::size_t head_ = 0;                     // the oldest record's place
    std::size_t size_ = 0;
    std::uint64_t count_ = 0;  // results held so far
    std::uint64_t lastReleased_ = 0;
    // Blocks firstBlock_ to nextBlock_ - 1 (numbered from the first that came) are kept.
    std::array<Block, kBlocks> blocks_{};
    std::uint64_t firstBlock_ = 0;
    std::uint64_t nextBlock_ = 0;
    // The first kept block that ends at or after the last released result's time stamp.
    std::uint64_t cursor_ = 0;
    // Up to this instrument time the blocks are not known (before the first block's start, or
    // in a block no longer kept).
    std::uint64_t unknownUntil_ = 0;
};

}  // namespace trlab
