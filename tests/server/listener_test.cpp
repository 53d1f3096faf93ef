#include "server/listener.h"

#include <gtest/gtest.h>

#include <string>

#include "foundations/qx_exception.h"
#include "platform/socket_tcp.h"
#include "server_test_support.h"

namespace trlab {
namespace {

using namespace testing_support;

// A started listener with a 5 ms step pause, inside a built (not started) server root.
class ListenerTest : public ::testing::Test {
  protected:
    void start(std::uint16_t port) {
        listener = std::make_shared<Listener>(root.workerCarrier, 5);
        listener->setPort(port);
        listener->start();
        ASSERT_TRUE(waitFor([&]() { return listener->getImpl()->boundPort() == port; }));
    }
    void TearDown() override {
        if (listener) {
            listener->stop();
            ASSERT_TRUE(waitFor([&]() { return listener->isFinished(); }));
        }
    }

    ServerRootHolder root;
    std::shared_ptr<Listener> listener;
};

TEST_F(ListenerTest, AcceptsClientsAndGreetsEach) {
    start(freePort());
    EXPECT_EQ(listener->getBindMode(), 0);
    for (int i = 0; i < 3; ++i) {
        const int client = connectLoopback(listener->getPort());
        ASSERT_GE(client, 0);
        std::string received;
        EXPECT_TRUE(readUntil(client, "\r\n", received));
        EXPECT_EQ(received, expectedGreeting());
        SocketClose(client);
    }
}

TEST_F(ListenerTest, PortChangeKeepsSessionsAndMovesTheListeningSocket) {
    const std::uint16_t first = freePort();
    start(first);
    const int before = connectLoopback(first);
    std::string received;
    ASSERT_TRUE(readUntil(before, "\r\n", received));

    const std::uint16_t second = freePort();
    listener->setPort(second);
    EXPECT_EQ(listener->getPort(), second);
    EXPECT_EQ(listener->getImpl()->boundPort(), second);
    EXPECT_EQ(connectLoopback(first), -1) << "the old port is closed";
    const int after = connectLoopback(second);
    ASSERT_GE(after, 0);
    std::string greeting;
    EXPECT_TRUE(readUntil(after, "\r\n", greeting));

    // The session accepted on the old port is still connected.
    EXPECT_FALSE(seesClose(before, std::chrono::milliseconds(50)));
    SocketClose(before);
    SocketClose(after);
}

TEST_F(ListenerTest, PortThatCannotBeBoundLeavesTheListenerWhereItWas) {
    const std::uint16_t first = freePort();
    start(first);
    std::string error;
    const int blocker = SocketListenTcp(0, false, 10, error);
    ASSERT_GE(blocker, 0);
    const std::uint16_t taken = SocketLocalPort(blocker);

    listener->setPort(taken);
    EXPECT_EQ(listener->getPort(), first) << "the port in use is what a client is told";
    EXPECT_EQ(listener->getImpl()->boundPort(), first);
    EXPECT_FALSE(listener->isFinished());
    const int client = connectLoopback(first);
    ASSERT_GE(client, 0);
    std::string received;
    EXPECT_TRUE(readUntil(client, "\r\n", received));
    EXPECT_FALSE(root.workerCarrier.pending());
    SocketClose(client);
    SocketClose(blocker);
}

TEST_F(ListenerTest, BindModesOtherThanOneMeanLoopbackOnly) {
    const std::uint16_t port = freePort();
    start(port);
    // Mode 2 is stored but binds the loopback address like 0; mode 1 binds every address.
    for (int mode : {2, 1, 0}) {
        listener->setBindMode(mode);
        EXPECT_EQ(listener->getBindMode(), mode);
        EXPECT_EQ(listener->getImpl()->boundPort(), port);
        const int client = connectLoopback(port);
        ASSERT_GE(client, 0) << mode;
        std::string received;
        EXPECT_TRUE(readUntil(client, "\r\n", received)) << mode;
        SocketClose(client);
    }
}

TEST_F(ListenerTest, FirstBindFailureEndsTheListenerWithASocketError) {
    std::string error;
    const int blocker = SocketListenTcp(0, false, 10, error);
    ASSERT_GE(blocker, 0);
    listener = std::make_shared<Listener>(root.workerCarrier, 5);
    listener->setPort(SocketLocalPort(blocker));
    listener->start();
    ASSERT_TRUE(waitFor([&]() { return root.workerCarrier.pending(); }));
    std::exception_ptr failure;
    ASSERT_TRUE(root.workerCarrier.takeException(failure));
    EXPECT_THROW(std::rethrow_exception(failure), QXSocketException);
    SocketClose(blocker);
}

}  // namespace
}  // namespace trlab
