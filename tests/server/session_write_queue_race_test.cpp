// A session that closes while another thread (the listener admitting a client, a writer
// making room for important data) ends the sessions that have been idle longest. The two are
// not ordered by anything but time, as in the server; the ThreadSanitizer build
// (scripts/test-tsan.sh) reports it when the ending thread touches what the close tears down.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_tcp.h"
#include "server/session.h"
#include "server/session_memory_budget.h"
#include "server/session_write_queue.h"
#include "server_test_support.h"

namespace trlab {
namespace {

using namespace testing_support;

TEST(SessionWriteQueueRace, EndingTheLongestIdleWhileTheirSessionsClose) {
    ServerRootHolder root;
    std::string error;
    const int listening = SocketListenTcp(0, false, 10, error);
    ASSERT_GE(listening, 0) << error;

    // Sessions whose clients read nothing: answers wait for them, so each is a candidate.
    struct Connection {
        int client = -1;
        std::shared_ptr<Session> session;
        std::shared_ptr<impl::SessionImpl> impl;
    };
    constexpr int kSessions = 4;
    std::vector<Connection> connections(kSessions);
    const std::vector<std::uint8_t> answer(1 << 20, 'a');
    for (Connection& c : connections) {
        c.client = connectLoopback(SocketLocalPort(listening));
        ASSERT_GE(c.client, 0);
        ASSERT_TRUE(SocketPoll(listening, false, 5000).readable);
        const int accepted = SocketAccept(listening);
        ASSERT_GE(accepted, 0);
        SocketSetOption(accepted, SOL_SOCKET, SO_SNDBUF, 4096);
        c.session = std::make_shared<Session>(root.workerCarrier, accepted);
        c.impl = c.session->getImpl();
        c.session->start();
        c.impl->write(answer.data(), static_cast<std::uint32_t>(answer.size()), kWriteReply);
    }
    for (Connection& c : connections) {
        ASSERT_TRUE(waitFor([&]() { return c.impl->queuedBytes() > 0; }));
    }

    // Each session closes on a thread of its own (as its destructor does where the listener
    // lets it go); once all have, another thread, told by a flag that orders nothing else, ends
    // the longest idle as if their clients had taken nothing for an hour.
    std::atomic<int> closed{0};
    std::vector<std::thread> closers;
    for (Connection& c : connections) {
        closers.emplace_back([&closed, impl = c.impl]() {
            impl->close();
            closed.fetch_add(1, std::memory_order_relaxed);
        });
    }
    bool ended = false;
    std::thread ender([&]() {
        while (closed.load(std::memory_order_relaxed) < kSessions) {
            std::this_thread::yield();
        }
        ended = SessionWriteQueue::endLongestIdle(
            1, SessionMemory(), std::chrono::steady_clock::now() + std::chrono::hours(1));
    });
    for (std::thread& t : closers) {
        t.join();
    }
    ender.join();

    // The closed sessions still held their answers: they count as the room made.
    EXPECT_TRUE(ended);
    for (Connection& c : connections) {
        EXPECT_TRUE(c.session->isFinished());
        c.impl.reset();
        c.session.reset();
        SocketClose(c.client);
    }
    SocketClose(listening);
}

}  // namespace
}  // namespace trlab
