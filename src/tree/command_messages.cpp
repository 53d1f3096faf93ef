#include "tree/command_messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "foundations/qx_fifo.h"
#include "tree/dispatch_state.h"
#include "tree/dispatcher_tree.h"
#include "tree/server_root_services.h"
#include "tree/value_record.h"

namespace trlab {

namespace {

constexpr std::chrono::milliseconds kInputRoomRecheck{5};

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

void notify(const std::shared_ptr<TreeNode>& deviceNode, char kind) {
    if (auto server = getServerRootServices()) {
        server->pushDeviceMessage(deviceNode, kind);
    }
}

}  // namespace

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
            if (message.byteCount > length - kNodeActionBytesHeaderSize) {
                return QX_ERROR_LENGTH;
            }
            message.bytes = data + kNodeActionBytesHeaderSize;
            break;
        default:
            break;
    }
    *out = message;
    return QX_SUCCESS;
}

std::uint32_t DispatcherSendMessage(const NodeSet& set, std::uint8_t* message,
                                    std::uint32_t length, const DispatcherSendWait* wait) {
    std::uint32_t queued = 0;
    if (length == 0) {
        return queued;
    }
    // Trees whose wait already ended in this call (an owner that took nothing for the whole
    // limit, or a requester that gave up): the further copies for them do not wait again, so
    // that a wildcard set over many endpoints of a stuck owner costs one limit, not one each.
    std::vector<const DispatcherTree*> waitEnded;
    const std::uint16_t requester = readLE<std::uint16_t>(message + 6);
    // Each node's endpoint is looked up, and its copy queued, under commandLock() shared, so
    // that the copy goes to the endpoint the node has at that moment. The lock is let go for
    // every wait: an owner that rebuilds its nodes (a device brought up again) needs it
    // exclusively, and the other sessions queue behind that owner.
    std::shared_lock commandGuard(commandLock());
    for (const auto& node : set) {
        if (!commandGuard.owns_lock()) {
            commandGuard.lock();
        }
        const EndpointPtr endpoint = node->endpoint();
        if (!endpoint) {
            continue;
        }
        const DispatcherTreePtr tree = endpoint->tree.lock();
        if (!tree || !tree->inputFifo) {
            continue;
        }
        const bool mayWait =
            wait != nullptr && std::find(waitEnded.begin(), waitEnded.end(), tree.get()) ==
                                   waitEnded.end();
        // Counted per requester only where the owner reports what it took.
        const bool counted = tree->requesterQueueLimit != 0 && requester != kNoRequester;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::uint64_t takenAtDeadline = 0;
        bool gaveUp = false;
        for (;;) {
            std::unique_lock treeGuard(tree->lock);
            // A requester at its limit waits for the owner to take its earlier messages; a
            // sender that cannot wait, or has waited its time, queues anyway where there is
            // room: the limit only delays, only a full FIFO drops.
            const bool waitedOut = deadline && std::chrono::steady_clock::now() >= *deadline;
            const bool overLimit = counted && mayWait && !waitedOut &&
                                   requesterQueued(*tree, requester) >= tree->requesterQueueLimit;
            if (!overLimit) {
                QXFifo::DataAccessor<QXFifo::WriterPolicy> writer(tree->inputFifo.get(), length);
                if (writer.isValid()) {
                    writeLE<std::uint32_t>(message + 8, static_cast<std::uint32_t>(endpoint->id));
                    writer.commit(message, length);
                    if (counted) {
                        ++tree->queuedByRequester[requester];
                    }
                    if (waitedOut) {
                        waitEnded.push_back(tree.get());  // its further copies wait no more
                    }
                    if (tree->inputDoorbell) {
                        tree->inputDoorbell();
                    }
                    ++queued;
                    break;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            // The limit is for an owner that has stopped taking messages: each report of
            // taken messages starts it again.
            if (mayWait && (!deadline || takenAtDeadline != tree->inputTakenCount)) {
                deadline = now + wait->limit;
                takenAtDeadline = tree->inputTakenCount;
            }
            if (!mayWait || now >= *deadline || gaveUp) {
                if (mayWait) {
                    waitEnded.push_back(tree.get());
                }
                std::fputs("Can't write to tree -> OVERFLOW\n", stdout);
                break;
            }
            // Waits holding nothing but the tree's lock, which the wait itself lets go. An
            // owner that does not announce what it took is looked at again after a short
            // while.
            commandGuard.unlock();
            ++tree->inputRoomWaiters;
            tree->inputRoom.wait_for(treeGuard, kInputRoomRecheck);
            --tree->inputRoomWaiters;
            treeGuard.unlock();
            if (wait->meanwhile) {
                wait->meanwhile();
            }
            gaveUp = wait->giveUp && wait->giveUp();
            commandGuard.lock();
            if (node->endpoint() != endpoint) {
                break;  // rebuilt meanwhile: the node's old endpoint takes no more commands
            }
        }
    }
    return queued;
}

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
    if (count > 0xFFFFFFFFu - kNodeActionBytesHeaderSize) {
        return 0;  // cannot be one FIFO message
    }
    std::vector<std::uint8_t> message(kNodeActionBytesHeaderSize + count);
    writeCommandHeader(message.data(), NODE_ACTION_SET_BYTES, requester, reference);
    writeLE<std::uint32_t>(message.data() + 12, count);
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

void DispatcherRescanDevices() {
    if (auto server = getServerRootServices()) {
        server->scanDeviceGroups();
    }
}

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

std::string DispatcherGetNodePath(const std::shared_ptr<TreeNode>& node) {
    std::shared_lock guard(commandLock());
    return "/" + DispatcherNodePath(node, treeRoot());
}

std::string DispatcherGetNodeName(const std::shared_ptr<TreeNode>& node) {
    std::shared_lock guard(commandLock());
    return node->name();
}

}  // namespace trlab
