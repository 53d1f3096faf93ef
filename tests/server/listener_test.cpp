#include "server/listener.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../foundations/log_capture.h"
#include "foundations/qx_exception.h"
#include "platform/socket_tcp.h"
#include "server_test_support.h"

namespace trlab {
namespace {

using namespace testing_support;

// A started listener inside a built (not started) server root.
class ListenerTest : public ::testing::Test {
  protected:
    void start(std::uint16_t port, std::size_t sessionLimit = maxSessions) {
        listener = std::make_shared<Listener>(root.workerCarrier, sessionLimit);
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

TEST_F(ListenerTest, AcceptsClientsThatConnectTogetherAndGreetsEach) {
    start(freePort());
    EXPECT_EQ(listener->getBindMode(), 0);
    std::vector<int> clients;
    for (int i = 0; i < 12; ++i) {
        clients.push_back(connectLoopback(listener->getPort()));
        ASSERT_GE(clients.back(), 0);
    }
    for (int client : clients) {
        std::string received;
        EXPECT_TRUE(readUntil(client, "\r\n", received));
        EXPECT_EQ(received, expectedGreeting());
        SocketClose(client);
    }
}

TEST_F(ListenerTest, ConnectionBeyondTheSessionLimitIsClosedAtOnceWithAWarning) {
    testing::LogCapture capture(logging::warning);
    start(freePort(), 2);
    std::vector<int> served;
    for (int i = 0; i < 2; ++i) {
        served.push_back(connectLoopback(listener->getPort()));
        std::string received;
        ASSERT_TRUE(readUntil(served.back(), "\r\n", received));
    }
    const int refused = connectLoopback(listener->getPort());
    ASSERT_GE(refused, 0) << "the kernel completes the connection; the listener then closes it";
    EXPECT_TRUE(seesClose(refused));
    SocketClose(refused);
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"Connection refused: the server already serves 2 sessions."});

    // A session that ends makes room for the next client.
    SocketClose(served[0]);
    ASSERT_TRUE(waitFor([&]() { return listener->getImpl()->childCount() == 1; }));
    const int next = connectLoopback(listener->getPort());
    std::string received;
    EXPECT_TRUE(readUntil(next, "\r\n", received));
    EXPECT_EQ(received, expectedGreeting());
    SocketClose(next);
    SocketClose(served[1]);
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
    listener = std::make_shared<Listener>(root.workerCarrier);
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
