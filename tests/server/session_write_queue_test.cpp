#include "server/session_write_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "foundations/constants.h"
#include "server/session_drop_log.h"

namespace trlab {
namespace {

constexpr std::uint32_t kSize = kSessionWriteFifoSize;

// A session stand-in with a manual clock.
class FakeSession : public SessionWriteEnvironment {
  public:
    bool queuesForClient() override { return running; }
    void requestStop() override {
        running = false;
        ++stopRequests;
    }
    Clock::time_point now() override { return clock; }
    int socketValue() override { return 7; }

    std::atomic<bool> running{true};
    int stopRequests = 0;
    Clock::time_point clock{};
};

void fill(SessionWriteQueue& queue, std::uint32_t bytes) {
    std::vector<std::uint8_t> block(bytes, 0xAB);
    queue.write(block.data(), bytes, kWriteText);
    ASSERT_EQ(queue.fifo()->size(), bytes);
}

// The client takes `bytes`: consumed, and noted as the session's thread does after a send.
void drain(SessionWriteQueue& queue, std::uint32_t bytes) {
    QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(queue.fifo().get(), bytes);
    ASSERT_TRUE(block);
    block.commit();
    queue.afterRead(bytes);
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
        for (int priority : {kWriteDroppable, kWriteStream}) {
            // The session's thread is woken only for what was queued.
            EXPECT_EQ(queue.write(block.data(), c.length, priority), c.written);
            EXPECT_EQ(queue.fifo()->size(), c.queued + (c.written ? c.length : 0));
            if (c.written) {
                drain(queue, c.length);
            }
        }
    }
}

// Lost stream blocks are counted, and logged at most once every SessionDropLog::kInterval: the
// first at once, the rest as a count with the first loss after the interval.
TEST(SessionWriteQueue, LostBlocksAreCountedAndLoggedAtMostOnceAnInterval) {
    using std::chrono::milliseconds;
    struct Case {
        milliseconds after;  // since the previous loss
        bool forMemory;
        bool logged;
        std::uint64_t blocks;  // in the line, when logged
        std::uint64_t forMemoryCount;
    };
    SessionDropLog log;
    SessionDropLog::Clock::time_point clock{};
    const auto interval = std::chrono::duration_cast<milliseconds>(SessionDropLog::kInterval);
    for (const Case& c :
         {Case{milliseconds(0), false, true, 1, 0}, Case{milliseconds(1), true, false, 0, 0},
          Case{interval - milliseconds(2), false, false, 0, 0},
          Case{milliseconds(1), true, true, 3, 2}, Case{interval * 100, false, true, 1, 0}}) {
        clock += c.after;
        const auto line = log.lost(1, c.forMemory, clock);
        ASSERT_EQ(line.has_value(), c.logged) << "at " << clock.time_since_epoch().count();
        if (line) {
            EXPECT_EQ(line->blocks, c.blocks);
            EXPECT_EQ(line->forMemory, c.forMemoryCount);
        }
    }
    EXPECT_EQ(log.total(), 5u);

    // The queue counts what it drops, and goes on counting after a block got through.
    FakeSession session;
    SessionWriteQueue queue(session);
    fill(queue, kSize - SessionWriteQueue::droppableReserve());
    const std::uint8_t byte = 5;
    for (int i = 0; i < 1001; ++i) {
        queue.write(&byte, 1, kWriteStream);
    }
    EXPECT_EQ(queue.lostBlocks(), 1001u);
    drain(queue, 1);
    queue.write(&byte, 1, kWriteStream);
    queue.write(&byte, 1, kWriteStream);
    EXPECT_EQ(queue.lostBlocks(), 1002u);
    EXPECT_EQ(queue.fifo()->size(), kSize - SessionWriteQueue::droppableReserve());
}

TEST(SessionWriteQueue, AStreamWaitsOnlyForAClientThatReadsKeepsUpAndHasLittleRoom) {
    using std::chrono::milliseconds;
    FakeSession session;
    SessionWriteQueue queue(session);
    EXPECT_FALSE(queue.asksStreamWait()) << "empty";
    fill(queue, kSize / 2 + 2000);
    EXPECT_FALSE(queue.asksStreamWait()) << "more than half full, but nothing was ever read";
    drain(queue, kSize / 2 + 2000);

    // A few seconds of a stream that the client takes as it comes, then a moment it is held up.
    for (int i = 0; i < 60; ++i) {
        session.clock += milliseconds(100);
        fill(queue, 2u << 20);
        drain(queue, 2u << 20);
        EXPECT_FALSE(queue.asksStreamWait()) << "it has room";
    }
    fill(queue, kSize / 2 + 2000);
    drain(queue, 1000);  // the client reads
    EXPECT_TRUE(queue.asksStreamWait());
    session.clock += SessionWriteQueue::kKeepUpLimit - milliseconds(1);
    drain(queue, 1);
    EXPECT_TRUE(queue.asksStreamWait()) << "a reader held up for a moment still keeps up";
    session.clock += milliseconds(1);
    drain(queue, 1);
    EXPECT_FALSE(queue.asksStreamWait())
        << "it reads, but has been more than half full for too long: it has fallen behind";

    drain(queue, 997);  // it catches up: 1 byte more than half is left
    EXPECT_FALSE(queue.asksStreamWait()) << "not yet seen at most half full";
    drain(queue, 1);  // exactly half: room for a block
    EXPECT_FALSE(queue.asksStreamWait());
    const std::uint8_t byte = 1;
    queue.write(&byte, 1, kWriteText);
    EXPECT_TRUE(queue.asksStreamWait()) << "it keeps up again";
    session.clock += SessionWriteQueue::kReaderStallLimit;
    EXPECT_FALSE(queue.asksStreamWait()) << "a client that stopped reading holds nothing";
}

// A client that reads all along, but slower than its stream, is never waited for: a wait for
// it would hold up every other reader's data, again and again. One that takes the stream at
// its rate and is held up for a moment is.
TEST(SessionWriteQueue, AStreamWaitsOnlyForAClientThatTakesItAtItsRate) {
    struct Case {
        int percent;  // of each block the client takes
        bool waitedFor;
    };
    for (const Case& c : {Case{60, false}, Case{65, false}, Case{100, true}}) {
        SCOPED_TRACE(c.percent);
        FakeSession session;
        SessionWriteQueue queue(session);
        const std::vector<std::uint8_t> block(1u << 20, 1);
        bool asked = false;
        // 1 MiB every 20 ms offered for 8 s; the 100 % client is held up for a moment at the end
        // (0.2 s).
        for (int i = 0; i < 400; ++i) {
            queue.write(block.data(), static_cast<std::uint32_t>(block.size()), kWriteStream);
            const std::uint32_t takes =
                i < 390 ? static_cast<std::uint32_t>(block.size() * c.percent / 100) : 1000;
            drain(queue, std::min(takes, queue.fifo()->size()));
            asked = queue.asksStreamWait() || asked;
            session.clock += std::chrono::milliseconds(20);
        }
        EXPECT_EQ(asked, c.waitedFor);
        if (!c.waitedFor) {
            EXPECT_GT(queue.fifo()->size(), kSize / 2) << "it did pass half";
        }
    }
}

// The last `count` bytes queued in the FIFO.
std::vector<std::uint8_t> tail(SessionWriteQueue& queue, std::uint32_t count) {
    QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(queue.fifo().get(), 0);
    EXPECT_TRUE(block);
    return std::vector<std::uint8_t>(block.end() - count, block.end());  // left queued
}

TEST(SessionWriteQueue, ImportantBlocksThatDoNotFitWaitInOrderAndLoseNothing) {
    FakeSession session;
    SessionWriteQueue queue(session);
    fill(queue, kSize - 10);
    const std::vector<std::uint8_t> first(50, 9);
    const std::vector<std::uint8_t> second(5, 8);  // would fit, but must not overtake
    queue.write(first.data(), 50, kWriteReply);
    queue.write(second.data(), 5, kWriteValue);
    EXPECT_EQ(queue.fifo()->size(), kSize - 10) << "the writer returned at once";
    EXPECT_EQ(queue.overflowBytes(), 55u);
    EXPECT_FALSE(queue.tryWrite(second.data(), 1, kWriteReply)) << "nothing overtakes the overflow";
    const std::uint8_t wave = 1;
    queue.write(&wave, 1, kWriteDroppable);
    EXPECT_EQ(queue.lostBlocks(), 1u) << "droppable data leaves the room to the overflow";

    EXPECT_EQ(queue.moveOverflow(), session.clock + sessionWriteGraceTime);
    session.clock += std::chrono::seconds(9);
    drain(queue, 100);
    EXPECT_EQ(queue.moveOverflow(), std::nullopt);
    EXPECT_EQ(queue.overflowBytes(), 0u);
    EXPECT_EQ(session.stopRequests, 0);
    std::vector<std::uint8_t> expected(first);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(tail(queue, 55), expected);
}

TEST(SessionWriteQueue, BlockThatWaitsLongerThanTheGraceTimeEndsTheSession) {
    FakeSession session;
    SessionWriteQueue queue(session);
    fill(queue, kSize);
    const std::vector<std::uint8_t> block(1000, 3);
    queue.write(block.data(), 1000, kWriteValue);
    session.clock += std::chrono::seconds(8);
    queue.write(block.data(), 1000, kWriteValue);
    // The first block gets in after 9 s; the second has waited only 1 s of its own 10 s.
    session.clock += std::chrono::seconds(1);
    drain(queue, 1500);
    EXPECT_TRUE(queue.moveOverflow().has_value());
    EXPECT_EQ(queue.overflowBytes(), 1000u);
    session.clock += sessionWriteGraceTime - std::chrono::seconds(1);
    EXPECT_TRUE(queue.moveOverflow().has_value());
    EXPECT_EQ(session.stopRequests, 0);
    session.clock += std::chrono::microseconds(1);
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
    EXPECT_EQ(queue.fifo()->size(), kSize);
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
    EXPECT_EQ(queue.fifo()->size(), kSize - 10);
    EXPECT_EQ(queue.overflowBytes(), 0u);
    EXPECT_TRUE(queue.tryWrite(block.data(), 10, kWriteReply));
    EXPECT_EQ(queue.fifo()->size(), kSize);
}

TEST(SessionWriteQueue, WritesAfterStopQueueNothing) {
    FakeSession session;
    SessionWriteQueue queue(session);
    session.running = false;
    const std::uint8_t byte = 1;
    for (int priority = 1; priority <= 5; ++priority) {
        queue.write(&byte, 1, priority);
    }
    EXPECT_EQ(queue.fifo()->size(), 0u);
    EXPECT_EQ(queue.overflowBytes(), 0u);
}

// Real threads: blocks from concurrent writers arrive whole, each writer's in its order, also
// when some of them went through the overflow.
class ThreadedSession : public SessionWriteEnvironment {
  public:
    bool queuesForClient() override { return true; }
    void requestStop() override { stopped = true; }
    Clock::time_point now() override { return Clock::now(); }
    int socketValue() override { return 0; }
    std::atomic<bool> stopped{false};
};

TEST(SessionWriteQueue, ConcurrentWritersNeverInterleaveBlocks) {
    ThreadedSession session;
    SessionWriteQueue queue(session);
    constexpr int kWriters = 3;
    constexpr int kBlocks = 150;
    // 3 x 150 x 15000 bytes: more than the FIFO holds, less than FIFO and overflow.
    constexpr std::uint32_t kBlock = 15000;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w]() {
            std::vector<std::uint8_t> block(kBlock);
            for (int b = 0; b < kBlocks; ++b) {
                block.assign(kBlock, static_cast<std::uint8_t>(w * 64 + b % 64));
                queue.write(block.data(), kBlock, kWriteValue);
            }
        });
    }
    std::vector<int> next(kWriters, 0);
    std::vector<std::uint8_t> pending;
    int received = 0;
    while (received < kWriters * kBlocks) {
        queue.moveOverflow();
        {
            QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(queue.fifo().get(), 0);
            if (block) {
                pending.insert(pending.end(), block.data(), block.end());
                block.commit();
            }
        }
        while (pending.size() >= kBlock) {
            const std::uint8_t tag = pending[0];
            for (std::uint32_t i = 1; i < kBlock; ++i) {
                ASSERT_EQ(pending[i], tag) << "block " << received << " interleaved";
            }
            const int w = tag / 64;
            ASSERT_LT(w, kWriters);
            EXPECT_EQ(tag % 64, next[w] % 64);
            ++next[w];
            ++received;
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
