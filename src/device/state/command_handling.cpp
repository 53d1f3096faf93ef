#include "device/state/command_handling.h"

#include <string>
#include <utility>

#include "device/device_core.h"
#include "device/device_log.h"
#include "device/saturating_cast.h"
#include "device/state/bringup_hold.h"
#include "device/state/device_poll.h"
#include "device/state/device_state.h"
#include "foundations/log_summary.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

std::string epIdText(std::uint32_t epId) {
    return std::to_string(static_cast<std::int32_t>(epId));
}

// A command a client sent that failed: counted with the others, so that a client repeating
// it leaves the log's other lines in place.
void logError(const NodeActionMessage& message, const std::string& text) {
    const int session = message.tagB == kNoRequester ? LogSummary::kNoSession : message.tagB;
    ProcessLogSummary().note(LogSummaryKind::RequestFailed, session, 1, text);
}

// Looks up the item, instance and endpoint nodes of a delivery of `remaining` bytes at `at`
// and remembers them in `slot`; false when no item holds the address.
bool resolveDelivery(DeviceState& state, DeviceStateAddressCacheSlot& slot, std::uint32_t at,
                     std::uint32_t remaining) {
    FeatureMapSubfeature found[DeviceStateAddressCacheSlot::kMaxNodes];
    std::uint32_t foundCount = DeviceStateAddressCacheSlot::kMaxNodes;
    FeatureItem* item = nullptr;
    std::uint32_t instance = 0;
    FeatureMapFind(&state.featureMap, at, remaining, &item, &instance, found, &foundCount);
    slot.item = item;
    slot.instance = instance;
    slot.nodeCount = 0;
    if (item == nullptr) {
        slot.address = 0;
        slot.length = 0;
        for (DeviceStateEPNodePtr& stale : slot.nodes) {
            stale.reset();
        }
        return false;
    }
    slot.address = at;
    slot.length = remaining;
    for (std::uint32_t i = 0; i < foundCount; ++i) {
        if (found[i].size == 0) {
            continue;
        }
        DeviceStateEPNodePtr node = DeviceStateEPNodesGet(state.epNodes, found[i].epId);
        if (!node) {
            continue;
        }
        const std::uint32_t k = slot.nodeCount++;
        slot.nodes[k] = std::move(node);
        slot.dataOffsets[k] = found[i].address - at;
        slot.sizes[k] = static_cast<std::uint32_t>(found[i].size);
    }
    for (std::uint32_t k = slot.nodeCount; k < DeviceStateAddressCacheSlot::kMaxNodes; ++k) {
        slot.nodes[k].reset();
    }
    return true;
}

}  // namespace

QXResult_enum DeviceStateMsgHandler(impl::DeviceCore& device, const NodeActionMessage& message) {
    DeviceState& state = *device.deviceState;
    const int epId = static_cast<int>(message.epId);
    DeviceStateEPNodePtr node = DeviceStateEPNodesGet(state.epNodes, epId);
    if (!node) {
        logError(message,
                 "DeviceStateMsgHandler node not found (EPId=" + epIdText(message.epId) + ").");
        return QX_WARNING_NOT_HANDLED;
    }
    switch (message.kind) {
        case NODE_ACTION_GET_VALUE: {
            if (!node->readData) {
                logError(message,
                         "DeviceStateMsgHandler node not readable - no ReadDataFunc set (EPId=" +
                             epIdText(message.epId) + ").");
                return QX_WARNING_NOT_HANDLED;
            }
            const QXResult_enum result = node->readData(device, node, message.tagA, message.tagB);
            if (result == QX_WARNING_NOTHING_TO_TAKE) {
                // An expected refusal: a stream read before its first value. A wildcard read
                // meets it for every such node, so it is no error.
                deviceLog(logging::debug, "DeviceStateMsgHandler no value to answer yet (EPId=" +
                                              epIdText(message.epId) + ").");
            } else if (result != QX_SUCCESS) {
                logError(message,
                         std::string(result == QX_WARNING_OVERFLOW ? "QX_WARNING_OVERFLOW: " : "") +
                             "DeviceStateMsgHandler ERROR OUT 1 (EPId=" + epIdText(message.epId) +
                             ").");
            }
            return result;
        }
        case NODE_ACTION_SET_DOUBLE:
        case NODE_ACTION_SET_INTEGER: {
            if (!node->writeNumber) {
                logError(message, "DeviceStateMsgHandler node not writeable for numbers (EPId=" +
                                      epIdText(message.epId) + ").");
                return QX_WARNING_NOT_HANDLED;
            }
            double value;
            std::int64_t integer;
            if (message.kind == NODE_ACTION_SET_DOUBLE) {
                value = message.doubleValue;
                // A client's NaN, infinity or out-of-range value must not reach an integer
                // conversion unchecked.
                integer = saturatingCast<std::int64_t>(value);
            } else {
                integer = message.integerValue;
                value = static_cast<double>(integer);
            }
            const QXResult_enum result =
                node->writeNumber(device, node, message.tagA, message.tagB, value, integer);
            if (result != QX_SUCCESS) {
                logError(message, "DeviceStateMsgHandler ERROR OUT 2.");
            }
            return result;
        }
        case NODE_ACTION_SET_BYTES: {
            if (!node->writeByteArray) {
                logError(message,
                         "DeviceStateMsgHandler node not writeable for byte arrays (EPId=" +
                             epIdText(message.epId) + ").");
                return QX_WARNING_NOT_HANDLED;
            }
            const QXResult_enum result = node->writeByteArray(
                device, node, message.tagA, message.tagB, message.bytes, message.byteCount);
            if (result != QX_SUCCESS) {
                logError(message, "DeviceStateMsgHandler ERROR OUT 3.");
            }
            return result;
        }
        default:
            return QX_SUCCESS;
    }
}

QXResult_enum DeviceStateMsgHandler(impl::DeviceCore& device, const std::uint8_t* message,
                                    std::uint32_t length) {
    NodeActionMessage parsed;
    const QXResult_enum result = NodeActionMessageParse(message, length, &parsed);
    if (result != QX_SUCCESS) {
        ProcessLogSummary().note(
            LogSummaryKind::RequestFailed, LogSummary::kNoSession, 1,
            "DeviceStateMsgHandler malformed message (length=" + std::to_string(length) + ").");
        return result;
    }
    return DeviceStateMsgHandler(device, parsed);
}

QXResult_enum DeviceStateUpdateRegisters(impl::DeviceCore& device, std::uint32_t address,
                                         std::uint32_t length, const std::uint8_t* data) {
    DeviceState& state = *device.deviceState;
    // What the callbacks mark changed is a consequence of the instrument's values.
    DeviceUpdateScope updating(device);

    if (address == state.rawReadAddress) {
        DeviceStateEPNodePtr raw = DeviceStateEPNodesGet(state.epNodes, state.rawDataEPId);
        if (raw && raw->updateData) {
            const QXResult_enum result = raw->updateData(device, raw, data, length);
            if (result != QX_SUCCESS) {
                return result;
            }
        }
    }

    std::uint32_t at = address;
    std::uint32_t remaining = length;
    const std::uint8_t* p = data;
    while (remaining > 0) {
        // A changed register map or node set (also by a callback of the step before) makes
        // every remembered lookup stale.
        if (state.featureMap.generation != state.cacheMapGeneration ||
            state.epNodes.changeCount != state.cacheNodeMark) {
            state.clearAddressCache();
            state.cacheMapGeneration = state.featureMap.generation;
            state.cacheNodeMark = state.epNodes.changeCount;
        }
        // A stream delivers the same address and length packet after packet: the slot then
        // holds the item, instance and nodes of this delivery, and the lookup is skipped.
        DeviceStateAddressCacheSlot& slot = state.addressCache[(at >> 5) & 0x1FFF];
        if (slot.item == nullptr || slot.address != at || slot.length != remaining) {
            if (!resolveDelivery(state, slot, at, remaining)) {
                break;
            }
        }
        FeatureItem* item = slot.item;
        const std::uint32_t instance = slot.instance;

        // The item callback may rebuild the register map; step on with the range as found.
        const std::uint64_t next =
            static_cast<std::uint64_t>(item->base) +
            (static_cast<std::uint64_t>(instance) + 1) * static_cast<std::uint64_t>(item->stride);
        if (item->callback) {
            FeatureItemCallback callback = item->callback;
            const QXResult_enum result = callback(device, item, at, instance, p, remaining);
            if (result != QX_SUCCESS) {
                return result;
            }
        }
        const std::uint32_t nodeCount = slot.nodeCount;
        for (std::uint32_t k = 0; k < nodeCount; ++k) {
            // The slot keeps the node alive; nothing a callback calls delivers registers, so
            // the slot is not refilled before this step ends.
            const DeviceStateEPNodePtr& node = slot.nodes[k];
            bool staleAnswer = false;
            bool lastAnswer = false;
            bool confirms = false;
            if (node->readBacksAhead > 0 ||
                (node->readBacks > 0 && (node->flags & kEPNodeReadRequested) == 0)) {
                // The answer to a read-back: the node's value only when it is the last one's,
                // with no write of the node gone out or pending since.
                node->readBacksAhead -= node->readBacksAhead > 0 ? 1 : 0;
                --node->readBacks;
                confirms = node->readBacks == 0 &&
                           (node->flags & (kEPNodeChanged | kEPNodeWrittenSinceReadBack)) == 0;
                staleAnswer = !confirms;
            } else if ((node->flags & kEPNodeReadRequested) != 0) {
                staleAnswer = (node->flags & kEPNodeWrittenWhileReading) != 0;
                lastAnswer = DeviceStateReadAnswered(device, node->epId);
            }
            QXResult_enum result = QX_SUCCESS;
            if (!staleAnswer) {
                const std::uint8_t* bytes = p + slot.dataOffsets[k];
                // Kept for the nodes that are written (streams are not): a held write is
                // compared with it.
                if (node->sendWrite) {
                    BringUpHold::delivered(*node, bytes, slot.sizes[k]);
                }
                if (node->updateData) {
                    // The last answer still belongs to the bring-up: what its update marks is
                    // held and compared like the others.
                    state.epNodes.bringUpHold.answerUpdateBegins(lastAnswer);
                    result = node->updateData(device, node, bytes, slot.sizes[k]);
                    if (device.deviceState) {
                        state.epNodes.bringUpHold.answerUpdateEnds();
                    }
                }
                // The modules learn it also when the clients could not be told of the value.
                if (confirms && node->confirmWrite && device.deviceState) {
                    const QXResult_enum confirmed = node->confirmWrite(device, node);
                    result = result != QX_SUCCESS ? result : confirmed;
                }
            }
            // The hooks that waited for the reads see the last answer in its node.
            if (lastAnswer && device.deviceState) {
                DeviceStateReadsComplete(device);
            }
            if (!device.deviceState || result != QX_SUCCESS) {
                return result;
            }
        }

        const std::uint64_t consumed = next - at;
        if (consumed >= remaining || next > 0xFFFFFFFFull) {
            break;
        }
        remaining -= static_cast<std::uint32_t>(consumed);
        p += consumed;
        at = static_cast<std::uint32_t>(next);
    }

    if (state.featureListState == FeatureListState::kAwaitHeader &&
        address == state.featureListAddress) {
        return DeviceStateFeatureListHeader(device, data, length);
    }
    return QX_SUCCESS;
}

QXResult_enum DeviceStateSendWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint32_t address) {
    if (node->byteLength == 0 || node->bytes.size() < node->byteLength) {
        return QX_ERROR_LENGTH;
    }
    if (address == 0) {
        return QX_SUCCESS;
    }
    device.queueWriteBegin(address, node->byteLength);
    device.queueWriteData(node->bytes.data(), node->byteLength);
    return QX_SUCCESS;
}

QXResult_enum DeviceStateSendReadRequest(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                         std::uint32_t address) {
    if (node->byteLength == 0 || node->bytes.size() < node->byteLength) {
        return QX_ERROR_LENGTH;
    }
    if (address == 0) {
        return QX_SUCCESS;
    }
    device.queueRequestData(address, node->byteLength);
    return QX_SUCCESS;
}

QXResult_enum DeviceStateSendComposedWrite(impl::DeviceCore& device,
                                           const DeviceStateEPNodePtr& node, std::uint32_t address,
                                           ComposeWriteFn compose) {
    std::vector<std::uint8_t> bytes;
    if (!compose(device, node, bytes)) {
        return QX_WARNING_NOT_HANDLED;
    }
    if (address != 0) {
        device.queueWriteBegin(address, static_cast<std::uint32_t>(bytes.size()));
        device.queueWriteData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
    return QX_SUCCESS;
}

void DeviceStateWireRegisterEP(DeviceStateEPNode& node, UpdateDataFunc update, ReadDataFunc read,
                               WriteNumberFunc write) {
    node.updateData = std::move(update);
    node.sendWrite = DeviceStateSendWrite;
    node.sendRead = DeviceStateSendReadRequest;
    node.readData = std::move(read);
    node.writeNumber = std::move(write);
}

}  // namespace trlab
