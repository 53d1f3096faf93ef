// Many clients at once: connections that never say anything must not keep others from being
// greeted, and clients that connect together are all greeted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_process.h"

namespace trlab::e2e {
namespace {

TEST(ConnectionBurst, TwentyClientsBesideThirtyIdleConnectionsAreAllGreeted) {
    TestFolder folder;
    const std::uint16_t port = freePort();
    Process server(VERODOVE_SERVER_PATH, {"--port", std::to_string(port)}, folder, "server");
    const int first = connectWhenListening(port, server);
    ASSERT_GE(first, 0) << server.log();
    std::vector<int> idle;
    for (int i = 0; i < 30; ++i) {
        idle.push_back(connectLoopback(port));  // never read from, never written to
        ASSERT_GE(idle.back(), 0);
    }
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(connectLoopback(port));
        ASSERT_GE(clients.back(), 0);
    }
    // Before, one client was taken in every 2 s: the last of these would wait 100 s.
    int greeted = 0;
    for (int client : clients) {
        std::string received;
        greeted += readUntil(client, "\r\n", received, std::chrono::seconds(10)) ? 1 : 0;
    }
    EXPECT_EQ(greeted, 20) << server.log();
    for (int s : clients) {
        ::close(s);
    }
    for (int s : idle) {
        ::close(s);
    }
    ::close(first);
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0) << server.log();
}

}  // namespace
}  // namespace trlab::e2e
