// A node's links to its sibling nodes: the EPIds a node group keeps in the node's aux block,
// one little-endian 32-bit word a slot, so that a callback finds the nodes its value shares a
// register with or must announce, and the announcement of a value on a node named by EPId.
//
// Ownership: nothing held; the links live in the node's aux block.
// Lifetime: n/a (free functions).
// Thread-safety: runs on the device's loop thread, like every endpoint callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/device_core.h"
#include "device/state/device_state.h"
#include "device/state/ep_node.h"
#include "device/state/value_reply.h"
#include "platform/little_endian.h"
#include "tree/value_record.h"

namespace trlab {

// The EPId in slot `slot` of the node's aux block; -1 when the block is too short to hold it.
inline int auxLinkEPId(const DeviceStateEPNode& node, std::uint32_t slot) {
    if (node.aux.size() < 4 * (std::size_t{slot} + 1)) {
        return -1;
    }
    return readLE<std::int32_t>(node.aux.data() + 4 * std::size_t{slot});
}

// The node whose EPId stands in slot `slot`; empty when the block is too short, the EPId is
// negative or the node is gone.
inline DeviceStateEPNodePtr auxLinkNode(impl::DeviceCore& device, const DeviceStateEPNode& node,
                                        std::uint32_t slot) {
    const int epId = auxLinkEPId(node, slot);
    return epId < 0 ? DeviceStateEPNodePtr{}
                    : DeviceStateEPNodesGet(device.deviceState->epNodes, epId);
}

// Announces `value` to the subscribers of the node with EPId `epId`, as a reply no client asked
// for (tags 0 and kNoRequester). 0, or 0x4002 when the reply FIFO is full.
inline QXResult_enum announceInteger(impl::DeviceCore& device, int epId, std::int64_t value) {
    return ReturnParamValueInteger(device.outputFifo, 0, kNoRequester,
                                   static_cast<std::uint32_t>(epId), QX_REPLY_TO_SUBSCRIBERS,
                                   value);
}

}  // namespace trlab
