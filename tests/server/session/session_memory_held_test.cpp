// What a real session holds of the sessions' memory budget, and when it gives it back: its base
// while it lives, the chunk it receives into while requests of its client wait (its unread
// answers hold them back, and at most its own limit of answers waits), nothing once a send has
// failed or its client has gone, and nothing of what was queued once it is closed, also when
// its interface fails to exit.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "../server_test_support.h"
#include "platform/socket_tcp.h"
#include "server/memory/chunk_pool.h"
#include "server/memory/session_memory_budget.h"
#include "server/session/session.h"
#include "server/session/session_write_queue.h"

namespace trlab {
namespace {

using namespace testing_support;

StreamPieceRef fullPiece() {
    StreamPieceRef piece = StreamPiece::make(StreamPiece::kMostBytes);
    std::memset(piece->fill(), 's', StreamPiece::kMostBytes);
    piece->setLength(StreamPiece::kMostBytes);
    return piece;
}

class SessionMemoryHeldTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        listening_ = SocketListenTcp(0, false, 10, error);
        ASSERT_GE(listening_, 0) << error;
    }
    void TearDown() override {
        if (sender_.joinable()) {
            ::shutdown(client, SHUT_RDWR);  // lets the sender go
            sender_.join();
        }
        if (session) {
            session->stop();
            waitFor([this]() { return session->isFinished(); });
        }
        impl.reset();
        session.reset();
        SocketClose(client);
        SocketClose(listening_);
    }

    // Connects the client, with a small receive buffer; the server's end of the connection.
    int accepted() {
        client = connectLoopback(SocketLocalPort(listening_), 4096);
        EXPECT_GE(client, 0);
        EXPECT_TRUE(SocketPoll(listening_, false, 5000).readable);
        return SocketAccept(listening_);
    }
    // A started session whose client has a small receive buffer and has read its greeting.
    void connect() {
        session = std::make_shared<Session>(root.workerCarrier, accepted(), root.interfaces);
        impl = session->getImpl();
        session->start();
        std::string greeting;
        ASSERT_TRUE(readUntil(client, "\r\n", greeting));
    }
    // The client asks for the help page `times` times without reading (on a thread of its
    // own: the session stops reading them); until the session waits with its receive chunk
    // held. The length of one answer.
    std::size_t askWithoutReading(int times) {
        std::string one;
        sendText("help\n");
        readUntil(client, "Shows this page\n", one);
        std::string requests;
        for (int i = 0; i < times; ++i) {
            requests += "help\n";
        }
        sender_ = std::thread([this, requests]() { sendText(requests); });
        return one.size();
    }
    void sendText(const std::string& text) {
        std::size_t at = 0;
        while (at < text.size()) {
            const ssize_t n = ::send(client, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            at += static_cast<std::size_t>(n);
        }
    }
    std::size_t readAll(std::size_t bytes) {
        std::string received;
        readUntilSize(received, bytes);
        if (sender_.joinable()) {
            sender_.join();
        }
        return received.size();
    }
    void readUntilSize(std::string& received, std::size_t bytes) {
        char buffer[65536];
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (received.size() < bytes && std::chrono::steady_clock::now() < until) {
            pollfd entry{client, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }

    const SessionMemoryAsInTheServer memory_;
    ServerRootHolder root;
    int client = -1;
    std::shared_ptr<Session> session;
    std::shared_ptr<impl::SessionImpl> impl;
    std::thread sender_;

  private:
    int listening_ = -1;
};

// An interface that fails on the first bytes its client sends, and whose exit step fails too.
int failingInput(const char*, std::uint32_t, IFaceDataBase&) {
    throw std::runtime_error("the interface failed");
}
int failingExit(IFaceDataBase&) {
    return 1;
}

// An interface that, given its client's first bytes, looks at its client before each of its
// "requests" (as the interfaces do) until it finds it gone, and notes what the session still
// held for the client at that moment: its step has not ended.
class LookingInterface final : public IFaceDataBase {
  public:
    LookingInterface(impl::SessionImpl& session) : IFaceDataBase(session), session_(session) {}
    static int input(const char*, std::uint32_t, IFaceDataBase& object) {
        auto& self = static_cast<LookingInterface&>(object);
        self.looking = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!self.clientGone() && std::chrono::steady_clock::now() < until) {
            self.stopping();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        self.queuedWhenGone = self.session_.queuedBytes();
        self.transientWhenGone = SessionMemory().transient();
        self.streamWhenGone = SessionMemory().streamHeld();
        self.found = self.clientGone();
        return 0;
    }

    std::atomic<bool> looking{false};
    std::atomic<bool> found{false};
    std::uint64_t queuedWhenGone = 0;
    std::uint64_t transientWhenGone = 0;
    std::uint64_t streamWhenGone = 0;

  private:
    impl::SessionImpl& session_;
};

// A session on the server end of a connection that the test drives step by step (its thread is
// never started), whose check whether it still queues for its client can be made to pass just
// before the session finds the client gone: as for a writer on another thread that looked an
// instant before the session did.
class RacedSessionImpl final : public impl::SessionImpl {
  public:
    using SessionImpl::SessionImpl;
    bool queuesForClient() override {
        const bool queues = isRunning() && !clientGone();
        if (std::exchange(findGoneAfterNextCheck, false)) {
            sendQueued();
        }
        return queues;
    }
    bool findGoneAfterNextCheck = false;
};

class RacedSession final : public QXBase {
  public:
    RacedSession(exception::ExceptionCarrier& carrier, int socket)
        : QXBase(std::make_shared<RacedSessionImpl>(carrier, socket, nullptr)) {}
    void pre() override { worker_->pre(); }
    void run() override { worker_->run(); }
    RacedSessionImpl& impl() { return static_cast<RacedSessionImpl&>(*worker_); }
};

TEST_F(SessionMemoryHeldTest, ItsBaseAndTheChunkItReceivesIntoAreChargedWhileHeld) {
    const std::uint64_t before = SessionMemory().fixed();
    const std::uint64_t receivingBefore = SessionMemory().receiving();
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(SessionMemory().fixed(), before + kSessionBaseCharge) << "an idle session";
    EXPECT_EQ(SessionMemory().receiving(), receivingBefore);

    constexpr int kAsked = 8000;
    const std::size_t answer = askWithoutReading(kAsked);
    ASSERT_GT(answer, 1000u);
    // Its answers reach its own limit: it waits with the requests it received, no more than
    // one answer past the limit queued.
    EXPECT_TRUE(waitFor([&]() {
        return SessionMemory().receiving() == receivingBefore + ChunkPool::kChunkSize;
    })) << SessionMemory().receiving() - receivingBefore;
    EXPECT_TRUE(waitFor(
        [&]() { return impl->queuedBytes() + answer > SessionWriteQueue::kReadPauseBytes; }));
    EXPECT_LE(impl->queuedBytes(), SessionWriteQueue::kReadPauseBytes + answer);

    EXPECT_EQ(readAll(kAsked * answer), kAsked * answer);
    EXPECT_TRUE(waitFor([&]() { return SessionMemory().receiving() == receivingBefore; }))
        << SessionMemory().receiving() - receivingBefore;
    session->stop();
    ASSERT_TRUE(waitFor([this]() { return session->isFinished(); }));
    impl.reset();
    session.reset();
    EXPECT_EQ(SessionMemory().fixed(), before);
}

// A send that fails (here: the "socket" is a pipe) ends the session, and what was queued, the
// pieces handed out for that send among them, goes back at once, not when the session is
// destroyed.
TEST_F(SessionMemoryHeldTest, AFailedSendLetsGoOfWhatWasQueued) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const std::uint64_t streamBefore = SessionMemory().streamHeld();
    const std::uint64_t transientBefore = SessionMemory().transient();
    session = std::make_shared<Session>(root.workerCarrier, pipeEnds[1], root.interfaces);
    impl = session->getImpl();
    for (int i = 0; i < 20; ++i) {
        sessionWritePieceFunction(fullPiece(), impl.get());
    }
    ASSERT_EQ(SessionMemory().streamHeld(), streamBefore + 20 * StreamPiece::kStorage);
    session->start();
    ASSERT_TRUE(waitFor([this]() { return session->isFinished(); }));
    EXPECT_EQ(SessionMemory().streamHeld(), streamBefore);
    EXPECT_EQ(SessionMemory().transient(), transientBefore);
    ::close(pipeEnds[0]);
}

// A send that fails lets go of what was queued at once: the session ends, but its teardown
// comes later (here: only as the test drops it).
TEST_F(SessionMemoryHeldTest, AFailedSendLetsGoOfWhatWasQueuedBeforeTheTeardown) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const std::uint64_t streamBefore = SessionMemory().streamHeld();
    const std::uint64_t transientBefore = SessionMemory().transient();
    {
        RacedSession failing(root.workerCarrier, pipeEnds[1]);
        RacedSessionImpl& failingImpl = failing.impl();
        failingImpl.useInterface(QX_INTERFACE_ASCII,
                                 ClientInterface{std::make_shared<IFaceDataBase>(failingImpl)});
        const std::string value(100000, 'v');
        sessionWriteFunction(reinterpret_cast<const std::uint8_t*>(value.data()), 100000,
                             &failingImpl, kWriteValue);
        for (int i = 0; i < 20; ++i) {
            sessionWritePieceFunction(fullPiece(), &failingImpl);
        }
        ASSERT_GT(SessionMemory().transient(), transientBefore);
        EXPECT_FALSE(failingImpl.sendQueued()) << "the step's send fails";
        EXPECT_EQ(failingImpl.queuedBytes(), 0u);
        EXPECT_EQ(SessionMemory().streamHeld(), streamBefore);
        EXPECT_EQ(SessionMemory().transient(), transientBefore);
    }
    ::close(pipeEnds[0]);
}

// A look at the client that finds it gone lets go of what is queued for it at once, while the
// session goes on with the requests it holds (their writes are carried out): before, it lay
// there until the session's step ended, which requests waiting for an instrument can hold up
// for long.
TEST_F(SessionMemoryHeldTest, ALookThatFindsTheClientGoneLetsGoOfWhatWasQueued) {
    const std::uint64_t streamBefore = SessionMemory().streamHeld();
    const std::uint64_t transientBefore = SessionMemory().transient();
    session = std::make_shared<Session>(root.workerCarrier, accepted(), root.interfaces);
    impl = session->getImpl();
    auto looking = std::make_shared<LookingInterface>(*impl);
    impl->useInterface(QX_INTERFACE_ASCII, ClientInterface{looking, &LookingInterface::input});
    // More than the client's small buffers take.
    const std::string value(1u << 20, 'v');
    sessionWriteFunction(reinterpret_cast<const std::uint8_t*>(value.data()), 1u << 20, impl.get(),
                         kWriteValue);
    for (int i = 0; i < 20; ++i) {
        sessionWritePieceFunction(fullPiece(), impl.get());
    }
    session->start();
    sendText("x");
    ASSERT_TRUE(waitFor([&] { return looking->looking.load(); }));
    ASSERT_GT(impl->queuedBytes(), 0u);
    const linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    SocketClose(client);
    client = -1;
    ASSERT_TRUE(waitFor([&] { return looking->found.load(); }));
    EXPECT_EQ(looking->queuedWhenGone, 0u);
    EXPECT_EQ(looking->streamWhenGone, streamBefore);
    EXPECT_EQ(looking->transientWhenGone, transientBefore);
}

// A session closed while its client has not read (its answers and a stream queued, a request
// waiting in its receive chunk) gives all of it back as it closes, its base too: it serves its
// client no more, and a new client takes the base's room at once.
TEST_F(SessionMemoryHeldTest, CloseGivesBackWhatTheSessionHolds) {
    const std::uint64_t fixedBefore = SessionMemory().fixed();
    const std::uint64_t receivingBefore = SessionMemory().receiving();
    const std::uint64_t transientBefore = SessionMemory().transient();
    const std::uint64_t streamBefore = SessionMemory().streamHeld();
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::size_t answer = askWithoutReading(8000);
    ASSERT_TRUE(waitFor(
        [&]() { return impl->queuedBytes() + answer > SessionWriteQueue::kReadPauseBytes; }));
    ASSERT_EQ(SessionMemory().receiving(), receivingBefore + ChunkPool::kChunkSize);
    for (int i = 0; i < 20; ++i) {
        sessionWritePieceFunction(fullPiece(), impl.get());
    }
    EXPECT_GT(SessionMemory().transient(), transientBefore);
    EXPECT_GT(SessionMemory().streamHeld(), streamBefore);
    EXPECT_EQ(SessionMemory().fixed(), fixedBefore + kSessionBaseCharge);
    impl->close();
    EXPECT_EQ(SessionMemory().fixed(), fixedBefore);
    EXPECT_EQ(SessionMemory().receiving(), receivingBefore);
    EXPECT_EQ(SessionMemory().transient(), transientBefore);
    EXPECT_EQ(SessionMemory().streamHeld(), streamBefore);
}

// A session ended by its interface's failure holds the rest of what its client sent; its
// interface's exit step fails as it is torn down. The receive chunk goes back all the same, as
// its thread ends, not once the session is destroyed.
TEST_F(SessionMemoryHeldTest, ATeardownWhoseInterfaceFailsToExitStillGivesBackTheReceiveChunk) {
    const std::uint64_t receivingBefore = SessionMemory().receiving();
    session = std::make_shared<Session>(root.workerCarrier, accepted(), root.interfaces);
    impl = session->getImpl();
    impl->useInterface(QX_INTERFACE_ASCII, ClientInterface{std::make_shared<IFaceDataBase>(*impl),
                                                           failingInput, failingExit});
    sendText(std::string(4 * 512, 'x'));  // arrives whole: the first piece fails, the rest waits
    session->start();
    ASSERT_TRUE(waitFor([this]() { return session->isFinished(); }));
    EXPECT_EQ(SessionMemory().receiving(), receivingBefore);
}

// A write from another thread may have looked whether the session still queues for its client
// an instant before the session found the client gone and let go of its queue: what it queues
// then goes as the session next runs, not when the session ends (its requests with an effect
// may keep it running long after).
TEST_F(SessionMemoryHeldTest, WhatIsQueuedAfterTheClientIsFoundGoneGoesAtTheNextStep) {
    const std::uint64_t transientBefore = SessionMemory().transient();
    RacedSession raced(root.workerCarrier, accepted());
    RacedSessionImpl& racedImpl = raced.impl();
    racedImpl.useInterface(QX_INTERFACE_ASCII,
                           ClientInterface{std::make_shared<IFaceDataBase>(racedImpl)});
    const std::string value(100, 'v');
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
    sessionWriteFunction(bytes, 100, &racedImpl, kWriteValue);
    ASSERT_EQ(racedImpl.queuedBytes(), 100u);
    // The client resets the connection.
    const linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    SocketClose(client);
    client = -1;
    const SocketPollResult ready = SocketPoll(racedImpl.socketValue(), false, 5000);
    ASSERT_TRUE(ready.readable || ready.failed);

    racedImpl.findGoneAfterNextCheck = true;
    sessionWriteFunction(bytes, 100, &racedImpl, kWriteValue);
    ASSERT_TRUE(racedImpl.clientGone()) << "the send of what was queued found the client gone";
    ASSERT_EQ(racedImpl.queuedBytes(), 100u) << "the late write lies queued for nobody";
    raced.run();
    EXPECT_EQ(racedImpl.queuedBytes(), 0u);
    EXPECT_EQ(SessionMemory().transient(), transientBefore);
    raced.stop();
}

}  // namespace
}  // namespace trlab
