// Reassembles the binary protocol's requests from the received byte stream. Every message
// starts with a 12-byte little-endian header (u16 type, 2 reserved bytes, u32 total length
// with the header, u16 reference, 2 reserved bytes); a message may span any number of
// receives, and one receive may hold several messages.
//
// A message longer than kMaxMessageSize is consumed up to its declared length without being
// stored and fails with 0x8010; reading goes on with the next message.
//
// A message longer than kUnchargedMessageSize is charged to the sessions' memory budget as
// its bytes arrive (in steps of kChargeStep), never at the length its header declares, and
// given back when it is done or dropped, as a fixed charge. When the fixed charges (the
// sessions' bases and requests) leave no room for the bytes that arrive (requests leave the
// limit's last eighth free; stream data, begun pieces, receive chunks and answers do not
// count), the handler is told at once (refused), what had arrived is given back and the rest
// of the message is consumed without being stored.
//
// Ownership: owns its reassembly buffers (a small one, and the pages of a large message as
//   far as its bytes have arrived) and its charge; refers to the budget, which outlives it.
// Thread-safety: not thread-safe; one reader per session, used on the session's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "foundations/zeroed_pages.h"
#include "server/memory/session_memory_budget.h"

namespace trlab {

inline constexpr std::uint32_t kBinaryHeaderSize = 12;

class BinaryRequestHandler {
  public:
    // Carries out one complete message; returns its result code (0 success).
    virtual int handleRequest(std::uint16_t type, std::uint16_t reference, const std::uint8_t* body,
                              std::uint32_t bodyLength) = 0;
    // True when the messages still waiting are to be dropped (the session is ending). Asked
    // once before each message is carried out.
    virtual bool ended() { return false; }
    // The message of `type` and `reference` that is arriving is refused for want of memory;
    // its bytes will be dropped as they come and it is not carried out.
    virtual void refused(std::uint16_t /*type*/, std::uint16_t /*reference*/) {}
    // The number of the session the messages come from, as the log counts sessions; -1 when
    // there is none.
    virtual int logSession() { return -1; }

  protected:
    ~BinaryRequestHandler() = default;
};

class BinaryMessageReader {
  public:
    static constexpr std::uint32_t kMaxMessageSize = 0x800000;
    // Messages up to this size are held within what the session itself is charged for.
    static constexpr std::uint32_t kUnchargedMessageSize = 0x10000;
    // The room for a small message's body kept between messages.
    static constexpr std::size_t kKeptBodySize = 4096;
    static constexpr std::uint32_t kChargeStep = 0x10000;
    // Bodies from this size on are kept in pages of their own (ZeroedPages maps them, and
    // they become resident as the bytes arrive); smaller ones grow on the heap.
    static constexpr std::uint32_t kMappedBody = 0x40000;

    explicit BinaryMessageReader(SessionMemoryBudget& budget = SessionMemory());

    // Back to the start of a message; anything half-received is dropped and its memory
    // given back.
    void reset();
    // Whether a message has begun to arrive and is not complete.
    bool holdsUnfinished() const { return received_ > 0; }
    // The reference of the message that has begun to arrive; 0 while its header has not
    // brought it yet.
    std::uint16_t unfinishedReference() const;

    // Consumes the block and carries out each message it completes; returns the result of the
    // last one (0 when none). Non-zero results are logged through the process-wide log
    // summary. Once the handler says it has ended, the rest of the block and the message in
    // progress are dropped.
    int feed(const std::uint8_t* data, std::size_t length, BinaryRequestHandler& handler);

  private:
    int complete(BinaryRequestHandler& handler);
    // Stores the next body bytes of the current message, charging a large one as they come.
    void store(const std::uint8_t* data, std::size_t length, BinaryRequestHandler& handler);
    const std::uint8_t* body() const;

    std::uint8_t header_[kBinaryHeaderSize] = {};
    std::uint32_t headerBytes_ = 0;
    std::vector<std::uint8_t> small_;   // the body of a message up to kUnchargedMessageSize
    std::optional<ZeroedPages> large_;  // the body of a larger one, resident as it arrives
    std::uint64_t received_ = 0;        // bytes of the current message consumed
    std::uint32_t total_ = 0;           // declared length of the current message
    bool refused_ = false;              // the current message is dropped for want of memory
    SessionMemoryCharge charge_;        // what the current message holds of the budget
};

}  // namespace trlab
