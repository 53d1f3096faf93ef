// Builds the IN bulk stream of a simulated instrument: packets grouped into transfers.
//
// Packet: 0x47 0x5A, u16 0, u32 length word, u32 address, data, u16 0, u16 counter (all
// little-endian). The length word is at most 4096 including its flags; bit 0 marks a packet
// whose block goes on in the next packet, so a long block becomes a chain of 4092-byte packets
// ended by one of up to 4096 bytes. The counter runs on by one per packet, modulo 65536. Every
// transfer ends in zero padding (at least one zero word, up to a multiple of 512 bytes), so no
// byte 0x47 stands outside a packet and the host sees each packet end within its transfer.
//
// Faults can be armed for the next packet, to test the host's decoder.
//
// Ownership: value type; transfers are handed out by value.
// Thread-safety: none; used under its instrument's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace trlab {

enum class SimInFault {
    kWrongCounter,    // the counter skips one value
    kNonZeroSpace,    // the space word before the counter is not 0
    kInvalidAddress,  // the address is 0x14000000, outside the register map
    kLongLength,      // the length word is 0x1004, above the 4096 limit
};

class SimInPacketizer {
  public:
    static constexpr uint32_t kMaxLengthWord = 4096;
    static constexpr uint32_t kMaxChainedData = 4092;
    static constexpr size_t kTransferPadding = 512;
    // A transfer is closed once it holds this much, to keep reads on the host short.
    static constexpr size_t kMaxTransfer = 64u << 10;

    // Queues a block of data for `address` (data length rounded down to a multiple of 4).
    void block(uint32_t address, std::span<const uint8_t> data);
    // Arms a fault for the next packet (several faults may be armed; each hits one packet).
    void arm(SimInFault fault) { faults_.push_back(fault); }
    // Closes the open transfer and hands out every finished one.
    std::vector<std::vector<uint8_t>> takeTransfers();
    // Hands out the oldest finished transfer, closing the open one when there is none;
    // false when nothing waits.
    bool takeTransfer(std::vector<uint8_t>& transfer);
    // Bytes queued and not yet handed out.
    size_t pendingBytes() const { return open_.size() + finishedBytes_; }
    // Drops everything not yet handed out.
    void clear();

    bool empty() const { return transfers_.empty() && open_.empty(); }
    uint16_t nextCounter() const { return counter_; }
    uint64_t packetsSent() const { return packets_; }

  private:
    void packet(uint32_t lengthWord, uint32_t address, std::span<const uint8_t> data);
    void closeTransfer();

    std::vector<uint8_t> open_;
    std::deque<std::vector<uint8_t>> transfers_;
    size_t finishedBytes_ = 0;  // of transfers_
    std::deque<SimInFault> faults_;
    uint16_t counter_ = 0;
    uint64_t packets_ = 0;
};

}  // namespace trlab
