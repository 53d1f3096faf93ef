/*
 * Keeps a device's endpoint nodes in a map by EPId and collects in a pending set the ones that the
 * next poll has to write or read. Marking runs in a fixed order: find the node, enter it in the
 * pending set, then raise its flag. The bring-up hold is asked about a change before it reaches
 * the set and is told of each new read wish.
 */
#include "device/state/ep_node.h"

#include <cstring>

#include "device/device_core.h"
#include "device/state/device_state.h"
#include "foundations/qx_exception.h"

namespace trlab {

DeviceStateEPNodePtr DeviceStateEPNodesAdd(DeviceStateEPNodes& nodes, int epId,
                                           unsigned byteLength) {
    if (nodes.nodes.count(epId) != 0) {
        QX_THROW(QXException("An EPNodes with this EPId already exists."));
    }
    auto node = std::make_shared<DeviceStateEPNode>();
    node->epId = epId;
    node->byteLength = byteLength;
    node->bytes.assign(byteLength, 0);
    nodes.nodes.emplace(epId, node);
    ++nodes.changeCount;
    return node;
}

DeviceStateEPNodePtr DeviceStateEPNodesGet(DeviceStateEPNodes& nodes, int epId) {
    auto it = nodes.nodes.find(epId);
    return it == nodes.nodes.end() ? DeviceStateEPNodePtr() : it->second;
}

void DeviceStateEPNodesAddPending(DeviceStateEPNodes& nodes, const DeviceStateEPNodePtr& node) {
    // Either flag means an earlier mark has already entered the node, so the insert is skipped.
    // Callers therefore have to call this before they raise their own flag; the other way round
    // the node would not be entered.
    if ((node->flags & (kEPNodeChanged | kEPNodeReadWanted)) == 0) {
        nodes.pending.insert(node->epId);
    }
}

void DeviceStateEPNodeSetChanged(DeviceStateEPNodes& nodes, const DeviceStateEPNodePtr& node) {
    if (!node) {
        return;
    }
    // True means the hold has taken the change, so the pending set and the changed flag are left
    // alone here.
    if (nodes.bringUpHold.markChanged(*node, nodes.pending)) {
        return;
    }
    DeviceStateEPNodesAddPending(nodes, node);
    node->flags |= kEPNodeChanged;
    if ((node->flags & (kEPNodeReadWanted | kEPNodeReadRequested)) != 0) {
        node->flags |= kEPNodeWrittenWhileReading;
    }
}

void DeviceStateEPNodesSetChanged(DeviceStateEPNodes& nodes, int epId) {
    DeviceStateEPNodeSetChanged(nodes, DeviceStateEPNodesGet(nodes, epId));
}

void DeviceStateEPNodesRequestRead(DeviceStateEPNodes& nodes, int epId) {
    DeviceStateEPNodePtr node = DeviceStateEPNodesGet(nodes, epId);
    if (!node || (node->flags & kEPNodeReadWanted) != 0) {
        return;
    }
    DeviceStateEPNodesAddPending(nodes, node);
    nodes.bringUpHold.readWanted();
    node->flags |= kEPNodeReadWanted;
}

void DeviceStateEPNodesSetAux(DeviceStateEPNodes& /*nodes*/, const DeviceStateEPNodePtr& node,
                              unsigned length, const void* bytes) {
    node->aux.clear();
    if (length > 0) {
        if (bytes != nullptr) {
            const auto* p = static_cast<const std::uint8_t*>(bytes);
            node->aux.assign(p, p + length);
        } else {
            node->aux.assign(length, 0);
        }
    }
    node->aux.shrink_to_fit();
}

void DeviceStateEPNodeSetAux(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                             unsigned length, const void* bytes) {
    DeviceStateEPNodesSetAux(device.deviceState->epNodes, node, length, bytes);
}

}  // namespace trlab
