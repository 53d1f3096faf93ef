// Endpoint creation: adds a node of a node definition under a parent, registers its endpoint
// in the device's dispatcher tree, and makes the device-side endpoint node with its register
// shadow, its place in the register map, its node group and the server modules that follow
// its path.
//
// Thread-safety: runs on the device's loop thread while the caller holds the device tree's
//   lock (DispatcherTreeLocker or the creator), since endpoints may only be added under it.
#pragma once

#include <cstdint>
#include <memory>

#include "device/device_core.h"
#include "device/state/device_state.h"
#include "device/state/ep_node.h"
#include "device/state/feature_map.h"
#include "foundations/qx_exception.h"
#include "tree/dispatcher_tree.h"
#include "tree/node_definition.h"
#include "tree/tree_node.h"

namespace trlab {

// The low 16 bits of the node's integer property "precision", 0 when absent.
std::uint16_t DeviceStateNodePrecision(const TreeNode& node);

// Registers the endpoint of an already added tree node and makes its endpoint node (steps
// shared by every DeviceStateCreateEP instance). Returns the node and reports through
// `subfeatureResult` / `registerResult` whether the register map and the group took it.
DeviceStateEPNodePtr DeviceStateAttachEPNode(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                             const std::shared_ptr<TreeNode>& treeNode,
                                             std::uint32_t byteLength, int size, int row,
                                             int instance, int offset,
                                             QXResult_enum* subfeatureResult,
                                             QXResult_enum* registerResult);

// Adds a node of definition Def under `parent` (numbered `number` unless it is -1) with an
// endpoint and an endpoint node of `byteLength` shadow bytes that the register map feeds
// from (row, instance, offset, size) when row is 0 or more. Throws QXException "Can't add
// subfeature." or "Can't register epnode." (the node and endpoint stay).
template <class Def>
DeviceStateEPNodePtr DeviceStateCreateEP(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                         const std::shared_ptr<TreeNode>& parent,
                                         std::uint32_t byteLength, int size, int row, int instance,
                                         int offset, int number) {
    std::shared_ptr<TreeNode> node = addTreeNode<Def>(parent);
    if (number >= 0) {
        node->setNumber(static_cast<std::uint32_t>(number));
    }
    QXResult_enum subfeatureResult = QX_SUCCESS;
    QXResult_enum registerResult = QX_SUCCESS;
    DeviceStateEPNodePtr epNode =
        DeviceStateAttachEPNode(device, group, node, byteLength, size, row, instance, offset,
                                &subfeatureResult, &registerResult);
    if (subfeatureResult != QX_SUCCESS) {
        QX_THROW(QXException("Can't add subfeature."));
    }
    if (registerResult != QX_SUCCESS) {
        QX_THROW(QXException("Can't register epnode."));
    }
    return epNode;
}

// The same with the register-map item in place of its row (-1 when not mapped).
template <class Def>
DeviceStateEPNodePtr DeviceStateCreateEP(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                         const std::shared_ptr<TreeNode>& parent,
                                         std::uint32_t byteLength, int size, FeatureItem* item,
                                         int instance, int offset, int number) {
    const int row = FeatureMapItemIndex(&device.deviceState->featureMap, item);
    return DeviceStateCreateEP<Def>(device, group, parent, byteLength, size, row, instance, offset,
                                    number);
}

// Makes the node's endpoint a stream endpoint of the given value type and keeps its stream
// buffer in the node. The caller holds the tree lock.
void DeviceStateEPNodeBuffer(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                             int valueType);

// Feeds the node from a further register range instance; 0 for a node that is not mapped.
QXResult_enum DeviceStateEPNodeAddSubfeature(impl::DeviceCore& device,
                                             const DeviceStateEPNodePtr& node, int instance,
                                             int offset);

}  // namespace trlab
