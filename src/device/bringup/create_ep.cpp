/*
 * Gives an existing tree node its endpoint and ties the two to the rest of the device state.
 * DeviceStateAttachEPNode gets an endpoint id from the dispatcher tree, makes the endpoint node
 * under that id and then enters it in the register map and the node group, in this order. The
 * remaining steps work on a finished endpoint node: one makes its endpoint a stream, another feeds
 * the same id from a further register instance.
 */
#include "device/bringup/create_ep.h"

#include <algorithm>
#include <variant>

#include "device/device_module.h"
#include "tree/value_record.h"

namespace trlab {

std::uint16_t DeviceStateNodePrecision(const TreeNode& node) {
    const NodeProperty* precision = node.property("precision");
    if (precision == nullptr) {
        return 0;
    }
    // A property of another type yields null here, so a precision that is not an integer counts as
    // 0.
    if (const auto* value = std::get_if<std::int64_t>(precision)) {
        // Higher bits are dropped: 0x10003 gives 3, and -1 gives 0xFFFF.
        return static_cast<std::uint16_t>(static_cast<std::uint64_t>(*value) & 0xFFFFu);
    }
    return 0;
}

DeviceStateEPNodePtr DeviceStateAttachEPNode(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                             const std::shared_ptr<TreeNode>& treeNode,
                                             std::uint32_t byteLength, int size, int row,
                                             int instance, int offset,
                                             QXResult_enum* subfeatureResult,
                                             QXResult_enum* registerResult) {
    DeviceState& state = *device.deviceState;
    std::int32_t epId = -1;
    DispatcherTreeAddEndpoint(state.tree, treeNode, DeviceStateNodePrecision(*treeNode), &epId);

    DeviceStateEPNodePtr node = DeviceStateEPNodesAdd(state.epNodes, epId, byteLength);
    node->row = row;
    node->instance = instance;
    node->offset = offset;
    node->size = size;

    *subfeatureResult = QX_SUCCESS;
    *registerResult = QX_SUCCESS;
    if (row >= 0) {
        *subfeatureResult = FeatureMapAddSubfeature(
            &state.featureMap, row, static_cast<std::uint32_t>(instance), offset, size, epId);
        // Returns before the group is touched. registerResult is still 0 then, so the caller can
        // tell which of the two steps refused.
        if (*subfeatureResult != QX_SUCCESS) {
            return node;
        }
    }
    *registerResult = DeviceStateNodeGroupRegisterEPNode(device, group, node);
    if (*registerResult != QX_SUCCESS) {
        return node;
    }
    const std::string path = treeNode->endpoint() ? treeNode->endpoint()->path : std::string();
    for (const std::shared_ptr<DeviceModule>& module : device.modules) {
        if (module && module->hasNodePath(path)) {
            node->modules.push_back(module);
        }
    }
    return node;
}

void DeviceStateEPNodeBuffer(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                             int valueType) {
    node->stream = DispatcherTreeBufferEndpoint(device.deviceState->tree, node->epId,
                                                static_cast<QXValueType_enum>(valueType));
    std::vector<std::weak_ptr<BufferFifoBase>>& streams = device.deviceState->streamBuffers;
    // The list holds weak references; an expired one locks to null and so does not match a live
    // stream. Nodes that share a buffer add it once.
    const bool known = std::any_of(streams.begin(), streams.end(), [&](const auto& stream) {
        return stream.lock() == node->stream;
    });
    if (!known) {
        streams.push_back(node->stream);
    }
}

QXResult_enum DeviceStateEPNodeAddSubfeature(impl::DeviceCore& device,
                                             const DeviceStateEPNodePtr& node, int instance,
                                             int offset) {
    if (node->row < 0) {
        return QX_SUCCESS;
    }
    // Has to come before the cast below, which would turn -1 into instance 4294967295.
    if (instance < 0) {
        return QX_ERROR_LENGTH;
    }
    return FeatureMapAddSubfeature(&device.deviceState->featureMap, node->row,
                                   static_cast<std::uint32_t>(instance), offset, node->size,
                                   node->epId);
}

}  // namespace trlab
