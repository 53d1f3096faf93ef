// How a session learns that the owners (instruments, the server's own nodes) have handled the
// command messages it sent them, and so that every answer to them is in its write queue: a
// session that ends at its client's word waits for that before it closes.
//
// The count: a sender that is given the requester's counter (DispatcherSendWait::unhandled)
// raises it for each copy it queues at an owner, before the owner can take the copy. The owner
// answers a copy while it handles it, into its output FIFO; after the copies it took, it writes
// one "handled" record per requester into that FIFO (CommandsHandledTally), behind their
// answers. The dispatcher takes the FIFO's records in order, so when it meets the handled record
// it has handed the session every answer before it; it then lowers the requester's counter
// (Subscriber::commandsUnhandled) and calls Subscriber::commandsHandled. A copy that never
// gets an answer (a node that answers nothing) is handled all the same; one whose owner goes
// away before taking it never is (the session's wait is bounded).
//
// The record: a ParamValueHeader with tagA 0, tagB the requester, EPId kCommandsHandledEPId
// (no endpoint has it), value type QX_VALUE_TYPE_NONE and reply flag QX_REPLY_TO_REQUESTER,
// then u32 the number of copies handled. It goes to no client.
//
// Ownership: the tally is a plain value owned by its owner's loop.
// Thread-safety: a tally belongs to the thread that takes its owner's commands; write() needs
//   the output FIFO's writer end (the caller serialises it as for its answers).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "foundations/qx_fifo.h"
#include "tree/value_record.h"

namespace trlab {

inline constexpr std::uint32_t kCommandsHandledEPId = 0xFFFFFFFFu;
inline constexpr std::uint32_t kCommandsHandledSize = kParamValueHeaderSize + 4;

// Whether a record (of at least kParamValueHeaderSize bytes) is a handled record, and the
// number of copies it reports (0 when it is too short to say).
bool IsCommandsHandledRecord(const ParamValueHeader& header);
std::uint32_t CommandsHandledCount(const std::uint8_t* record, std::uint32_t length);

// The copies an owner has handled since it last wrote, by requester.
class CommandsHandledTally {
  public:
    // Requesters told apart before the tally must be written.
    static constexpr std::size_t kRequesters = 8;

    // Counts one copy of `requester` handled (nothing for kNoRequester). False when the tally
    // holds kRequesters others already: write it first, then note again.
    bool note(std::uint16_t requester);
    bool empty() const { return used_ == 0; }
    // Writes one handled record per requester into `fifo` and empties the tally. A record that
    // finds no room is lost (its session's wait is bounded); false then. Rings the dispatcher.
    bool write(QXFifo& fifo);

  private:
    struct Entry {
        std::uint16_t requester;
        std::uint32_t count;
    };
    std::array<Entry, kRequesters> entries_{};
    std::size_t used_ = 0;
};

}  // namespace trlab
