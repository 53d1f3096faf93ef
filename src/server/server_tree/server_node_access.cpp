/*
 * Decides which nodes a client may write, from the address at the other end of its connection.
 * ClientPeerOfSocket() turns a socket into a peer, and ServerNodeFilterWritable() uses that peer
 * to drop the nodes that ServerNodeIsGuarded() picks out. Whatever cannot be determined falls on
 * the strict side: an unreadable peer counts as remote.
 */
#include "server/server_tree/server_node_access.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "foundations/log_summary.h"
#include "server/server_tree/server_tree_kinds.h"
#include "tree/dispatcher_tree.h"

namespace trlab {

ClientPeer ClientPeerOfSocket(int socket) {
    ClientPeer peer{"unknown", false};
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (socket < 0 || ::getpeername(socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return peer;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        peer.loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (storage.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        const std::uint8_t* b = in6->sin6_addr.s6_addr;
        peer.loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
                        (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && b[12] == 127);
    } else {
        return peer;
    }
    peer.address = text;
    return peer;
}

bool ServerNodeIsGuarded(const TreeNode& node) {
    if (!node.endpoint()) {
        return false;
    }
    switch (node.kind()) {
        case kNodeKindServerPort:
        case kNodeKindServerOpen:
        case kNodeKindDebugLevel: {
            // Device trees reuse no NodeKind id below 17, but check the owner all the same.
            const auto tree = node.endpoint()->tree.lock();
            // If the owning tree has gone, the node counts as guarded.
            return !tree || tree->number == 0;
        }
        default:
            return false;
    }
}

NodeSet ServerNodeFilterWritable(const NodeSet& set, const ClientPeer& peer) {
    if (peer.loopback) {
        return set;
    }
    std::vector<std::shared_ptr<TreeNode>> allowed;
    allowed.reserve(set.size());
    for (const auto& node : set) {
        // A guarded node is left out without failing the write, so the other nodes in the set can
        // still be written.
        if (ServerNodeIsGuarded(*node)) {
            ProcessLogSummary().note(LogSummaryKind::WriteRefused, LogSummary::kNoSession, 1,
                                     "Refused write of " + DispatcherEndpointPathOf(node) +
                                         " from remote peer " + peer.address +
                                         ": only local clients may change it.");
            continue;
        }
        allowed.push_back(node);
    }
    return NodeSet(std::move(allowed));
}

}  // namespace trlab
