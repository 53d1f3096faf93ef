/*
 * Turns reads and writes of nodes into binary command messages and queues a copy in the input FIFO
 * of the dispatcher tree behind each node's endpoint. The typed senders lay out a message and hand
 * it to DispatcherSendMessage, which finds endpoints, waits for room if the caller allows it and
 * collects refusals; NodeActionMessageParse reads the same layout back. The command lock keeps
 * endpoints steady while a copy is queued, the tree's lock guards its queue state, and the command
 * lock is taken first where both are held. The remaining functions pass device notices to the
 * server root and build node paths.
 */
#include "tree/command_messages.h"

#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "foundations/log_summary.h"
#include "foundations/qx_fifo.h"
#include "tree/dispatch_state.h"
#include "tree/dispatcher_tree.h"
#include "tree/server_root_services.h"
#include "tree/value_record.h"

namespace trlab {

namespace {

constexpr std::chrono::milliseconds kInputRoomRecheck{5};

// Keeps the low 16 bits of the reference: 65537 is sent as 1 and -1 as 65535. The endpoint id at
// offset 8 starts as 0 because DispatcherSendMessage fills it in for each copy.
void writeCommandHeader(std::uint8_t* message, NodeAction_enum kind, const std::uint16_t* requester,
                        std::int32_t reference) {
    writeLE<std::uint32_t>(message + 0, kind);
    writeLE<std::uint16_t>(message + 4, static_cast<std::uint16_t>(reference & 0xFFFF));
    writeLE<std::uint16_t>(message + 6, requester != nullptr ? *requester : kNoRequester);
    writeLE<std::uint32_t>(message + 8, 0);
}

// Under the tree's lock.
std::uint32_t requesterQueued(const DispatcherTree& tree, std::uint16_t requester) {
    const auto it = tree.queuedByRequester.find(requester);
    return it == tree.queuedByRequester.end() ? 0 : it->second;
}

// RequesterGaveUp leaves the switch for the shared last return, since its text is the same whoever
// owns the node.
const char* refusalText(CommandRefusal reason, bool serverOwned) {
    switch (reason) {
        case CommandRefusal::OwnerGone:
            return serverOwned ? "the server's own nodes take no more requests (the server stops)"
                               : "the instrument has gone or stopped";
        case CommandRefusal::NodeRebuilt:
            return "the instrument was brought up again and rebuilt the node";
        case CommandRefusal::NoRoom:
            return "its input queue was full";
        case CommandRefusal::RequesterGaveUp:
            break;
    }
    return "its session ends or its client has gone";
}

// One line in the log summary per reason of this call's refused copies: a client's failed
// request, or (given up by its requester) a client gone.
void noteRefusals(bool isRead, std::uint16_t requester,
                  const std::vector<RefusedCommand>& refused) {
    constexpr CommandRefusal kReasons[] = {CommandRefusal::OwnerGone, CommandRefusal::NodeRebuilt,
                                           CommandRefusal::NoRoom, CommandRefusal::RequesterGaveUp};
    const int session = requester == kNoRequester ? LogSummary::kNoSession : requester;
    // Scans the whole list once per reason, so the lines come out in the order of kReasons and
    // each names the first path refused for that reason.
    for (const CommandRefusal reason : kReasons) {
        const RefusedCommand* first = nullptr;
        std::size_t copies = 0;
        for (const RefusedCommand& copy : refused) {
            if (copy.reason == reason) {
                first = first != nullptr ? first : &copy;
                ++copies;
            }
        }
        if (first == nullptr) {
            continue;
        }
        std::string text = requester == kNoRequester
                               ? std::string("A ")
                               : "Session " + std::to_string(requester) + ": a ";
        text += isRead ? "read of " : "write of ";
        text += first->path;
        // Three copies refused for one reason give the first path followed by "(and 2 more
        // nodes)".
        if (copies > 1) {
            text += " (and " + std::to_string(copies - 1) + " more nodes)";
        }
        const bool gaveUp = reason == CommandRefusal::RequesterGaveUp;
        if (gaveUp) {
            text += first->serverOwned ? " was dropped while it waited for the server's own nodes: "
                                       : " was dropped while it waited for its instrument: ";
        } else {
            text += " was not carried out: ";
        }
        text += refusalText(reason, first->serverOwned);
        text += '.';
        ProcessLogSummary().note(
            gaveUp ? LogSummaryKind::ClientGone : LogSummaryKind::RequestFailed, session, 1, text);
    }
}

// Without server root services the notice is dropped silently.
void notify(const std::shared_ptr<TreeNode>& deviceNode, char kind) {
    if (auto server = getServerRootServices()) {
        server->pushDeviceMessage(deviceNode, kind);
    }
}

}  // namespace

// Writes *out on success alone, so a failed parse leaves the caller's message as it was. For a
// byte write, out->bytes points into data, which must outlive the use of the parsed message.
QXResult_enum NodeActionMessageParse(const std::uint8_t* data, std::uint32_t length,
                                     NodeActionMessage* out) {
    if (data == nullptr || length < kNodeActionHeaderSize) {
        return QX_ERROR_LENGTH;
    }
    NodeActionMessage message;
    message.kind = readLE<std::uint32_t>(data + 0);
    message.tagA = readLE<std::uint16_t>(data + 4);
    message.tagB = readLE<std::uint16_t>(data + 6);
    message.epId = readLE<std::uint32_t>(data + 8);
    switch (message.kind) {
        case NODE_ACTION_SET_DOUBLE:
            if (length < kNodeActionNumberSize) {
                return QX_ERROR_LENGTH;
            }
            message.doubleValue = readLE<double>(data + 12);
            break;
        case NODE_ACTION_SET_INTEGER:
            if (length < kNodeActionNumberSize) {
                return QX_ERROR_LENGTH;
            }
            message.integerValue = readLE<std::int64_t>(data + 12);
            break;
        case NODE_ACTION_SET_BYTES:
            if (length < kNodeActionBytesHeaderSize) {
                return QX_ERROR_LENGTH;
            }
            message.byteCount = readLE<std::uint32_t>(data + 12);
            // Compares with the bytes left after the header instead of adding to byteCount, which
            // could wrap near 4 GiB. The length check above keeps the subtraction from going below
            // zero.
            if (message.byteCount > length - kNodeActionBytesHeaderSize) {
                return QX_ERROR_LENGTH;
            }
            message.bytes = data + kNodeActionBytesHeaderSize;
            break;
        // Kinds without a value, reads among them, need just the header. An unknown kind also
        // parses successfully, so the caller must look at kind itself.
        default:
            break;
    }
    *out = message;
    return QX_SUCCESS;
}

// Keeps a null entry for a node without an endpoint, so that index i matches set[i];
// DispatcherSendMessage relies on this when it is given the list. Takes no lock itself.
std::vector<EndpointPtr> DispatcherResolveEndpoints(const NodeSet& set) {
    std::vector<EndpointPtr> endpoints;
    endpoints.reserve(set.size());
    for (const auto& node : set) {
        endpoints.push_back(node->endpoint());
    }
    return endpoints;
}

// Returns the number of copies queued, not the number carried out. The message is the caller's
// buffer and is changed in place: the endpoint id at offset 8 is overwritten for each copy, so
// after the call it holds the last id written. A message that is not empty must have its header
// filled in, as the requester and the kind are read from it.
std::uint32_t DispatcherSendMessage(const NodeSet& set, std::uint8_t* message, std::uint32_t length,
                                    const DispatcherSendWait* wait) {
    std::uint32_t queued = 0;
    if (length == 0) {
        return queued;
    }
    const std::uint16_t requester = readLE<std::uint16_t>(message + 6);
    // A list whose size differs from the set's cannot be matched by index and is ignored in favour
    // of a fresh lookup.
    const std::vector<EndpointPtr>* resolved =
        wait != nullptr && wait->resolved != nullptr && wait->resolved->size() == set.size()
            ? wait->resolved
            : nullptr;
    // Without the caller's endpoints, those of the nodes still to come are taken before the
    // first wait lets the command lock go: a node rebuilt during a wait is then told apart
    // from a node that never had an endpoint.
    std::vector<EndpointPtr> found;
    // The set's size as foundFrom means that no endpoints have been put aside yet, as i never
    // reaches it.
    std::size_t foundFrom = set.size();
    std::vector<RefusedCommand> refused;
    bool gaveUp = false;
    // Each node's endpoint is looked up, and its copy queued, under commandLock() shared, so
    // that the copy goes to the endpoint the node has at that moment. The lock is let go for
    // every wait: an owner that rebuilds its nodes (a device brought up again) needs it
    // exclusively, and the other sessions queue behind that owner.
    std::shared_lock commandGuard(commandLock());
    for (std::size_t i = 0; i < set.size(); ++i) {
        const auto& node = set[i];
        // The lock is already held here after an ordinary round, but not after a wait that ended
        // in giving up.
        if (!commandGuard.owns_lock()) {
            commandGuard.lock();
        }
        const EndpointPtr& current = node->endpoint();
        // If the first wait comes at node 1 of 5, foundFrom is 2 and found holds nodes 2 to 4;
        // node 3 is then found[1].
        const EndpointPtr endpoint = resolved != nullptr ? (*resolved)[i]
                                     : i >= foundFrom    ? found[i - foundFrom]
                                                         : current;
        if (!endpoint) {
            continue;  // a node without a value of its own
        }
        // An expired tree can no longer tell its number, so its refusal is recorded as not
        // server-owned.
        const auto refuse = [&](CommandRefusal reason) {
            const DispatcherTreePtr owner = endpoint->tree.lock();
            refused.push_back({reason, endpoint->path, owner && owner->number == 0});
        };
        // After giving up, the remaining nodes with endpoints are still visited so that their
        // refusals are recorded, but nothing more is queued.
        if (gaveUp) {
            refuse(CommandRefusal::RequesterGaveUp);
            continue;
        }
        // Differs only when the endpoint was taken earlier, from the caller's list or before a
        // wait, and the node has been given another since.
        if (current != endpoint) {
            refuse(CommandRefusal::NodeRebuilt);
            continue;
        }
        const DispatcherTreePtr tree = endpoint->tree.lock();
        if (!tree) {
            refuse(CommandRefusal::OwnerGone);
            continue;
        }
        // Such a node counts neither as queued nor as refused.
        if (!tree->inputFifo) {
            continue;  // an owner that takes no commands at all
        }
        // Counted per requester only where the owner reports what it took.
        const bool counted = tree->requesterQueueLimit != 0 && requester != kNoRequester;
        for (;;) {
            std::unique_lock treeGuard(tree->lock);
            // Tested again in every round, as the input may be closed while this thread waits.
            if (tree->inputClosed) {
                refuse(CommandRefusal::OwnerGone);
                break;
            }
            // A requester at its limit waits for the owner to take its earlier messages; a
            // sender that cannot wait queues anyway where there is room: the limit only
            // delays.
            const bool overLimit = counted && wait != nullptr &&
                                   requesterQueued(*tree, requester) >= tree->requesterQueueLimit;
            if (!overLimit) {
                QXFifo::DataAccessor<QXFifo::WriterPolicy> writer(tree->inputFifo.get(), length);
                if (writer.isValid()) {
                    writeLE<std::uint32_t>(message + 8, static_cast<std::uint32_t>(endpoint->id));
                    // Counted before the commit, so the count already includes the message when
                    // another thread can first take it from the FIFO.
                    if (requester != kNoRequester && wait != nullptr &&
                        wait->unhandled != nullptr) {
                        wait->unhandled->fetch_add(1, std::memory_order_relaxed);
                    }
                    writer.commit(message, length);
                    if (counted) {
                        // Raised under the same hold of the tree's lock as the limit check, so two
                        // senders for one requester cannot both pass on the last free place.
                        ++tree->queuedByRequester[requester];
                    }
                    // Runs with the command lock shared and the tree's lock held, so whatever the
                    // doorbell does happens under both.
                    if (tree->inputDoorbell) {
                        tree->inputDoorbell();
                    }
                    ++queued;
                    break;
                }
            }
            // Without a wait the limit does not apply, so this is reached only when the FIFO gave
            // no valid writer.
            if (wait == nullptr) {
                refuse(CommandRefusal::NoRoom);
                break;
            }
            // Done once, at the first wait; the endpoint of node i is already held in endpoint.
            // When i is the last node there is nothing to put aside and foundFrom keeps its value.
            if (resolved == nullptr && foundFrom == set.size()) {
                for (std::size_t j = i + 1; j < set.size(); ++j) {
                    found.push_back(set[j]->endpoint());
                }
                foundFrom = i + 1;
            }
            // Waits holding nothing but the tree's lock, which the wait itself lets go; looks
            // again when the owner took messages or closed its input, and every few
            // milliseconds for the requester's sake (meanwhile, giveUp).
            commandGuard.unlock();
            ++tree->inputRoomWaiters;
            // Has no predicate because the loop repeats every check: a spurious wake-up or a
            // timeout just leads to another attempt.
            tree->inputRoom.wait_for(treeGuard, kInputRoomRecheck);
            --tree->inputRoomWaiters;
            // Let go before the command lock is taken again. Asking for the command lock while
            // holding the tree's would reverse the order used above and could deadlock with an
            // owner that holds the command lock exclusively and wants this tree's lock. It also
            // lets the two callbacks run without either lock.
            treeGuard.unlock();
            if (wait->meanwhile) {
                wait->meanwhile();
            }
            if (wait->giveUp && wait->giveUp()) {
                // Leaves the loop with the command lock released, which is why later code asks
                // owns_lock() first.
                gaveUp = true;
                refuse(CommandRefusal::RequesterGaveUp);
                break;
            }
            commandGuard.lock();
            // The endpoint was held across the wait, so it still exists, but it may no longer be
            // the node's. Queuing to it would address an endpoint the node has given up.
            if (node->endpoint() != endpoint) {
                refuse(CommandRefusal::NodeRebuilt);
                break;
            }
        }
    }
    if (commandGuard.owns_lock()) {
        commandGuard.unlock();
    }
    if (!refused.empty()) {
        // Logged holding no lock.
        noteRefusals(readLE<std::uint32_t>(message) == NODE_ACTION_GET_VALUE, requester, refused);
        // Moved out after logging, which still needs the paths. Appending keeps refusals the
        // caller gathered from earlier calls.
        if (wait != nullptr && wait->refused != nullptr) {
            wait->refused->insert(wait->refused->end(), std::make_move_iterator(refused.begin()),
                                  std::make_move_iterator(refused.end()));
        }
    }
    return queued;
}

// Sends the bare header. The result tells how many reads were queued; the values are not returned
// here.
std::uint32_t DispatcherSendGet(const std::uint16_t* requester, std::int32_t reference,
                                const NodeSet& set, const DispatcherSendWait* wait) {
    std::uint8_t message[kNodeActionHeaderSize];
    writeCommandHeader(message, NODE_ACTION_GET_VALUE, requester, reference);
    return DispatcherSendMessage(set, message, sizeof message, wait);
}

std::uint32_t DispatcherSendSetDouble(const std::uint16_t* requester, std::int32_t reference,
                                      const NodeSet& set, double value,
                                      const DispatcherSendWait* wait) {
    std::uint8_t message[kNodeActionNumberSize];
    writeCommandHeader(message, NODE_ACTION_SET_DOUBLE, requester, reference);
    // Offset 12 follows the header fields and is where NodeActionMessageParse reads the number.
    writeLE<double>(message + 12, value);
    return DispatcherSendMessage(set, message, sizeof message, wait);
}

std::uint32_t DispatcherSendSetInteger(const std::uint16_t* requester, std::int32_t reference,
                                       const NodeSet& set, std::int64_t value,
                                       const DispatcherSendWait* wait) {
    std::uint8_t message[kNodeActionNumberSize];
    writeCommandHeader(message, NODE_ACTION_SET_INTEGER, requester, reference);
    writeLE<std::int64_t>(message + 12, value);
    return DispatcherSendMessage(set, message, sizeof message, wait);
}

std::uint32_t DispatcherSendSetBytes(const std::uint16_t* requester, std::int32_t reference,
                                     const NodeSet& set, const std::uint8_t* bytes,
                                     std::uint32_t count, const DispatcherSendWait* wait) {
    // Keeps the 32-bit sum of header and count from wrapping to a small buffer that the copy below
    // would overrun. The early return logs nothing and adds nothing to wait->refused.
    if (count > 0xFFFFFFFFu - kNodeActionBytesHeaderSize) {
        return 0;  // cannot be one FIFO message
    }
    std::vector<std::uint8_t> message(kNodeActionBytesHeaderSize + count);
    writeCommandHeader(message.data(), NODE_ACTION_SET_BYTES, requester, reference);
    writeLE<std::uint32_t>(message.data() + 12, count);
    // With a count of 0, bytes is not read and may be null; the message then carries an empty
    // value.
    if (count > 0) {
        std::memcpy(message.data() + kNodeActionBytesHeaderSize, bytes, count);
    }
    return DispatcherSendMessage(set, message.data(), static_cast<std::uint32_t>(message.size()),
                                 wait);
}

void DispatcherNotifyDeviceAdded(const std::shared_ptr<TreeNode>& deviceNode) {
    notify(deviceNode, static_cast<char>(QX_DEVICE_ADDED));
}

void DispatcherNotifyDeviceChanged(const std::shared_ptr<TreeNode>& deviceNode) {
    notify(deviceNode, static_cast<char>(QX_DEVICE_CHANGED));
}

void DispatcherNotifyDeviceRemoved(const std::shared_ptr<TreeNode>& deviceNode) {
    notify(deviceNode, static_cast<char>(QX_DEVICE_REMOVED));
}

// Does nothing while there are no server root services.
void DispatcherRescanDevices() {
    if (auto server = getServerRootServices()) {
        server->scanDeviceGroups();
    }
}

// Builds the path from the node upwards, without a leading slash and without the base's name: for
// c under b under the base it gives "b/c". A null node or the base itself gives an empty string.
// If base is not an ancestor, the walk goes on to the topmost parent and includes its name. Takes
// no lock, so the caller must keep the tree steady, as DispatcherGetNodePath does.
std::string DispatcherNodePath(const std::shared_ptr<TreeNode>& node,
                               const std::shared_ptr<TreeNode>& base) {
    if (!node || node == base) {
        return {};
    }
    std::string path = node->name();
    for (auto parent = node->parent(); parent && parent != base; parent = parent->parent()) {
        path.insert(0, "/");
        path.insert(0, parent->name());
    }
    return path;
}

// The root and a null node both give "/", because their relative path is empty.
std::string DispatcherGetNodePath(const std::shared_ptr<TreeNode>& node) {
    std::shared_lock guard(commandLock());
    return "/" + DispatcherNodePath(node, treeRoot());
}

// The name is copied into the result before the lock is released. Unlike in DispatcherGetNodePath,
// the node must not be null.
std::string DispatcherGetNodeName(const std::shared_ptr<TreeNode>& node) {
    std::shared_lock guard(commandLock());
    return node->name();
}

}  // namespace trlab
