// A session working through requests its client sent before leaving: once it sees the client
// gone it skips the reads it holds instead of answering them into the void, and still
// carries out every write, in order, unless the instrument stops taking commands for good.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../foundations/log_capture.h"
#include "../../tree/tree_fixture.h"
#include "foundations/log_summary.h"
#include "../iface_test_support.h"
#include "platform/socket_tcp.h"
#include "server/session/session.h"
#include "../server_test_support.h"

namespace trlab {
namespace {

using namespace testing_support;

// A session on the server end of a loopback connection, and a device whose owner takes no
// commands unless a test takes them: once its input FIFO is full, each further request waits
// for room, for as long as the owner's input is open.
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
        session_ = std::make_shared<Session>(root_->workerCarrier, SocketAccept(listenSocket_),
                                             root_->interfaces);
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

    // Sends `text` with the greeting left unread, waits until the session waits on the full
    // owner and everything sent has reached the server's system, and closes: the close
    // resets the connection.
    void sendAndLeave(const std::string& text) {
        ASSERT_TRUE(SocketPoll(client_, false, 20000).readable) << "no greeting";
        send(text);
        ASSERT_TRUE(waitFor([this] { return device_->tree->inputRoomWaiters.load() > 0; }))
            << "the requests never filled the owner's input FIFO";
        ASSERT_TRUE(waitFor([this] { return loopback::sentAll(client_); }));
        SocketClose(client_);
        client_ = -1;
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

    // Resets the connection (after a request and its answer when `spoke`) and returns the
    // session's "READ ERROR" lines once it has ended.
    std::size_t readErrorLinesAfterReset(bool spoke) {
        testing::LogCapture log;
        ProcessLogSummary().clear();
        session_->start();
        if (spoke) {
            std::string received;
            EXPECT_TRUE(readUntil(client_, "\r\n", received));
            send("pwd\n");
            EXPECT_TRUE(readUntil(client_, "\n", received));
        } else {
            EXPECT_TRUE(SocketPoll(client_, false, 20000).readable) << "no greeting";
        }
        const linger reset{1, 0};
        ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        SocketClose(client_);
        client_ = -1;
        EXPECT_TRUE(waitFor([this] { return session_->isFinished(); }));
        std::size_t lines = 0;
        for (const std::string& line : log.messages()) {
            lines += line.find("READ ERROR") != std::string::npos;
        }
        return lines;
    }

    test::TestDevice* device_ = nullptr;
    std::unique_ptr<ServerRootHolder> root_;
    int listenSocket_ = -1;
    int client_ = -1;
    std::shared_ptr<Session> session_;
};

// A client that leaves its greeting unread resets the connection when it closes.
TEST_F(SessionClientGoneTest, ASessionWhoseClientResetSkipsTheReadsItHolds) {
    session_->start();
    ASSERT_TRUE(SocketPoll(client_, false, 20000).readable) << "no greeting";
    EXPECT_TRUE(floodAndLeave(false)) << "the session still carries out what its client sent";
}

// A client that closes before anything reached it looks half-closed at first; what the session
// then sends it (here the greeting, which waits while the session works through the requests
// that were there before it started) makes its system reset the connection.
TEST_F(SessionClientGoneTest, ASessionWhoseClientClosedBeforeItsGreetingSkipsTheReadsItHolds) {
    EXPECT_TRUE(floodAndLeave(true)) << "the session still carries out what its client sent";
}

// A script that sends its settings and closes at once: the session sees it gone while most
// of the writes still wait for the owner, and every one of them reaches it, in order.
TEST_F(SessionClientGoneTest, AGoneClientsWritesAllReachAnInstrumentThatTakesThem) {
    constexpr int kWrites = 2000;
    session_->start();
    std::string lines;
    std::vector<std::int64_t> expected;
    for (int i = 1; i <= kWrites; ++i) {
        lines += "dev4321/demods/0/rate " + std::to_string(i) + "\n";
        expected.push_back(i);
    }
    ASSERT_NO_FATAL_FAILURE(sendAndLeave(lines));
    ASSERT_TRUE(waitFor([this] { return session_->getImpl()->clientGone(); }));
    std::vector<std::int64_t> taken;
    auto take = [&] {
        for (const NodeActionMessage& command : test::takeCommands(*device_)) {
            taken.push_back(command.integerValue);
        }
        device_->tree->inputTaken();
    };
    EXPECT_TRUE(waitFor(
        [&] {
            take();
            return session_->isFinished();
        },
        std::chrono::seconds(60)));
    take();
    EXPECT_EQ(taken, expected);
}

// Writes to an instrument whose loop ends (it stops taking commands for good) while they wait:
// the one waiting and all those after it are refused at once, so the session of a client that
// has gone ends, and the log tells a kind's burst of refusals and sums the others. Before, each
// write still held waited for a time limit of its own, and the first that ran out ended the
// session.
TEST_F(SessionClientGoneTest, AGoneClientsWritesToAStoppedInstrumentAreRefusedAndItsSessionEnds) {
    testing::LogCapture log;
    ProcessLogSummary().clear();
    session_->start();
    ASSERT_NO_FATAL_FAILURE(sendAndLeave(repeat("dev4321/demods/0/rate 1\n", 1000)));
    ASSERT_TRUE(waitFor([this] { return session_->getImpl()->clientGone(); }));
    device_->tree->closeInput();
    EXPECT_TRUE(waitFor([this] { return session_->isFinished(); }, std::chrono::seconds(60)))
        << "the session still waits for the stopped instrument";
    const std::string refused =
        ": a write of /DEV4321/DEMODS/0/RATE was not carried out: the instrument has gone or "
        "stopped.";
    // The burst's refusals as lines of their own; the others only in a sum (after 10 s).
    std::size_t ownLines = 0;
    for (const std::string& line : log.messages()) {
        ownLines += line.rfind("Session ", 0) == 0 && line.find(refused) != std::string::npos;
    }
    EXPECT_EQ(ownLines, static_cast<std::size_t>(LogSummary::kBurst))
        << ::testing::PrintToString(log.messages());
}

// A session sends what is queued while it works through a long run of requests: the answer
// to the first request reaches the client while the later ones still wait for a busy
// instrument, and none of them is lost to that wait.
TEST_F(SessionClientGoneTest, AnswersGoOutWhileLaterRequestsWaitForAnInstrument) {
    constexpr std::size_t kGets = 1000;
    session_->start();
    std::string received;
    ASSERT_TRUE(readUntil(client_, "\r\n", received));
    send("pwd\n" + repeat("dev4321/sigins/0/range ?\n", kGets));
    received.clear();
    ASSERT_TRUE(readUntil(client_, "\n", received)) << "no answer while the gets wait";
    EXPECT_EQ(received, "\n");
    std::size_t taken = 0;
    EXPECT_TRUE(waitFor([&] {
        taken += test::takeCommands(*device_).size();
        device_->tree->inputTaken();
        return taken >= kGets;
    }));
    EXPECT_EQ(taken, kGets);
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

// A script that checks the server is up connects and closes with its greeting unread: its
// system resets the connection. That client has left, as one that closes does, and nothing
// failed; a client that reset after it had spoken still has its read error logged.
TEST_F(SessionClientGoneTest, AClientThatResetsBeforeSayingAnythingLeavesNoReadError) {
    EXPECT_EQ(readErrorLinesAfterReset(false), 0u);
}

TEST_F(SessionClientGoneTest, AClientThatResetsAfterARequestHasItsReadErrorLogged) {
    EXPECT_EQ(readErrorLinesAfterReset(true), 1u);
}

}  // namespace
}  // namespace trlab
