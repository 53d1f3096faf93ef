// Sessions that close while another thread (the listener admitting a client, a writer making
// room for important data, the dispatcher making a stream piece) ends the sessions that have
// been idle longest or makes their stream data give way. The two are not ordered by anything
// but time, as in the server; the ThreadSanitizer build (scripts/test-tsan.sh) reports it when
// the other thread touches what the close tears down.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket_tcp.h"
#include "server/session/session.h"
#include "server/memory/session_memory_budget.h"
#include "server/session/session_write_queue.h"
#include "../server_test_support.h"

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
        c.session = std::make_shared<Session>(root.workerCarrier, accepted, root.interfaces);
        c.impl = c.session->getImpl();
        c.session->start();
        c.impl->write(answer.data(), static_cast<std::uint32_t>(answer.size()), kWriteReply);
    }
    for (Connection& c : connections) {
        ASSERT_TRUE(waitFor([&]() { return c.impl->queuedBytes() > 0; }));
    }

    // Each session closes on a thread of its own (as its destructor does where the listener
    // lets it go) while another thread, ordered by nothing but a relaxed flag, ends the longest
    // idle again and again as if their clients had taken nothing for an hour.
    std::atomic<int> closed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> closers;
    for (Connection& c : connections) {
        closers.emplace_back([&closed, &go, impl = c.impl]() {
            while (!go.load(std::memory_order_relaxed)) {
                std::this_thread::yield();
            }
            impl->close();
            closed.fetch_add(1, std::memory_order_relaxed);
        });
    }
    std::thread ender([&]() {
        go.store(true, std::memory_order_relaxed);
        while (closed.load(std::memory_order_relaxed) < kSessions) {
            SessionWriteQueue::endLongestIdle(
                1u << 30, SessionMemory(),
                std::chrono::steady_clock::now() + std::chrono::hours(1));
        }
    });
    for (std::thread& t : closers) {
        t.join();
    }
    ender.join();

    for (Connection& c : connections) {
        EXPECT_TRUE(c.session->isFinished());
        c.impl.reset();
        c.session.reset();
        SocketClose(c.client);
    }
    SocketClose(listening);
}

TEST(SessionWriteQueueRace, GivingWayWhileTheSessionsHoldingStreamDataClose) {
    ServerRootHolder root;
    const SessionMemoryAsInTheServer memory;
    std::string error;
    const int listening = SocketListenTcp(0, false, 10, error);
    ASSERT_GE(listening, 0) << error;

    constexpr int kSessions = 4;
    std::vector<int> clients;
    std::vector<std::shared_ptr<Session>> sessions;
    for (int i = 0; i < kSessions; ++i) {
        clients.push_back(connectLoopback(SocketLocalPort(listening), 4096));
        ASSERT_GE(clients.back(), 0);
        ASSERT_TRUE(SocketPoll(listening, false, 5000).readable);
        sessions.push_back(std::make_shared<Session>(root.workerCarrier, SocketAccept(listening),
                                                     root.interfaces));
        sessions.back()->start();
    }
    // Their clients never read: the pieces pile up until they give way.
    const auto piece = [] {
        StreamPieceRef made = StreamPiece::make(StreamPiece::kMostBytes);
        std::fill(made->fill(), made->fill() + StreamPiece::kMostBytes, 's');
        made->setLength(StreamPiece::kMostBytes);
        return made;
    };
    for (int p = 0; p < 200; ++p) {
        const StreamPieceRef shared = piece();
        for (auto& session : sessions) {
            sessionWritePieceFunction(shared, session->getImpl().get());
        }
    }
    std::atomic<bool> closing{true};
    std::thread maker([&]() {
        // The dispatcher's side: new pieces, each making the others give way.
        while (closing.load(std::memory_order_relaxed)) {
            const StreamPieceRef shared = piece();
            for (auto& session : sessions) {
                sessionWritePieceFunction(shared, session->getImpl().get());
            }
        }
    });
    std::vector<std::thread> closers;
    for (auto& session : sessions) {
        closers.emplace_back([impl = session->getImpl()]() { impl->close(); });
    }
    for (std::thread& t : closers) {
        t.join();
    }
    closing = false;
    maker.join();
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        EXPECT_TRUE(sessions[i]->isFinished());
        sessions[i].reset();
        SocketClose(clients[i]);
    }
    EXPECT_EQ(SessionMemory().streamHeld(), 0u) << "every piece went with its sessions";
    SocketClose(listening);
}

}  // namespace
}  // namespace trlab
