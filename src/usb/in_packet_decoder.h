// StateEngineRD_USB: the decoder of the instrument's IN packet stream.
//
// The instrument sends one continuous stream of packets on the bulk IN pipe:
//   u16 sync 0x5A47 ("GZ"), u16 reserved 0, u32 length word (<= 4096; bits 1-0 are flags that
//   are handed on, the rest is the data length n), u32 register address, n data bytes,
//   u16 space word 0, u16 packet counter (previous + 1, modulo 65536)
// all little-endian, followed by the next packet's sync word or zero padding. Transfer
// buffers cut this stream anywhere, so the decoder is a resumable state machine: process()
// consumes one buffer until a packet is complete (returns with state() == kSyncSearch) or the
// buffer is used up (empties it and keeps its state for the next buffer). It works on bytes
// only and never touches a transfer.
//
// Framing faults (bad reserved word, bad space word, a word after a packet that is neither
// a sync word nor 0) drop the packet, are counted and logged, and decoding resumes at the
// next sync word. Their lines, and those of packet counters out of step, are summed in the
// log summary (foundations/log_summary.h): a stream that keeps failing writes a line now and
// then, not one per packet; the bytes around a bad reserved word are logged for the first
// kDumpedFaults of them only. Only cleanly completed packets advance packetsCompleted(); a length
// word above 4096, a destination too small for a packet and an impossible state throw
// QXIOInternalException.
//
// Ownership: borrows the buffer and the destination for the duration of process().
// Thread-safety: none; used by the device's loop thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "usb/read_buffer_data.h"

namespace trlab {

class StateEngineRD_USB {
  public:
    enum State : int32_t {
        kSyncSearch = 0,
        kReservedWord = 1,
        kHeader = 2,
        kData = 3,
        kPacketCount = 4,
        kPacketComplete = 5,
    };

    // Largest length word (flag bits included) a packet may carry.
    static constexpr uint32_t kMaxLengthWord = 4096;
    static constexpr uint16_t kSyncWord = 0x5A47;
    // Bad reserved words whose position and bytes are logged.
    static constexpr uint64_t kDumpedFaults = 4;

    StateEngineRD_USB() = default;

    // Consumes `readBuffer` from its read position. Packet data goes to
    // dest + destOffset (skipped when dest is null); destOffset must stay the same for all
    // calls that contribute to one packet. Returns when a packet is complete or the buffer
    // is used up (then consumed()).
    void process(ReadBufferData& readBuffer, uint8_t* dest, uint32_t destSize, uint32_t destOffset);

    int32_t state() const { return state_; }
    uint64_t bytesDecoded() const { return bytesDecoded_; }
    uint64_t stepCount() const { return stepCount_; }
    bool firstPacket() const { return firstPacket_; }
    uint32_t lengthWord() const { return lengthWord_; }
    uint32_t address() const { return address_; }
    int32_t packetCounter() const { return packetCounter_; }
    uint64_t messagesSkipped() const { return messagesSkipped_; }
    // Packets that completed cleanly (framing checked up to the following word).
    uint64_t packetsCompleted() const { return packetsCompleted_; }

    // Takes the next packet counter as the new reference without a check.
    void setFirstPacket() { firstPacket_ = true; }

  private:
    // Takes a whole well-formed packet that starts at the read position (with the word
    // after it) in one step, with the same result as the states one by one; false, with
    // nothing changed, for anything else.
    bool decodeWholePacket(ReadBufferData& buffer, uint8_t* dest, uint32_t destSize,
                           uint32_t destOffset);
    bool decodeSyncState(ReadBufferData& buffer);
    bool decodeReservedState(ReadBufferData& buffer);
    bool decodeHeaderState(ReadBufferData& buffer);
    bool decodeDataState(ReadBufferData& buffer, uint8_t* dest, uint32_t destSize,
                         uint32_t destOffset);
    bool decodePacketCountState(ReadBufferData& buffer);
    // True when the packet is complete; false when it was dropped or more input is needed.
    bool decodeCompleteState(ReadBufferData& buffer);
    void skipMessage(const char* reason);
    void checkLengthWord() const;

    // 16-bit fields may straddle the end of a buffer: the first byte is carried over and
    // joined with the first byte of the next buffer.
    // Takes a whole word; false (byte carried, buffer used up) when only one byte was left.
    bool takeWord(ReadBufferData& buffer, uint16_t& word);
    // Looks at a word without consuming it; false (byte carried) when only one byte was left.
    bool peekWord(ReadBufferData& buffer, uint16_t& word);

    void logReservedWordFailure(const ReadBufferData& buffer);

    int32_t state_ = kSyncSearch;
    uint64_t bytesDecoded_ = 0;
    uint64_t stepCount_ = 0;
    bool firstPacket_ = true;
    uint32_t lengthWord_ = 0;
    uint32_t address_ = 0;
    int32_t packetCounter_ = 0;
    uint64_t messagesSkipped_ = 0;
    uint64_t packetsCompleted_ = 0;
    uint64_t faultsDumped_ = 0;
    std::optional<uint8_t> carry_;
};

}  // namespace trlab
