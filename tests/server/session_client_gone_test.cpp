// A session working through requests its client sent before leaving stops once it sees the
// client gone, instead of carrying out (and answering into the void) everything it holds.
#include <gtest/gtest.h>

#include <string>

#include "../tree/tree_fixture.h"
#include "platform/socket_tcp.h"
#include "server/session.h"
#include "server_test_support.h"

namespace trlab {
namespace {

using namespace testing_support;

// A started session on the server end of a loopback connection, and a device whose owner
// never takes its commands: once its input FIFO is full, each further get waits for room
// (up to 5 s) until the session gives up.
class SessionClientGoneTest : public test::TreeFixture {
  protected:
    void SetUp() override {
        device_ = &makeDevice(4321, 1);
        root_ = std::make_unique<ServerRootHolder>();
        std::string error;
        listenSocket_ = SocketListenTcp(0, false, 10, error);
        ASSERT_GE(listenSocket_, 0) << error;
        client_ = connectLoopback(SocketLocalPort(listenSocket_));
        ASSERT_TRUE(SocketPoll(listenSocket_, false, 5000).readable);
        session_ = std::make_shared<Session>(root_->workerCarrier, SocketAccept(listenSocket_));
    }
    void TearDown() override {
        session_->stop();
        waitFor([this] { return session_->isFinished(); });
        session_.reset();
        SocketClose(client_);
        SocketClose(listenSocket_);
        root_.reset();
        TreeFixture::TearDown();
    }

    void send(const std::string& text) {
        ASSERT_EQ(::send(client_, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }

    static std::string repeat(const std::string& line, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) {
            out += line;
        }
        return out;
    }

    // Sends a thousand gets (starting the session after them when `startAfter`), waits until
    // the session waits on the stuck owner with most of them still to go, and closes; true
    // once the session has ended. Before, each of those gets waited its full time.
    bool floodAndLeave(bool startAfter) {
        send(repeat("dev4321/sigins/0/range ?\n", 1000));
        if (startAfter) {
            session_->start();
        }
        if (!waitFor([this] { return device_->tree->inputRoomWaiters.load() > 0; })) {
            ADD_FAILURE() << "the gets never filled the owner's input FIFO";
            return false;
        }
        SocketClose(client_);
        client_ = -1;
        return waitFor([this] { return session_->isFinished(); }, std::chrono::seconds(60));
    }

    test::TestDevice* device_ = nullptr;
    std::unique_ptr<ServerRootHolder> root_;
    int listenSocket_ = -1;
    int client_ = -1;
    std::shared_ptr<Session> session_;
};

// A client that leaves its greeting unread resets the connection when it closes.
TEST_F(SessionClientGoneTest, ASessionWhoseClientResetCarriesOutNothingMore) {
    session_->start();
    ASSERT_TRUE(SocketPoll(client_, false, 20000).readable) << "no greeting";
    EXPECT_TRUE(floodAndLeave(false)) << "the session still carries out what its client sent";
}

// A client that closes before anything reached it looks half-closed at first; what the session
// then sends it (here the greeting, held back while the session works through the requests
// that were there before it started) makes its system reset the connection.
TEST_F(SessionClientGoneTest, ASessionWhoseClientClosedBeforeItsGreetingCarriesOutNothingMore) {
    EXPECT_TRUE(floodAndLeave(true)) << "the session still carries out what its client sent";
}

// A client that stays gets every answer, however many requests it sends at once: looking
// at its socket between requests never ends its session.
TEST_F(SessionClientGoneTest, AConnectedClientGetsEveryAnswer) {
    constexpr int kRequests = 3000;
    session_->start();
    std::string received;
    ASSERT_TRUE(readUntil(client_, "\r\n", received));
    send(repeat("pwd\n", kRequests));  // at the root each answer is one line end
    received.clear();
    EXPECT_TRUE(waitFor([&] {
        char buffer[4096];
        const ssize_t n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return received.size() >= kRequests || n == 0;
    }));
    EXPECT_EQ(received, std::string(kRequests, '\n'));
    EXPECT_FALSE(session_->isFinished());
}

}  // namespace
}  // namespace trlab
