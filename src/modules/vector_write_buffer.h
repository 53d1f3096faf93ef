// A byte block on its way to a device node in packets of at most 1024 data bytes, each with a
// 32-byte header (little-endian): u32 packet count, u32 packet index, u32 block id, u64 total
// length, u64 word offset of the packet's data, u32 0; then the data, zero-padded to a
// multiple of 4.
//
// Ownership: the buffer points at a block its owner keeps; it owns nothing.
// Lifetime: the block must outlive the transfer.
// Thread-safety: none; used on the device's loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trlab {

struct VectorBlock {
    std::uint32_t blockId = 0;
    std::vector<std::uint8_t> data;
};

class VectorWriteBuffer {
  public:
    static constexpr std::size_t kHeaderLength = 32;
    static constexpr std::size_t kMaxData = 1024;
    static constexpr std::size_t kMaxPacket = kHeaderLength + kMaxData;

    // Starts a transfer of `source` (one packet for an empty block).
    void start(const VectorBlock* source);
    // Replaces `destination` by the next packet and returns its length; 0 (destination left
    // as it is) when no packet is left.
    std::size_t nextPacket(std::vector<std::uint8_t>& destination);

    bool active() const { return active_; }
    std::uint64_t remaining() const { return remaining_; }

  private:
    const VectorBlock* source_ = nullptr;
    bool active_ = false;
    std::uint64_t remaining_ = 0;
    std::uint32_t packetCount_ = 0;
    std::uint32_t packetIndex_ = 0;
    std::uint64_t wordOffset_ = 0;
};

}  // namespace trlab
