// Command messages: a client's get or set as it travels from a session into the input FIFO
// of the owner (device or the server's own nodes) of each addressed node; the senders that
// build and write them; tree-change notifications; the on-demand device scan; and the node
// path and name queries of the sessions.
//
// Message layout (little-endian, one FIFO message per addressed endpoint):
//   0 u32 kind (NodeAction_enum), 4 u16 tagA (request reference), 6 u16 tagB (requester's
//   Subscriber id, kNoRequester when no session asked), 8 u32 EPId, then from 12: f64 (set
//   double, 20 bytes), i64 (set integer, 20 bytes), u32 n and n bytes (set bytes, 16 + n
//   bytes); a get ends at 12.
//
// Thread-safety: the senders run on session threads and take commandLock() shared themselves;
//   each write into an input FIFO takes that tree's lock. The notifications take
//   commandLock() shared (through the server root) and must not be called under a dispatcher
//   tree lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundations/qx_result.h"
#include "tree/node_set.h"
#include "tree/tree_node.h"
#include "tree/value_record.h"

namespace trlab {

enum NodeAction_enum : std::uint32_t {
    NODE_ACTION_SET_DOUBLE = 0,
    NODE_ACTION_SET_INTEGER = 1,
    NODE_ACTION_SET_BYTES = 2,
    NODE_ACTION_GET_VALUE = 3,
};

inline constexpr std::uint32_t kNodeActionHeaderSize = 12;
inline constexpr std::uint32_t kNodeActionNumberSize = 20;
inline constexpr std::uint32_t kNodeActionBytesHeaderSize = 16;

// A command message as its owner reads it, checked against the message's length.
struct NodeActionMessage {
    std::uint32_t kind = NODE_ACTION_GET_VALUE;
    std::uint16_t tagA = 0;
    std::uint16_t tagB = kNoRequester;
    std::uint32_t epId = 0;
    double doubleValue = 0.0;             // NODE_ACTION_SET_DOUBLE
    std::int64_t integerValue = 0;        // NODE_ACTION_SET_INTEGER
    const std::uint8_t* bytes = nullptr;  // NODE_ACTION_SET_BYTES: points into the message
    std::uint32_t byteCount = 0;
};

// Decodes a command message. QX_ERROR_LENGTH (0x8010) when the message is shorter than its
// kind needs or announces more bytes than it holds; the message is then not to be acted on.
QXResult_enum NodeActionMessageParse(const std::uint8_t* data, std::uint32_t length,
                                     NodeActionMessage* out);

// Why a copy of a command did not go into its owner's input FIFO.
enum class CommandRefusal : std::uint8_t {
    // The owner takes no more commands: its tree was removed (the instrument went away) or
    // its loop has ended (DispatcherTree::inputClosed).
    OwnerGone,
    // The node's endpoint was replaced or removed after the set was resolved: the owner
    // rebuilt its nodes (an instrument brought up again), and the old endpoint takes no more
    // commands.
    NodeRebuilt,
    // The input FIFO had no room, for a sender given no wait.
    NoRoom,
    // The requester gave up while the copy waited (DispatcherSendWait::giveUp): its session
    // ends or its client has gone. Nobody is to be told.
    RequesterGaveUp,
};

// A copy that was not queued, and the path of its endpoint as the values carry it
// ("/DEV1234/DEMODS/0/RATE"), and whether its owner is the server's own tree (else an
// instrument, or an owner no longer known).
struct RefusedCommand {
    CommandRefusal reason;
    std::string path;
    bool serverOwned = false;
};

// How a sender meets a full input FIFO, or its requester's limit at the owner
// (DispatcherTree::requesterQueueLimit; this is the one place that keeps it): it waits for
// the owner to take messages, for as long as the owner takes commands at all, so that a
// client's request is never lost because its owner is busy; the client's session meanwhile
// reads nothing more from its socket (back-pressure). No timer decides that an owner has
// stopped: the owner says so (DispatcherTree::closeInput, when its tree is removed or its
// loop ends), and every copy for it is then refused at once, waiting or not. The wait ends
// without queuing the copy when `giveUp` says so; the rest of the request is then dropped
// too.
//
// Locks while it waits: none. The sender holds commandLock() shared only while it looks up
// a node's endpoint and queues the copy, and lets it go (and the tree's lock) for every wait,
// so that a device loop that rebuilds its nodes and the other sessions never wait behind a
// requester at its limit. A node whose endpoint was replaced meanwhile (its owner was
// brought up again) gets no copy: the old endpoint takes no more commands. A caller that
// passes a wait must therefore hold neither commandLock() (it is reentrant: a held one would
// stay held) nor treesLock() (the dispatcher needs it to drain the owner's answers).
struct DispatcherSendWait {
    // Asked between the looks of a wait, holding no lock: true once the requester no longer
    // waits (its session ends, or its client has gone and nobody could take the answer).
    std::function<bool()> giveUp;
    // Called between the looks of a wait, holding no lock, on the sender's thread: a session
    // sends what is queued for its client, so that a long run of requests does not hold back
    // the answers and the streams of the ones before.
    std::function<void()> meanwhile;
    // The endpoint of each node of the set as the caller resolved it
    // (DispatcherResolveEndpoints, under the same hold of commandLock() as the set), or
    // null: then the sender takes the endpoints as it first finds them. A node that has
    // another endpoint, or none, by the time its copy would be queued is refused
    // (NodeRebuilt), also when the change came before the sender's first look.
    const std::vector<std::shared_ptr<Endpoint>>* resolved = nullptr;
    // Where the copies not queued are told, in set order; may be null.
    std::vector<RefusedCommand>* refused = nullptr;
    // Raised by one for each copy queued with a requester, before its owner can take it: the
    // requester's Subscriber::commandsUnhandled (tree/commands_handled.h). May be null.
    std::atomic<std::int64_t>* unhandled = nullptr;
};

// The endpoint of each node of the set, null for a node without one (a group, an instance),
// for DispatcherSendWait::resolved. The caller holds commandLock() shared.
std::vector<std::shared_ptr<Endpoint>> DispatcherResolveEndpoints(const NodeSet& set);

// Senders: one message per node of the set that has an endpoint, into its tree's input FIFO.
// requester points at the session's Subscriber id; the low 16 bits of reference go out as
// tagA. Without a wait, a copy that finds no room is refused (NoRoom); with one, it waits
// (see above). A requester's limit at the tree only delays its copies, it never refuses one.
// Every refused copy is counted in the log summary (a failed request; one that its requester
// gave up on as a client gone), once per call and reason.
// Each returns the number of copies actually queued.
std::uint32_t DispatcherSendGet(const std::uint16_t* requester, std::int32_t reference,
                                const NodeSet& set, const DispatcherSendWait* wait = nullptr);
std::uint32_t DispatcherSendSetDouble(const std::uint16_t* requester, std::int32_t reference,
                                      const NodeSet& set, double value,
                                      const DispatcherSendWait* wait = nullptr);
// The value travels as a signed 64-bit integer end to end.
std::uint32_t DispatcherSendSetInteger(const std::uint16_t* requester, std::int32_t reference,
                                       const NodeSet& set, std::int64_t value,
                                       const DispatcherSendWait* wait = nullptr);
std::uint32_t DispatcherSendSetBytes(const std::uint16_t* requester, std::int32_t reference,
                                     const NodeSet& set, const std::uint8_t* bytes,
                                     std::uint32_t count, const DispatcherSendWait* wait = nullptr);
// Writes the message once per endpoint, patching each endpoint's EPId in at offset 8; returns
// the number of copies queued.
std::uint32_t DispatcherSendMessage(const NodeSet& set, std::uint8_t* message, std::uint32_t length,
                                    const DispatcherSendWait* wait = nullptr);

// Tree-change notifications for a device node (kinds 1, 2 and 0); nothing happens while no
// server root is registered.
void DispatcherNotifyDeviceAdded(const std::shared_ptr<TreeNode>& deviceNode);
void DispatcherNotifyDeviceChanged(const std::shared_ptr<TreeNode>& deviceNode);
void DispatcherNotifyDeviceRemoved(const std::shared_ptr<TreeNode>& deviceNode);

// Runs the server root's device scan now, on the calling thread.
void DispatcherRescanDevices();

// "/" followed by the node's path below treeRoot() ("/" for the root itself). Takes
// commandLock() shared; callers that already hold it shared may call it.
std::string DispatcherGetNodePath(const std::shared_ptr<TreeNode>& node);
// A copy of the node's name, under commandLock() shared.
std::string DispatcherGetNodeName(const std::shared_ptr<TreeNode>& node);
// The node's path below base (base's own name not included); empty when node is base.
std::string DispatcherNodePath(const std::shared_ptr<TreeNode>& node,
                               const std::shared_ptr<TreeNode>& base);

}  // namespace trlab
