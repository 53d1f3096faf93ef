// Parser of the OUT bulk stream as the host frames it: write packets and read requests.
//
//   write packet: u32 0x00005A47, u32 length word (payload length, bit 0 set), u32 address,
//                 payload (length word with bits 0-1 cleared)
//   read request: u32 0x00005A47, u32 length word (bit 0 clear), u32 address
//
// All little-endian. The stream has no other framing and packets run across transfers, so
// the parser keeps its state between feed() calls. A word where a sync word belongs is a loss
// of sync: it is reported once, and the parser moves on byte by byte until it finds the sync
// word again.
//
// Ownership: the parser borrows its sink for each feed() call.
// Thread-safety: none; used under its instrument's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace trlab {

class SimOutSink {
  public:
    virtual ~SimOutSink() = default;
    virtual void onRegisterWrite(uint32_t address, std::span<const uint8_t> payload) = 0;
    virtual void onReadRequest(uint32_t address, uint32_t length) = 0;
    // The stream lost its sync: no sync word where a packet should begin (at this offset of
    // the stream), or a write announced an impossible length.
    virtual void onSyncLost(uint64_t offset) = 0;
};

class SimOutParser {
  public:
    // Write payloads longer than this are taken as garbage (a loss of sync).
    static constexpr uint32_t kMaxPayload = 16u << 20;
    static constexpr uint32_t kSyncWord = 0x00005A47;

    void feed(std::span<const uint8_t> bytes, SimOutSink& sink);
    // Back to the start of a packet (new connection, pipe cleared, controller reset).
    void reset();

    // True between packets.
    bool idle() const { return state_ == State::kSync && fill_ == 0 && !searching_; }
    uint64_t syncLosses() const { return syncLosses_; }
    uint64_t bytesSkipped() const { return bytesSkipped_; }

  private:
    enum class State { kSync, kLength, kAddress, kPayload };
    void takeWord(uint32_t word, SimOutSink& sink);

    State state_ = State::kSync;
    uint8_t word_[4] = {};
    size_t fill_ = 0;
    bool searching_ = false;  // after a loss of sync: sliding over bytes until the sync word
    uint32_t length_ = 0;
    uint32_t address_ = 0;
    std::vector<uint8_t> payload_;
    uint64_t offset_ = 0;
    uint64_t syncLosses_ = 0;
    uint64_t bytesSkipped_ = 0;
};

}  // namespace trlab
