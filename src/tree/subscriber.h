// The record by which a client session takes part in dispatch.
//
// Ownership: embedded in and owned by the session; the dispatch layer only links it into
//   the subscriber list and endpoints' subscriber lists and never frees it.
// Lifetime: from DispatcherAddSubscriber to DispatcherRemoveSubscriber; the session must
//   remove it before it is destroyed.
// Thread-safety: id, writeFunc, writePiece, commandsHandled and context are set before
//   DispatcherAddSubscriber and not changed afterwards; interfaceType may change at any time
//   (the session switches protocol); everSubscribed is the dispatch layer's;
//   commandsUnhandled is raised by the session's senders and lowered by the dispatcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "tree/stream_piece.h"

namespace trlab {

enum QXInterfaceType_enum : std::int32_t {
    QX_INTERFACE_NONE = 0,
    QX_INTERFACE_ASCII = 1,
    QX_INTERFACE_BINARY = 2,
    QX_INTERFACE_BINARY_THROTTLED = 3,  // binary with burst throttling
};

// The session's write function: (data, length, context, write kind, QXWriteKind_enum).
// Called on the dispatcher's thread. It never waits: what does not fit is queued aside or
// dropped by the session's write policy (server/session/session_write_queue.h). Returns a result
// code.
using SubscriberWriteFunc = std::function<int(const std::uint8_t* data, std::uint32_t length,
                                              void* context, std::int32_t writeKind)>;

// The session's stream function: queues a reference to a converted stream piece, shared
// with the stream's other subscribers of the same interface type (context). Called on the
// dispatcher's thread; never waits.
using SubscriberWritePieceFunc = void (*)(const StreamPieceRef& piece, void* context);

struct Subscriber {
    // The session's identifier; command messages carry it as the requester (tagB).
    std::uint16_t id = 0;
    std::atomic<std::int32_t> interfaceType{QX_INTERFACE_ASCII};
    SubscriberWriteFunc writeFunc;
    void* context = nullptr;
    // Every subscriber that takes stream data has one; without it, it gets none.
    SubscriberWritePieceFunc writePiece = nullptr;
    // Set by the dispatch layer before the first subscription for this record is applied or
    // posted; a record without it is on no endpoint's list and leaves without the dispatcher.
    std::atomic<bool> everSubscribed{false};
    // Command copies the session queued at owners that the owners have not yet reported
    // handled (tree/commands_handled.h): while above 0, answers to its requests may still
    // come. Raised before each copy is queued, so a report never finds it lower than its
    // count.
    std::atomic<std::int64_t> commandsUnhandled{0};
    // Called on the dispatcher's thread after it lowered commandsUnhandled; may be null.
    void (*commandsHandled)(void* context) = nullptr;
};

}  // namespace trlab
