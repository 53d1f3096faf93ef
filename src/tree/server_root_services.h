// What the dispatch layer needs of the server root: the on-demand device scan and the
// tree-change stream of the server's own nodes. The server shell implements this interface
// and registers its instance while the server root exists.
//
// Ownership: the server shell owns the implementation; the dispatch layer keeps only a weak
//   reference, so a gone server root simply reads as "no server".
// Thread-safety: registration and lookup are thread-safe; the implementation's operations
//   are called from session and device threads.
#pragma once

#include <memory>

#include "tree/tree_node.h"

namespace trlab {

class ServerRootServices {
  public:
    virtual ~ServerRootServices() = default;
    // Scans every device group now and starts the device objects found
    // (ServerImpl::scanDeviceGroups); runs on the calling session's thread.
    virtual void scanDeviceGroups() = 0;
    // Writes a device event (kind 0 removed, 1 added, 2 changed) for the device node into the
    // server tree's output FIFO (ServerNode::pushDeviceMessage). It takes commandLock()
    // shared itself.
    virtual void pushDeviceMessage(const std::shared_ptr<TreeNode>& deviceNode, char kind) = 0;
};

// Registers (or, with an empty reference, withdraws) the server root's services.
void setServerRootServices(std::weak_ptr<ServerRootServices> services);
// The registered services, or an empty reference before the server exists or after it is gone.
std::shared_ptr<ServerRootServices> getServerRootServices();

}  // namespace trlab
