/*
 * Counts handled copies per requester in a small fixed array, then turns each entry into one FIFO
 * record that the reading side recognises by its EPId and decodes. Only slots below used_ are
 * live, so resetting used_ empties the tally.
 */
#include "tree/commands_handled.h"

#include "tree/dispatch_state.h"

namespace trlab {

bool IsCommandsHandledRecord(const ParamValueHeader& header) {
    return header.epId == kCommandsHandledEPId;
}

std::uint32_t CommandsHandledCount(const std::uint8_t* record, std::uint32_t length) {
    if (record == nullptr || length < kCommandsHandledSize) {
        return 0;
    }
    return readLE<std::uint32_t>(record + kParamValueHeaderSize);
}

bool CommandsHandledTally::note(std::uint16_t requester) {
    if (requester == kNoRequester) {
        return true;
    }
    for (std::size_t i = 0; i < used_; ++i) {
        if (entries_[i].requester == requester) {
            ++entries_[i].count;
            return true;
        }
    }
    // Only a requester without a slot gets here: with eight held, a ninth goes uncounted, while
    // those eight can still be noted.
    if (used_ == entries_.size()) {
        return false;
    }
    entries_[used_++] = Entry{requester, 1};
    return true;
}

bool CommandsHandledTally::write(QXFifo& fifo) {
    bool all = true;
    bool any = false;
    for (std::size_t i = 0; i < used_; ++i) {
        QXFifo::DataAccessor<QXFifo::WriterPolicy> record(&fifo, kCommandsHandledSize);
        if (!record.isValid()) {
            // The other requesters still get their turn; this count is dropped by the reset below,
            // not kept for a retry.
            all = false;
            continue;
        }
        writeParamValueHeader(record.data(), {0, entries_[i].requester, kCommandsHandledEPId,
                                              QX_VALUE_TYPE_NONE, QX_REPLY_TO_REQUESTER});
        writeLE<std::uint32_t>(record.data() + kParamValueHeaderSize, entries_[i].count);
        record.commit();
        any = true;
    }
    used_ = 0;
    if (any) {
        DispatcherWake();
    }
    return all;
}

}  // namespace trlab
