// The parts of the server root that come from other sub-folders and subsystems, wired in one place
// (server_parts.cpp): the server's own node tree and the USB device group.
//
// Ownership: the server root owns what these factories return.
// Thread-safety: the factories run on the entry thread while the server root is built.
#pragma once

#include <functional>
#include <memory>

#include "device/loop/device_group.h"
#include "foundations/qx_base.h"
#include "tree/tree_node.h"

namespace trlab {

namespace exception {
class ExceptionCarrier;
}
class DiscoveryResponder;
class ServerNodeHost;

// The server's own node tree (QX) as the server root uses it.
struct ServerNodePart {
    std::shared_ptr<QXBase> facade;  // a child of the server root
    // True (and the trigger cleared) when the pending debug trigger equals the code.
    std::function<bool(int code)> takeDebugTrigger;
    // Queues a device event (kind 0 removed, 1 added, 2 changed) on the TREES stream; may
    // throw QXOverflowException when the tree's output FIFO is full.
    std::function<void(const std::shared_ptr<TreeNode>& deviceNode, char kind)> pushDeviceMessage;
};

// The tree reads and changes the server through `host`.
ServerNodePart makeServerNodePart(exception::ExceptionCarrier& workerCarrier,
                                  std::shared_ptr<ServerNodeHost> host);

// The group of attached USB instruments; its device objects get the worker carrier and the
// discovery responder.
std::shared_ptr<DeviceGroup> makeUsbDeviceGroup(exception::ExceptionCarrier& workerCarrier,
                                                std::weak_ptr<DiscoveryResponder> responder);

}  // namespace trlab
