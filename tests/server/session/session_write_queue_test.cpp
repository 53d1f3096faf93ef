#include "server/session/session_write_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "foundations/constants.h"
#include "../session_write_queue_support.h"

namespace trlab {
namespace {

constexpr std::uint32_t kSize = kSessionWriteFifoSize;

void fill(SessionWriteQueue& queue, std::uint32_t bytes) {
    writeBlock(queue, bytes, 0xAB, kWriteText);
    ASSERT_EQ(queue.queuedBytes(), bytes);
}

TEST(SessionWriteQueue, DroppableBlockNeedsThirtyPercentFreeAfterIt) {
    // The smallest byte count that is at least 30 % of the 16 MiB FIFO.
    constexpr std::uint32_t kReserve = 5033165;
    EXPECT_EQ(SessionWriteQueue::droppableReserve(), kReserve);
    constexpr std::uint32_t kMostQueued = kSize - kReserve - 1;  // a 1-byte block still fits
    struct Case {
        std::uint32_t queued;
        std::uint32_t length;
        bool written;
    };
    for (const Case& c :
         {Case{0, 1, true}, Case{kMostQueued, 1, true}, Case{kMostQueued + 1, 1, false},
          Case{0, kSize - kReserve, true}, Case{0, kSize - kReserve + 1, false},
          Case{kSize, 1, false}, Case{0, kSize + 1, false}}) {
        SCOPED_TRACE(testing::Message() << "queued " << c.queued << " length " << c.length);
        FakeSession session;
        SessionWriteQueue queue(session);
        if (c.queued > 0) {
            fill(queue, c.queued);
        }
        std::vector<std::uint8_t> block(c.length, 1);
        // The session's thread is woken only for what was queued.
        EXPECT_EQ(queue.write(block.data(), c.length, kWriteDroppable), c.written);
        EXPECT_EQ(queue.queuedBytes(), c.queued + (c.written ? c.length : 0));
        if (c.written) {
            std::vector<std::uint8_t> all = clientTakes(queue);
            EXPECT_EQ(all.size(), c.queued + c.length);
        }
        EXPECT_EQ(queue.lostBlocks(), c.written ? 0u : 1u);
    }
}

// Answers, values and stream pieces reach the client in the order they were queued, whatever
// the socket takes at a time, and every stream piece is the dispatcher's own bytes, not a copy.
TEST(SessionWriteQueue, BytesAndStreamPiecesGoOutInOrderAcrossPartialSends) {
    for (std::uint64_t take : {1ull, 999ull, 65536ull, 3000000ull}) {
        SCOPED_TRACE(take);
        FakeSession session;
        SessionWriteQueue queue(session);
        std::vector<std::uint8_t> expected;
        const auto text = [&](std::uint32_t length, std::uint8_t fill) {
            writeBlock(queue, length, fill, kWriteText);
            expected.insert(expected.end(), length, fill);
        };
        const auto stream = [&](std::uint32_t length, std::uint8_t fill) {
            queue.writePiece(makePiece(length, fill));
            expected.insert(expected.end(), length, fill);
        };
        text(10, 1);
        stream(70000, 2);
        stream(5, 3);
        text(200000, 4);
        text(3, 5);  // joins the text before it
        stream(60000, 6);
        text(1, 7);
        std::vector<std::uint8_t> got;
        while (got.size() < expected.size()) {
            const std::vector<std::uint8_t> part = clientTakes(queue, take);
            ASSERT_FALSE(part.empty());
            got.insert(got.end(), part.begin(), part.end());
            if (got.size() == 20000) {
                stream(7, 8);  // while a piece is half sent
            }
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(queue.queuedBytes(), 0u);
        EXPECT_EQ(queue.lostBlocks(), 0u);
    }
}

// A session that is ending (or whose client has gone) lets go of its pieces at the next one,
// without waiting for its thread: sessions ended together never hold stream data of their own.
TEST(SessionWriteQueue, AnEndingSessionLetsGoOfItsPiecesAtTheNext) {
    FakeSession session;
    SessionWriteQueue queue(session);
    for (int i = 0; i < 10; ++i) {
        queue.writePiece(makePiece(1000, 1));
    }
    clientTakes(queue, 10);  // begun: kept until it is sent or the session is gone
    session.running = false;
    EXPECT_FALSE(queue.writePiece(makePiece(1000, 2)));
    EXPECT_EQ(queue.streamBytes(), 1000u);
}

// Stream pieces that come while important data waits for room are lost: the client gets what
// came first first.
TEST(SessionWriteQueue, StreamPiecesWhileImportantDataWaitsAreLost) {
    FakeSession session;
    SessionWriteQueue queue(session);
    fill(queue, kSize - 10);
    writeBlock(queue, 50, 9, kWriteReply);
    EXPECT_FALSE(queue.writePiece(makePiece(100, 1)));
    EXPECT_EQ(queue.lostBlocks(), 1u);
    EXPECT_EQ(queue.streamBytes(), 0u);
    clientTakes(queue, 100);
    EXPECT_FALSE(queue.moveOverflow().has_value());
    EXPECT_EQ(clientTakes(queue).size(), kSize - 10 - 100 + 50);
    EXPECT_TRUE(queue.writePiece(makePiece(100, 1))) << "nothing queued: the thread is woken";
    EXPECT_FALSE(queue.writePiece(makePiece(100, 1))) << "it will find this one too";
    EXPECT_EQ(clientTakes(queue).size(), 200u);
}

TEST(SessionWriteQueue, ImportantBlocksThatDoNotFitWaitInOrderAndLoseNothing) {
    FakeSession session;
    SessionWriteQueue queue(session);
    fill(queue, kSize - 10);
    const std::vector<std::uint8_t> first(50, 9);
    const std::vector<std::uint8_t> second(5, 8);  // would fit, but must not overtake
    queue.write(first.data(), 50, kWriteReply);
    queue.write(second.data(), 5, kWriteValue);
    EXPECT_EQ(queue.queuedBytes(), kSize - 10) << "the writer returned at once";
    EXPECT_EQ(queue.overflowBytes(), 55u);
    EXPECT_FALSE(queue.tryWrite(second.data(), 1, kWriteReply)) << "nothing overtakes the overflow";
    const std::uint8_t wave = 1;
    queue.write(&wave, 1, kWriteDroppable);
    EXPECT_EQ(queue.lostBlocks(), 1u) << "droppable data leaves the room to the overflow";

    EXPECT_EQ(queue.moveOverflow(), session.now() + sessionWriteGraceTime);
    session.ownClock += std::chrono::seconds(9);
    clientTakes(queue, 100);
    EXPECT_EQ(queue.moveOverflow(), std::nullopt);
    EXPECT_EQ(queue.overflowBytes(), 0u);
    EXPECT_EQ(session.stopRequests, 0);
    std::vector<std::uint8_t> expected(first);
    expected.insert(expected.end(), second.begin(), second.end());
    const std::vector<std::uint8_t> rest = clientTakes(queue);
    ASSERT_GE(rest.size(), 55u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), rest.end() - 55));
}

TEST(SessionWriteQueue, BlockThatWaitsLongerThanTheGraceTimeEndsTheSession) {
    FakeSession session;
    SessionWriteQueue queue(session);
    fill(queue, kSize);
    const std::vector<std::uint8_t> block(1000, 3);
    queue.write(block.data(), 1000, kWriteValue);
    session.ownClock += std::chrono::seconds(8);
    queue.write(block.data(), 1000, kWriteValue);
    // The first block gets in after 9 s; the second has waited only 1 s of its own 10 s.
    session.ownClock += std::chrono::seconds(1);
    clientTakes(queue, 1500);
    EXPECT_TRUE(queue.moveOverflow().has_value());
    EXPECT_EQ(queue.overflowBytes(), 1000u);
    session.ownClock += sessionWriteGraceTime - std::chrono::seconds(1);
    EXPECT_TRUE(queue.moveOverflow().has_value());
    EXPECT_EQ(session.stopRequests, 0);
    session.ownClock += std::chrono::microseconds(1);
    EXPECT_EQ(queue.moveOverflow(), std::nullopt);
    EXPECT_EQ(session.stopRequests, 1);
    EXPECT_EQ(queue.overflowBytes(), 0u) << "what waited is dropped with the session";
}

TEST(SessionWriteQueue, FullOverflowEndsTheSessionAtOnce) {
    FakeSession session;
    SessionWriteQueue queue(session);
    fill(queue, kSize);
    const std::vector<std::uint8_t> block(1 << 20, 4);
    for (int i = 0; i < 4; ++i) {
        queue.write(block.data(), 1 << 20, kWriteReply);
    }
    EXPECT_EQ(queue.overflowBytes(), sessionOverflowLimit);
    EXPECT_EQ(session.stopRequests, 0);
    queue.write(block.data(), 1, kWriteReply);
    EXPECT_EQ(session.stopRequests, 1);
    EXPECT_EQ(queue.overflowBytes(), 0u);
    EXPECT_EQ(queue.queuedBytes(), kSize);
}

TEST(SessionWriteQueue, TryWriteRefusesAFullFifoAtOnceAndKeepsTheSession) {
    FakeSession session;
    SessionWriteQueue queue(session);
    fill(queue, kSize - 10);
    std::vector<std::uint8_t> block(11, 9);
    for (int priority : {kWriteReply, kWriteText, kWriteValue}) {
        EXPECT_FALSE(queue.tryWrite(block.data(), 11, priority)) << priority;
    }
    EXPECT_EQ(session.stopRequests, 0);
    EXPECT_EQ(queue.queuedBytes(), kSize - 10);
    EXPECT_EQ(queue.overflowBytes(), 0u);
    EXPECT_TRUE(queue.tryWrite(block.data(), 10, kWriteReply));
    EXPECT_EQ(queue.queuedBytes(), kSize);
}

TEST(SessionWriteQueue, WritesAfterStopQueueNothing) {
    FakeSession session;
    SessionWriteQueue queue(session);
    session.running = false;
    const std::uint8_t byte = 1;
    for (int priority = 1; priority <= 5; ++priority) {
        queue.write(&byte, 1, priority);
    }
    EXPECT_FALSE(queue.writePiece(makePiece(10, 1)));
    EXPECT_EQ(queue.queuedBytes(), 0u);
    EXPECT_EQ(queue.overflowBytes(), 0u);
}

// Real threads: blocks from concurrent writers arrive whole, each writer's in its order, also
// when some of them went through the overflow, and pieces from the dispatcher between them.
class ThreadedSession : public SessionWriteEnvironment {
  public:
    bool queuesForClient() override { return true; }
    void requestStop() override { stopped = true; }
    Clock::time_point now() override { return Clock::now(); }
    int socketValue() override { return 0; }
    void awaitRoom() override {}  // nothing here writes an answer
    std::atomic<bool> stopped{false};
};

TEST(SessionWriteQueue, ConcurrentWritersNeverInterleaveBlocks) {
    ThreadedSession session;
    SessionWriteQueue queue(session);
    constexpr int kWriters = 3;
    constexpr int kBlocks = 150;
    // 3 x 150 x 15000 bytes: more than the FIFO holds, less than FIFO and overflow. Writer 3
    // sends stream pieces, which may be lost while the overflow holds data, never cut.
    constexpr std::uint32_t kBlock = 15000;
    std::vector<std::thread> writers;
    for (int w = 0; w <= kWriters; ++w) {
        writers.emplace_back([&, w]() {
            std::vector<std::uint8_t> block(kBlock);
            for (int b = 0; b < kBlocks; ++b) {
                const auto tag = static_cast<std::uint8_t>(w * 64 + b % 64);
                if (w == kWriters) {
                    queue.writePiece(makePiece(kBlock, tag));
                    continue;
                }
                block.assign(kBlock, tag);
                queue.write(block.data(), kBlock, kWriteValue);
            }
        });
    }
    std::vector<int> next(kWriters, 0);
    std::vector<std::uint8_t> pending;
    int received = 0;
    while (received < kWriters * kBlocks) {
        queue.moveOverflow();
        const std::vector<std::uint8_t> got = clientTakes(queue, 100000);
        pending.insert(pending.end(), got.begin(), got.end());
        while (pending.size() >= kBlock) {
            const std::uint8_t tag = pending[0];
            for (std::uint32_t i = 1; i < kBlock; ++i) {
                ASSERT_EQ(pending[i], tag) << "block " << received << " interleaved";
            }
            const int w = tag / 64;
            ASSERT_LE(w, kWriters);
            if (w < kWriters) {
                EXPECT_EQ(tag % 64, next[w] % 64);
                ++next[w];
                ++received;
            }
            pending.erase(pending.begin(), pending.begin() + kBlock);
        }
    }
    for (auto& t : writers) {
        t.join();
    }
    EXPECT_FALSE(session.stopped);
}

}  // namespace
}  // namespace trlab
