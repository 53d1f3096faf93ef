// Who may change the server's own configuration: the nodes QX/CONFIG/PORT, QX/CONFIG/OPEN and
// QX/DEBUG/LEVEL reopen, move or silence the server, so only clients on the loopback interface
// may write them, whether or not the server is open to the network.
//
// Ownership: plain values and free functions.
// Thread-safety: the functions keep no state; ServerNodeFilterWritable reads nodes, so its
//   caller holds commandLock() shared as for any path search.
#pragma once

#include <string>

#include "tree/node_set.h"
#include "tree/tree_node.h"

namespace trlab {

// The remote end of a client connection.
struct ClientPeer {
    std::string address;    // numeric address, "unknown" when it could not be read
    bool loopback = false;  // 127.0.0.0/8, ::1 or an IPv4-mapped loopback address
};

// The peer of a connected socket; not loopback when the address cannot be read.
ClientPeer ClientPeerOfSocket(int socket);

// Whether the node is one that only loopback peers may write.
bool ServerNodeIsGuarded(const TreeNode& node);

// The set without the guarded nodes when the peer is not on the loopback interface; every
// node taken out is counted in the process-wide log summary, with the peer's address.
NodeSet ServerNodeFilterWritable(const NodeSet& set, const ClientPeer& peer);

}  // namespace trlab
