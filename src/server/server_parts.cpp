#include "server/server_parts.h"

#include "server/server_node.h"

namespace trlab {

ServerNodePart makeServerNodePart(exception::ExceptionCarrier& workerCarrier) {
    auto node = std::make_shared<ServerNode>(workerCarrier);
    ServerNodePart part;
    part.facade = node;
    std::weak_ptr<ServerNode> weak = node;
    part.takeDebugTrigger = [weak](int code) {
        const auto alive = weak.lock();
        return alive && alive->takeDebugTrigger(code);
    };
    part.pushDeviceMessage = [weak](const std::shared_ptr<TreeNode>& deviceNode, char kind) {
        if (const auto alive = weak.lock()) {
            alive->pushDeviceMessage(deviceNode, kind);
        }
    };
    return part;
}

// The device engine's group of USB instruments is not part of this build yet: the server
// root runs with no devices.
std::shared_ptr<DeviceGroup> makeUsbDeviceGroup(exception::ExceptionCarrier&,
                                                std::weak_ptr<DiscoveryResponder>) {
    return nullptr;
}

}  // namespace trlab
