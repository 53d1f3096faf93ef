#include "server/server_parts.h"

#include "server/server_node.h"

namespace trlab {

ServerNodePart makeServerNodePart(exception::ExceptionCarrier& workerCarrier) {
    auto node = std::make_shared<ServerNode>(workerCarrier);
    ServerNodePart part;
    part.facade = node;
    part.takeDebugTrigger = [node](int code) { return node->takeDebugTrigger(code); };
    part.pushDeviceMessage = [node](const std::shared_ptr<TreeNode>& deviceNode, char kind) {
        node->pushDeviceMessage(deviceNode, kind);
    };
    return part;
}

// The device engine is not part of this build yet: the server root runs with no devices.
std::shared_ptr<DeviceGroup> makeUsbDeviceGroup(exception::ExceptionCarrier&,
                                                std::weak_ptr<DiscoveryResponder>) {
    return nullptr;
}

}  // namespace trlab
