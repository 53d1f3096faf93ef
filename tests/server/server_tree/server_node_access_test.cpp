// Who may write the server's configuration nodes: the peer of a connection, and the filter
// that keeps remote peers off PORT, OPEN and LEVEL.
#include "server/server_tree/server_node_access.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../../tree/tree_fixture.h"
#include "server/server_tree/server_tree_kinds.h"

namespace trlab::test {
namespace {

TEST(ClientPeer, LoopbackConnectionIsLocalAndABadSocketIsNot) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one at bind(); getsockname() then writes it
    // into `address`, which connect() uses.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_EQ(::listen(listener, 1), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection from the listen queue, so one thread can connect first
    // and accept afterwards without blocking.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept(listener, nullptr, nullptr);

    const ClientPeer peer = ClientPeerOfSocket(accepted);
    EXPECT_TRUE(peer.loopback);
    EXPECT_EQ(peer.address, "127.0.0.1");
    // With no peer to ask, the result is not loopback, so an unidentified client counts as remote.
    const ClientPeer none = ClientPeerOfSocket(-1);
    EXPECT_FALSE(none.loopback);
    EXPECT_EQ(none.address, "unknown");
    ::close(accepted);
    ::close(client);
    ::close(listener);
}

class ServerNodeAccessTest : public TreeFixture {};

// Four nodes go through the filter, once for a local and once for a remote peer. Being guarded
// takes both a guarded kind and a place in the server's tree: PORT and LEVEL have both, RATE has
// only the kind, and the tree's own node only the place.
TEST_F(ServerNodeAccessTest, RemotePeersLoseOnlyTheGuardedServerNodes) {
    TestDevice& server = makeDevice(0, 0);
    TestDevice& device = makeDevice(5, 1);
    auto port = addPlainNode(server.tree->node, "PORT");
    port->setKind(kNodeKindServerPort);
    auto level = addPlainNode(server.tree->node, "LEVEL");
    level->setKind(kNodeKindDebugLevel);
    {
        DispatcherTreeLocker locker(server.tree);
        DispatcherTreeAddEndpoint(server.tree, port, 0, nullptr);
        DispatcherTreeAddEndpoint(server.tree, level, 0, nullptr);
    }
    // The same NodeKind on a device tree is not guarded.
    device.node("DEMODS/0/RATE")->setKind(kNodeKindServerPort);

    const NodeSet all{port, level, device.node("DEMODS/0/RATE"), server.tree->node};
    EXPECT_EQ(ServerNodeFilterWritable(all, ClientPeer{"127.0.0.1", true}).size(), 4u);
    const NodeSet remote = ServerNodeFilterWritable(all, ClientPeer{"198.51.100.4", false});
    // Four nodes less PORT and LEVEL leave RATE and the server tree's own node.
    EXPECT_EQ(remote.size(), 2u);
    EXPECT_FALSE(remote.contains(port));
    EXPECT_FALSE(remote.contains(level));
}

}  // namespace
}  // namespace trlab::test
