// The priorities of what is written to a client. Below kWriteDroppable the data is important:
// it is never lost for want of room (it waits, or the session ends); kWriteDroppable and above
// may be dropped when the client does not keep up. The dispatcher's write kinds are three of
// them.
//
// Ownership: constants. Thread-safety: any thread.
#pragma once

#include "tree/value_record.h"

namespace trlab {

enum SessionWritePriority : int {
    kWriteReply = QX_WRITE_REQUESTER,      // binary replies, answers to a get
    kWriteText = 2,                        // ASCII texts and greeting, the binary hello
    kWriteValue = QX_WRITE_SUBSCRIBER,     // value messages
    kWriteDroppable = QX_WRITE_DROPPABLE,  // scope waves, droppable replies
};

}  // namespace trlab
