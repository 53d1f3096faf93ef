// A client subscribed to a sample stream that never reads: the stream data it holds gives way
// at the sessions' memory limit, the session stays alive, and what it answers later still
// reaches the client.
#include <gtest/gtest.h>

#include <cstring>

#include "../../tree/tree_fixture.h"
#include "foundations/exception_carrier.h"
#include "platform/socket_tcp.h"
#include "server/session/session.h"
#include "server/session/session_write_queue.h"
#include "../server_test_support.h"
#include "tree/dispatcher.h"

namespace trlab {
namespace {

using namespace testing_support;

class SlowSubscriberTest : public test::TreeFixture {
  protected:
    void SetUp() override {
        // Stream pieces charged to the sessions' budget as in the server, at its smallest.
        memory_ = std::make_unique<SessionMemoryAsInTheServer>();
        DispatcherTiming timing;
        timing.now = [this] { return now_; };
        timing.sleep = [](std::chrono::microseconds) {};
        // Made first: creating a dispatcher empties the subscriber list.
        root_ = std::make_unique<ServerRootHolder>();
        dispatcher_ = std::make_shared<impl::DispatcherImpl>("Dispatcher", carrier_, timing);
        device_ = &makeDevice(4321, 1);

        std::string error;
        listenSocket_ = SocketListenTcp(0, false, 10, error);
        ASSERT_GE(listenSocket_, 0) << error;
        client_ = connectLoopback(SocketLocalPort(listenSocket_), 4096);
        ASSERT_GE(client_, 0);
        ASSERT_TRUE(SocketPoll(listenSocket_, false, 5000).readable);
        session_ = std::make_shared<Session>(root_->workerCarrier, SocketAccept(listenSocket_),
                                             root_->interfaces);
        impl_ = session_->getImpl();
        session_->start();
    }
    void TearDown() override {
        session_->stop();
        waitFor([this]() { return session_->isFinished(); });
        impl_.reset();
        session_.reset();
        SocketClose(client_);
        SocketClose(listenSocket_);
        TreeFixture::TearDown();
        dispatcher_.reset();
        root_.reset();
        memory_.reset();
    }

    void pushSamples(std::uint32_t count) {
        auto stream = device_->node("DEMODS/0/SAMPLE")->endpoint()->stream;
        for (std::uint32_t i = 0; i < count; ++i) {
            QXFifo::DataAccessor<QXFifo::WriterPolicy> writer(stream.get(), 64);
            ASSERT_TRUE(writer.isValid());
            std::memset(writer.data(), 0, 64);
            writer.commit();
        }
    }

    std::unique_ptr<SessionMemoryAsInTheServer> memory_;
    std::unique_ptr<ServerRootHolder> root_;
    exception::ExceptionCarrier carrier_;
    DispatcherTiming::Clock::time_point now_{std::chrono::hours(1000)};
    std::shared_ptr<impl::DispatcherImpl> dispatcher_;
    test::TestDevice* device_ = nullptr;
    int listenSocket_ = -1;
    int client_ = -1;
    std::shared_ptr<Session> session_;
    std::shared_ptr<impl::SessionImpl> impl_;
};

TEST_F(SlowSubscriberTest, StreamDataIsDroppedAndTheSessionSurvives) {
    std::string received;
    ASSERT_TRUE(readUntil(client_, "\r\n", received));
    std::string request = "subs /dev4321/demods/0/sample\n";
    ASSERT_EQ(::send(client_, request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(waitFor([this]() {
        std::lock_guard<YieldingMutex> trees(treesLock());
        return !device_->node("DEMODS/0/SAMPLE")->endpoint()->subscribers.empty();
    }));

    // About 60 MiB of sample text, far more than the budget and the socket buffers hold: the
    // session keeps the newest of it, within the budget's limit.
    const std::uint64_t limit = SessionMemory().limit();
    for (int round = 0; round < 100; ++round) {
        pushSamples(8192);
        now_ += std::chrono::milliseconds(100);
        for (int pass = 0; pass < 4; ++pass) {
            dispatcher_->run();
        }
        ASSERT_LE(impl_->queuedBytes(), limit) << "stream data went past the limit";
    }
    EXPECT_FALSE(session_->isFinished());
    EXPECT_GT(impl_->queuedBytes(), limit / 2) << "the limit never filled up";

    // The client catches up; the session still answers.
    request = "unsubs /dev4321/demods/0/sample\n";
    ASSERT_EQ(::send(client_, request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    char buffer[65536];
    ASSERT_TRUE(waitFor([&]() {
        while (::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        return impl_->queuedBytes() == 0;
    }));
    while (::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    request = "ls /\n";
    ASSERT_EQ(::send(client_, request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    received.clear();
    EXPECT_TRUE(readUntil(client_, "DEV4321\n", received)) << "no answer from the session";
    EXPECT_FALSE(session_->isFinished());
}

}  // namespace
}  // namespace trlab
