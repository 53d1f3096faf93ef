#include "server/session/session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "../../foundations/log_capture.h"
#include "../server_test_support.h"
#include "../session_write_queue_support.h"
#include "foundations/log_summary.h"
#include "foundations/thread_class.h"
#include "platform/socket_tcp.h"
#include "server/session/session_write_queue.h"
#include "tree/dispatch_state.h"

namespace trlab {
namespace {

using namespace testing_support;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

bool subscriberListed(const Subscriber* subscriber) {
    std::lock_guard<std::mutex> hold(dispatchState().subscriberListLock);
    const auto& list = dispatchState().subscriberList;
    return std::find(list.begin(), list.end(), subscriber) != list.end();
}

// A started session on the server end of a loopback connection.
class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        listenSocket_ = SocketListenTcp(0, false, 10, error);
        ASSERT_GE(listenSocket_, 0) << error;
        client = connectLoopback(SocketLocalPort(listenSocket_));
        ASSERT_GE(client, 0);
        ASSERT_TRUE(SocketPoll(listenSocket_, false, 5000).readable);
        const int accepted = SocketAccept(listenSocket_);
        ASSERT_GE(accepted, 0);
        serverSocket = accepted;
        session = std::make_shared<Session>(root.workerCarrier, accepted, root.interfaces);
        impl = session->getImpl();
    }
    void TearDown() override {
        if (session) {
            session->stop();
            waitFor([this]() { return session->isFinished(); });
        }
        impl.reset();
        session.reset();
        SocketClose(client);
        SocketClose(listenSocket_);
    }

    // Makes every send take only part of what is queued.
    void shrinkSendBuffer() { SocketSetOption(serverSocket, SOL_SOCKET, SO_SNDBUF, 4096); }

    ServerRootHolder root;
    int client = -1;
    int serverSocket = -1;
    std::shared_ptr<Session> session;
    std::shared_ptr<impl::SessionImpl> impl;

  private:
    int listenSocket_ = -1;
};

// The session's own thread adds its record to the dispatcher and takes it off again as it
// ends: whoever makes or drops the session (the listener) never waits for the dispatcher.
TEST_F(SessionTest, GreetsWithoutInputAndEndsWhenTheClientCloses) {
    const Subscriber* subscriber = impl->getSubscriber();
    EXPECT_FALSE(subscriberListed(subscriber)) << "not before its thread runs";
    EXPECT_NE(subscriber->id, 0xFFFF);
    session->start();
    std::string received;
    ASSERT_TRUE(readUntil(client, "\r\n", received));
    EXPECT_EQ(received, expectedGreeting());
    EXPECT_TRUE(subscriberListed(subscriber));
    EXPECT_EQ(impl->getInterfaceType(), QX_INTERFACE_ASCII);
    EXPECT_EQ(subscriber->interfaceType.load(), QX_INTERFACE_ASCII);

    SocketClose(client);
    client = -1;
    ASSERT_TRUE(waitFor([this]() { return session->isFinished(); }));
    EXPECT_FALSE(subscriberListed(subscriber)) << "gone with the session's thread";
    EXPECT_EQ(impl->queuedBytes(), 0u);
}

// A client that left before its session started, having sent nothing (closed, or reset as a
// port probe does), costs nothing more: the session ends at once, without entering the
// dispatcher's lists, so its end waits for no dispatcher's pass (here one that never ends).
TEST(SessionLeftBeforeStart, AClientThatLeftBeforeItsSessionStartedCostsNothing) {
    ServerRootHolder root;
    std::string error;
    const int listening = SocketListenTcp(0, false, 10, error);
    ASSERT_GE(listening, 0) << error;
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        const int client = connectLoopback(SocketLocalPort(listening));
        ASSERT_GE(client, 0);
        ASSERT_TRUE(SocketPoll(listening, false, 5000).readable);
        const int accepted = SocketAccept(listening);
        ASSERT_GE(accepted, 0);
        if (reset) {
            linger hard{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        SocketClose(client);
        ASSERT_TRUE(waitFor([&]() { return SocketPeerClosed(accepted); }));
        auto session =
            std::make_shared<Session>(root.workerCarrier, accepted, root.interfaces, true);
        const Subscriber* subscriber = session->getImpl()->getSubscriber();
        {
            std::unique_lock<YieldingMutex> pass(treesLock());
            session->start();
            EXPECT_TRUE(waitFor([&]() { return session->isFinished(); }, std::chrono::seconds(10)))
                << "the session waited for the dispatcher";
            EXPECT_FALSE(subscriberListed(subscriber));
        }
        session->stop();
        ASSERT_TRUE(waitFor([&]() { return session->isFinished(); }));
    }
    SocketClose(listening);
}

TEST_F(SessionTest, PartialSendsKeepTheRestQueuedInOrder) {
    shrinkSendBuffer();
    session->start();
    std::string greeting;
    ASSERT_TRUE(readUntil(client, "\r\n", greeting));
    std::vector<std::uint8_t> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
    }
    impl->write(block.data(), static_cast<std::uint32_t>(block.size()), kWriteReply);
    std::vector<std::uint8_t> received;
    char buffer[8192];
    while (received.size() < block.size()) {
        pollfd entry{client, POLLIN, 0};
        ASSERT_GT(::poll(&entry, 1, 20000), 0);
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        received.insert(received.end(), buffer, buffer + n);
    }
    EXPECT_TRUE(received == block);
    EXPECT_TRUE(waitFor([this]() { return impl->queuedBytes() == 0; }));
}

TEST_F(SessionTest, SubscriberThatNeverReadsLosesStreamDataAndSurvives) {
    const SessionMemoryAsInTheServer memory;
    session->start();
    for (int i = 0; i < 600; ++i) {  // 37.5 MiB, far more than the budget holds
        StreamPieceRef piece = StreamPiece::make(StreamPiece::kMostBytes);
        ASSERT_TRUE(piece);
        std::memset(piece->fill(), 0x55, StreamPiece::kMostBytes);
        piece->setLength(StreamPiece::kMostBytes);
        sessionWritePieceFunction(piece, impl.get());
    }
    // Within the limit, but for the piece its client began and those of a send under way
    // (at most what one step of the session sends, 1 MiB), which cannot give way.
    EXPECT_LE(impl->queuedBytes(), SessionMemory().limit() + (1u << 20) + StreamPiece::kStorage);
    EXPECT_FALSE(session->isFinished());
    // The reply still gets through ahead of the 30 % reserve.
    const std::string reply = "answer\r\n";
    impl->write(reinterpret_cast<const std::uint8_t*>(reply.data()),
                static_cast<std::uint32_t>(reply.size()), kWriteReply);
    EXPECT_FALSE(session->isFinished());
    std::string received;
    ASSERT_TRUE(readUntil(client, reply, received, std::chrono::seconds(60)));
}

// A request that finds the answers of all sessions at their ceiling waits, and goes on once
// other sessions give their memory back, which rings no doorbell: whether the session took the
// request in before it found no room, or was already waiting when the request came. The
// session used to sleep until its client sent more, or, waiting already, for good.
TEST(SessionRoomTest, ARequestWaitingForRoomGoesOnOnceOtherSessionsGiveItBack) {
    for (const bool alreadyWaiting : {false, true}) {
        SCOPED_TRACE(alreadyWaiting ? "the session waits already" : "the session takes it in");
        const SessionMemoryAsInTheServer memory;
        ServerRootHolder root;
        std::string error;
        const int listening = SocketListenTcp(0, false, 10, error);
        ASSERT_GE(listening, 0) << error;
        const int client = connectLoopback(SocketLocalPort(listening));
        ASSERT_GE(client, 0);
        ASSERT_TRUE(SocketPoll(listening, false, 5000).readable);
        auto session =
            std::make_shared<Session>(root.workerCarrier, SocketAccept(listening), root.interfaces);
        session->start();
        std::string received;
        ASSERT_TRUE(readUntil(client, "\r\n", received));
        SessionMemoryCharge others(SessionMemory());
        others.forceTo(SessionMemory().answerCeiling());
        if (alreadyWaiting) {
            // Stream data to send wakes the session, which then finds no room for requests
            // (and, having sent no answer, has nothing to look after at its client).
            StreamPieceRef piece = StreamPiece::make(6);
            ASSERT_TRUE(piece);
            std::memcpy(piece->fill(), "note\r\n", 6);
            piece->setLength(6);
            sessionWritePieceFunction(piece, session->getImpl().get());
            ASSERT_TRUE(readUntil(client, "note\r\n", received));
        }
        const std::string request = "help\n";
        ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        received.clear();
        EXPECT_FALSE(readUntil(client, "\n", received, std::chrono::milliseconds(200)))
            << "answered with no room for it";
        others.lowerTo(0);
        EXPECT_TRUE(readUntil(client, "\n", received, std::chrono::seconds(10)))
            << "the request still waits";
        session->stop();
        EXPECT_TRUE(waitFor([&]() { return session->isFinished(); }));
        SocketClose(client);
        SocketClose(listening);
    }
}

// A started session on the server end of a fresh loopback connection, its greeting read: for
// the tests that need one per case.
struct StartedSession {
    explicit StartedSession(ServerRootHolder& root) {
        std::string error;
        listening = SocketListenTcp(0, false, 10, error);
        EXPECT_GE(listening, 0) << error;
        client = connectLoopback(SocketLocalPort(listening));
        EXPECT_GE(client, 0);
        EXPECT_TRUE(SocketPoll(listening, false, 5000).readable);
        serverSocket = SocketAccept(listening);
        session = std::make_shared<Session>(root.workerCarrier, serverSocket, root.interfaces);
        session->start();
        std::string greeting;
        EXPECT_TRUE(readUntil(client, "\r\n", greeting));
    }
    ~StartedSession() {
        session->stop();
        EXPECT_TRUE(waitFor([&]() { return session->isFinished(); }));
        session.reset();
        SocketClose(client);
        SocketClose(listening);
    }
    void send(const std::string& text) const {
        ASSERT_EQ(::send(client, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // Closes the client's end with a reset, as a client that gives up does.
    void resetClient() {
        const linger now{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        SocketClose(client);
        client = -1;
    }

    int listening = -1;
    int client = -1;
    int serverSocket = -1;
    std::shared_ptr<Session> session;
};

// A session the server ends (here for answers its client leaves unread) is reset: its client
// learns it at once, without taking what was queued for it, and the kernel drops what the
// socket held. A session that ends otherwise is closed in order: at its client's word (exit,
// or the end of what it sends) after the answers to what it asked before, and nothing after
// an exit is read, also in the same packet; when the server stops it, at once.
TEST(SessionEndTest, AClientTheServerEndsSeesAResetAtOnceAndAnyOtherEndIsOrderly) {
    ServerRootHolder root;
    {
        SCOPED_TRACE("ended by the server");
        StartedSession started(root);
        SocketSetOption(started.serverSocket, SOL_SOCKET, SO_SNDBUF, 4096);
        SocketSetOption(started.client, SOL_SOCKET, SO_RCVBUF, 4096);
        // More text than the write FIFO and the overflow take while the client reads nothing.
        const std::vector<std::uint8_t> block(64u << 10, 'x');
        const auto impl = started.session->getImpl();
        for (std::uint64_t written = 0;
             written < kSessionWriteFifoSize + sessionOverflowLimit + (1u << 20) &&
             !started.session->isFinished();
             written += block.size()) {
            impl->write(block.data(), static_cast<std::uint32_t>(block.size()), kWriteText);
        }
        // The client has read nothing: the reset, not a close queued behind the data, tells it.
        pollfd entry{started.client, 0, 0};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((entry.revents & POLLERR) == 0 && std::chrono::steady_clock::now() < until) {
            ::poll(&entry, 1, 10);
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(started.client, SOL_SOCKET, SO_ERROR, &error, &length);
        EXPECT_EQ(error, ECONNRESET);
    }
    const std::string helpEnd = "help\t\tShows this page\n";
    {
        SCOPED_TRACE("the client says exit");
        StartedSession started(root);
        started.send("help\nexit\nhelp\n");
        std::string received;
        EXPECT_EQ(howItEnded(started.client, std::chrono::seconds(20), &received), 0);
        EXPECT_EQ(occurrences(received, helpEnd), 1u) << received;
    }
    {
        SCOPED_TRACE("the client shuts its sending side");
        StartedSession started(root);
        started.send("help\n");
        ASSERT_EQ(::shutdown(started.client, SHUT_WR), 0);
        std::string received;
        EXPECT_EQ(howItEnded(started.client, std::chrono::seconds(20), &received), 0);
        EXPECT_EQ(occurrences(received, helpEnd), 1u) << received;
    }
    {
        SCOPED_TRACE("the server stops it");
        // (With nothing sent: the system resets a connection closed with input unread.)
        StartedSession started(root);
        started.session->stop();
        EXPECT_EQ(howItEnded(started.client), 0);
    }
}

// A session its client ends with requests still at their owners (an instrument, the server's
// own nodes) sends their answers before it closes: it waits until the owners have told it
// every copy handled (here told by hand, as the dispatcher tells it behind the answers it
// delivered), but no longer than kAnswersAwaitedAtEnd, after which it closes in order without
// them and logs why. Before, an exit closed the session at once and the answers were lost.
TEST(SessionEndTest, AnExitWaitsForTheAnswersOfItsRequestsThatOwnersStillHold) {
    ServerRootHolder root;
    {
        SCOPED_TRACE("the owner answers");
        StartedSession started(root);
        const auto impl = started.session->getImpl();
        Subscriber& subscriber = *impl->getSubscriber();
        subscriber.commandsUnhandled.fetch_add(2);  // two copies queued at their owners
        started.send("help\nexit\n");
        std::string received;
        EXPECT_EQ(howItEnded(started.client, std::chrono::milliseconds(300), &received), -1)
            << "closed before its answers came: " << received;
        // The dispatcher hands over the answers, then meets the owners' report.
        const std::string answer = "/DEV1234/CPUS/0/USERREGS/0: 42\r\n";
        impl->write(reinterpret_cast<const std::uint8_t*>(answer.data()),
                    static_cast<std::uint32_t>(answer.size()), kWriteReply);
        subscriber.commandsUnhandled.fetch_sub(1);
        sessionCommandsHandledFunction(impl.get());
        EXPECT_EQ(howItEnded(started.client, std::chrono::milliseconds(300), &received), -1)
            << "closed before its last answer came";
        subscriber.commandsUnhandled.fetch_sub(1);
        sessionCommandsHandledFunction(impl.get());
        EXPECT_EQ(howItEnded(started.client, std::chrono::seconds(20), &received), 0);
        EXPECT_EQ(occurrences(received, "help\t\tShows this page\n"), 1u);
        EXPECT_EQ(occurrences(received, answer), 1u) << received;
    }
    {
        SCOPED_TRACE("the owner never answers");
        testing::LogCapture capture(logging::warning);
        ProcessLogSummary().clear();
        StartedSession started(root);
        started.session->getImpl()->getSubscriber()->commandsUnhandled.fetch_add(1);
        started.send("exit\n");
        EXPECT_EQ(howItEnded(started.client, std::chrono::seconds(30)), 0);
        const auto messages = capture.messages();
        EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                               [](const std::string& line) {
                                   return line.find(
                                              "its client ended it; 1 of the requests it "
                                              "sent had not been answered after 5 s") !=
                                          std::string::npos;
                               }),
                  messages.end());
    }
}

// While its requests wait for room, a session ends the sessions whose clients have taken
// nothing for the longest, for what transient data is past the limit: the memory it waits for
// may otherwise be held by a client that never reads.
TEST(SessionRoomTest, ASessionWhoseRequestsWaitEndsTheLongestIdle) {
    const SessionMemoryAsInTheServer memory;
    ServerRootHolder root;
    StartedSession started(root);
    // A session whose client has taken nothing of its answer for 200 s.
    FakeSession idle;
    idle.ownClock = std::chrono::steady_clock::now() - std::chrono::seconds(200);
    SessionWriteQueue idleQueue(idle);
    writeBlock(idleQueue, 64u << 10, 'x', kWriteReply);
    SessionMemoryCharge others(SessionMemory());
    others.forceTo(SessionMemory().answerCeiling());
    started.send("help\n");
    EXPECT_TRUE(waitFor([&]() { return !idle.running.load(); })) << "the idle one was kept";
    others.lowerTo(0);
}

// A session whose requests wait for room, and whose client reset meanwhile, sleeps between its
// looks for room as any other: the hang-up, reported however its socket is polled, does not
// wake it again and again.
TEST(SessionRoomTest, AWaitingSessionWhoseClientResetSleeps) {
    const SessionMemoryAsInTheServer memory;
    ServerRootHolder root;
    StartedSession started(root);
    SessionMemoryCharge others(SessionMemory());
    others.forceTo(SessionMemory().answerCeiling());
    started.send("help\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // it sees the request wait
    started.resetClient();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto impl = started.session->getImpl();
    const auto from = std::chrono::steady_clock::now();
    const std::uint64_t before = impl->wakeups();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::uint64_t woken = impl->wakeups() - before;
    // One wake for each look for room in the time watched (a busy computer may let this thread
    // sleep longer than it asked), and a few besides.
    const auto watched = std::chrono::steady_clock::now() - from;
    EXPECT_LE(woken, static_cast<std::uint64_t>(watched / kAwaitRoomRetry) + 10);
    others.lowerTo(0);
}

TEST_F(SessionTest, CloseDoesNotDeadlockAgainstAWritingDispatcher) {
    shrinkSendBuffer();
    session->start();
    // Fill the FIFO so that an important write has to wait for room.
    std::vector<std::uint8_t> block(kSessionWriteFifoSize / 4, 1);
    for (int i = 0; i < 6; ++i) {
        impl->write(block.data(), static_cast<std::uint32_t>(block.size()),
                    i < 4 ? kWriteValue : kWriteDroppable);
    }
    std::atomic<bool> dispatcherInWrite{false};
    std::atomic<bool> dispatcherDone{false};
    // As the dispatcher's pass: the trees lock held while it writes into the session.
    std::thread dispatcher([&]() {
        std::lock_guard<YieldingMutex> trees(treesLock());
        dispatcherInWrite = true;
        sessionWriteFunction(block.data(), static_cast<std::uint32_t>(block.size()), impl.get(),
                             kWriteReply);
        dispatcherDone = true;
    });
    ASSERT_TRUE(waitFor([&]() { return dispatcherInWrite.load(); }));
    std::atomic<bool> closed{false};
    std::thread closer([&]() {
        impl->close();
        closed = true;
    });
    const bool finished =
        waitFor([&]() { return closed.load() && dispatcherDone.load(); }, std::chrono::seconds(8));
    EXPECT_TRUE(finished) << "close and the dispatcher's write wait for each other";
    closer.join();
    dispatcher.join();
    EXPECT_FALSE(subscriberListed(impl->getSubscriber()));
}

// The session's thread owns its interface: a close from another thread (here while that
// thread may still be choosing the interface, its greeting waiting for room) returns only
// once the thread is done, so the two never tear down and build the interface at once.
TEST_F(SessionTest, CloseFromAnotherThreadWaitsForTheSessionThread) {
    shrinkSendBuffer();
    session->start();
    std::vector<std::uint8_t> block(kSessionWriteFifoSize / 4, 1);
    for (int i = 0; i < 6; ++i) {
        impl->write(block.data(), static_cast<std::uint32_t>(block.size()),
                    i < 4 ? kWriteValue : kWriteDroppable);
    }
    impl->close();
    EXPECT_TRUE(session->isFinished());
    EXPECT_FALSE(subscriberListed(impl->getSubscriber()));
}

TEST_F(SessionTest, WritesAfterStopQueueNothing) {
    session->start();
    std::string greeting;
    ASSERT_TRUE(readUntil(client, "\r\n", greeting));
    session->stop();
    ASSERT_TRUE(waitFor([this]() { return session->isFinished(); }));
    const std::uint8_t byte = 1;
    for (int priority = 1; priority <= 5; ++priority) {
        impl->write(&byte, 1, priority);
    }
    EXPECT_EQ(impl->queuedBytes(), 0u);
}

TEST_F(SessionTest, InterfaceSwitchTakesEffectAtTheNextStepWithTheBinaryHello) {
    session->start();
    std::string received;
    ASSERT_TRUE(readUntil(client, "\r\n", received));
    struct Case {
        int type;
        bool flag;
        int selected;
    };
    // A false flag selects binary with burst throttling whatever was asked for.
    for (const Case& c : {Case{QX_INTERFACE_BINARY, true, QX_INTERFACE_BINARY},
                          Case{QX_INTERFACE_ASCII, false, QX_INTERFACE_BINARY_THROTTLED}}) {
        impl->setInterface(c.type, c.flag);
        ASSERT_TRUE(waitFor([&]() { return impl->getInterfaceType() == c.selected; }));
        EXPECT_EQ(impl->getSubscriber()->interfaceType.load(), c.selected);
        std::string hello;
        ASSERT_TRUE(readUntil(client, std::string("\x01\x00", 2), hello));
        EXPECT_TRUE(waitFor([&]() {
            char buffer[64];
            const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                hello.append(buffer, static_cast<std::size_t>(n));
            }
            return hello.size() >= 18;
        }));
        EXPECT_EQ(hello.size(), 18u) << "the binary hello is 18 bytes";
    }
    impl->setInterface(QX_INTERFACE_ASCII, true);
    std::string greeting;
    ASSERT_TRUE(readUntil(client, "\r\n", greeting));
    EXPECT_EQ(greeting, expectedGreeting());
}

// A session with nothing to read or write blocks in poll: only what the client sends, a write
// from another thread (its doorbell) or a stop wakes it, so each of these must get through.
TEST_F(SessionTest, AnIdleSessionWakesForClientInputOtherThreadsWritesAndAStop) {
    using namespace std::chrono_literals;
    session->start();
    std::string received;
    ASSERT_TRUE(readUntil(client, "\r\n", received));
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(20ms);  // long enough for the thread to block
        const std::string text = "from the dispatcher " + std::to_string(i) + "\r\n";
        std::thread([&] {
            sessionWriteFunction(reinterpret_cast<const std::uint8_t*>(text.data()),
                                 static_cast<std::uint32_t>(text.size()), impl.get(), kWriteValue);
        }).join();
        received.clear();
        ASSERT_TRUE(readUntil(client, text, received));
    }
    std::this_thread::sleep_for(20ms);
    const std::string line = "help\n";
    ASSERT_EQ(::send(client, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    pollfd entry{client, POLLIN, 0};
    ASSERT_GT(::poll(&entry, 1, 30000), 0);
    std::this_thread::sleep_for(20ms);
    session->stop();
    ASSERT_TRUE(waitFor([this]() { return session->isFinished(); }));
}

// A worker blocked on its doorbell also ends when its last facade lets go of it.
TEST_F(SessionTest, AnIdleSessionEndsWhenItsFacadeIsDropped) {
    using namespace std::chrono_literals;
    session->start();
    std::string received;
    ASSERT_TRUE(readUntil(client, "\r\n", received));
    std::this_thread::sleep_for(20ms);
    const std::shared_ptr<ThreadClass> thread = impl->thread();
    impl.reset();
    session.reset();
    ASSERT_TRUE(waitFor([&]() { return thread->isFinished(); }));
}

// The listener's thread makes sessions: a socket option that cannot be set is logged by the
// session's own thread, and making the session does not wait for the log.
TEST(SessionSocketOptions, FailuresAreLoggedByTheSessionsThreadNotWhereItIsMade) {
    ServerRootHolder root;
    testing::LogCapture capture(logging::debug);
    testing::HeldLog held;
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    std::shared_ptr<Session> session;
    std::atomic<bool> made{false};
    // A pipe is no socket: every option fails.
    std::thread maker([&]() {
        session = std::make_shared<Session>(root.workerCarrier, pipeEnds[1], root.interfaces);
        made = true;
    });
    EXPECT_TRUE(waitFor([&]() { return made.load(); })) << "making the session waited for the log";
    held.open();
    maker.join();
    session->start();
    EXPECT_TRUE(waitFor([&]() {
        const auto messages = capture.messages();
        return std::find(messages.begin(), messages.end(), "Couldn't setsockopt(TCP_NODELAY).") !=
               messages.end();
    }));
    session->stop();
    EXPECT_TRUE(waitFor([&]() { return session->isFinished(); }));
    ::close(pipeEnds[0]);
}

TEST(SessionIds, UniqueAmongLiveSessionsAndNeverReserved) {
    std::set<std::uint16_t> live;
    for (int i = 0; i < 1000; ++i) {
        const std::uint16_t id = SessionAllocateId();
        EXPECT_TRUE(live.insert(id).second) << id;
    }
    // Cycle through the whole 16-bit range while those stay live.
    for (int i = 0; i < 70000; ++i) {
        const std::uint16_t id = SessionAllocateId();
        ASSERT_NE(id, 0xFFFF);
        ASSERT_NE(id, 0);
        ASSERT_EQ(live.count(id), 0u) << id;
        SessionReleaseId(id);
    }
    for (std::uint16_t id : live) {
        SessionReleaseId(id);
    }
}

}  // namespace
}  // namespace trlab
