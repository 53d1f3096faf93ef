/*
 * Serves on/off settings from the first word of a node's shadow. Reads answer the requester from
 * that word, updates store what was delivered and report it when it differs, and writes store a
 * client's choice, mark the node changed and report it. The exported callbacks only fix the
 * inverted flag of three shared helpers, so a change to a helper reaches both polarities.
 */
#include "device/state/bool_callbacks.h"

#include <cstring>

#include "device/device_core.h"
#include "device/state/device_state.h"
#include "device/state/ep_value_replies.h"
#include "device/state/value_reply.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// The helpers call shadowWord only after this check, as the word takes four bytes.
bool hasWord(const DeviceStateEPNode& node) {
    return node.bytes.size() >= 4;
}

QXResult_enum readBool(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                       std::uint16_t tagA, std::uint16_t tagB, bool inverted) {
    if (!hasWord(*node)) {
        return QX_ERROR_LENGTH;
    }
    const bool set = shadowWord(*node) != 0;
    // Comparing with != acts as an exclusive or: a stored 0 is reported as 0 by the plain form and
    // as 1 by the inverted one.
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB,
                                   static_cast<std::uint32_t>(node->epId), QX_REPLY_TO_REQUESTER,
                                   (set != inverted) ? 1 : 0);
}

QXResult_enum updateBool(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                         const std::uint8_t* data, std::uint32_t length, bool inverted) {
    std::uint32_t word = 0;
    // Both checks precede the store, so a failed one leaves the shadow as it was.
    if (!hasWord(*node) || !deliveredWord(data, length, word)) {
        return QX_ERROR_LENGTH;
    }
    // The whole word is compared, not its truth: a change from 1 to 2 is stored and reported again
    // although the reported value stays 1.
    if (word == shadowWord(*node)) {
        return QX_SUCCESS;
    }
    writeLE<std::uint32_t>(node->bytes.data(), word);
    return ReturnParamValueInteger(device.outputFifo, 0, kNoRequester,
                                   static_cast<std::uint32_t>(node->epId), QX_REPLY_TO_SUBSCRIBERS,
                                   ((word != 0) != inverted) ? 1 : 0);
}

QXResult_enum writeBool(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                        std::uint16_t tagA, std::uint16_t tagB, std::int64_t integer,
                        bool inverted) {
    if (!hasWord(*node)) {
        return QX_ERROR_LENGTH;
    }
    // Any non-zero integer counts as on. Inverted, an integer of 5 stores 0 while the reply below
    // carries 1, because clients see the setting and not the stored bit.
    const std::uint32_t word = ((integer != 0) != inverted) ? 1 : 0;
    if (word != shadowWord(*node)) {
        writeLE<std::uint32_t>(node->bytes.data(), word);
    }
    // Done even when the word was already in the shadow, so a client's repeated write still marks
    // the node.
    DeviceStateEPNodesSetChanged(device.deviceState->epNodes, node->epId);
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB,
                                   static_cast<std::uint32_t>(node->epId), QX_REPLY_TO_SUBSCRIBERS,
                                   integer != 0 ? 1 : 0);
}

}  // namespace

QXResult_enum BoolReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                           std::uint16_t tagA, std::uint16_t tagB) {
    return readBool(device, node, tagA, tagB, false);
}

QXResult_enum InvertedBoolReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB) {
    return readBool(device, node, tagA, tagB, true);
}

QXResult_enum BoolUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                             const std::uint8_t* data, std::uint32_t length) {
    return updateBool(device, node, data, length, false);
}

QXResult_enum InvertedBoolUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     const std::uint8_t* data, std::uint32_t length) {
    return updateBool(device, node, data, length, true);
}

QXResult_enum BoolWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                            std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                            std::int64_t integer) {
    return writeBool(device, node, tagA, tagB, integer, false);
}

QXResult_enum InvertedBoolWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                    std::int64_t integer) {
    return writeBool(device, node, tagA, tagB, integer, true);
}

}  // namespace trlab
