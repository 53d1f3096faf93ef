#include "server/session_write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace trlab {
namespace {

constexpr std::uint32_t kSize = kSessionWriteFifoSize;

// A session stand-in with a manual clock: each idle sleep advances it by 1 ms.
class FakeSession : public SessionWriteEnvironment {
  public:
    bool isRunning() override { return running; }
    void requestStop() override {
        running = false;
        ++stopRequests;
    }
    Clock::time_point now() override { return clock; }
    void sleepIdle() override {
        clock += std::chrono::milliseconds(1);
        ++sleeps;
        if (onSleep) {
            onSleep();
        }
    }
    int socketValue() override { return 7; }

    std::atomic<bool> running{true};
    int stopRequests = 0;
    int sleeps = 0;
    Clock::time_point clock{};
    std::function<void()> onSleep;
};

void fill(SessionWriteQueue& queue, std::uint32_t bytes) {
    std::vector<std::uint8_t> block(bytes, 0xAB);
    queue.write(block.data(), bytes, kWriteText);
    ASSERT_EQ(queue.fifo()->size(), bytes);
}

void drain(SessionWriteQueue& queue, std::uint32_t bytes) {
    QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(queue.fifo().get(), bytes);
    ASSERT_TRUE(block);
    block.commit();
}

TEST(SessionWriteQueue, DroppableBlockNeedsThirtyPercentFreeAfterIt) {
    EXPECT_EQ(SessionWriteQueue::droppableReserve(), 1258292u);
    struct Case {
        std::uint32_t queued;
        std::uint32_t length;
        bool written;
    };
    for (const Case& c : {Case{0, 1, true}, Case{2936011, 1, true}, Case{2936012, 1, false},
                          Case{0, kSize - 1258292, true}, Case{0, kSize - 1258291, false},
                          Case{kSize, 1, false}, Case{0, kSize + 1, false}}) {
        SCOPED_TRACE(testing::Message() << "queued " << c.queued << " length " << c.length);
        FakeSession session;
        SessionWriteQueue queue(session);
        if (c.queued > 0) {
            fill(queue, c.queued);
        }
        std::vector<std::uint8_t> block(c.length, 1);
        for (int priority : {kWriteDroppable, kWriteStream}) {
            queue.write(block.data(), c.length, priority);
            EXPECT_EQ(queue.fifo()->size(), c.queued + (c.written ? c.length : 0));
            if (c.written) {
                drain(queue, c.length);
            }
        }
        EXPECT_EQ(session.sleeps, 0) << "droppable writes never wait";
    }
}

TEST(SessionWriteQueue, DropCounterCountsDropsAndRestartsAfterAWrite) {
    FakeSession session;
    SessionWriteQueue queue(session);
    fill(queue, 2936012);
    const std::uint8_t byte = 5;
    for (int i = 0; i < 1001; ++i) {
        queue.write(&byte, 1, kWriteStream);
    }
    EXPECT_EQ(queue.warningCounter(), 1001u);
    drain(queue, 1);
    queue.write(&byte, 1, kWriteStream);
    EXPECT_EQ(queue.warningCounter(), 0u);
    EXPECT_EQ(queue.fifo()->size(), 2936012u);
}

TEST(SessionWriteQueue, ImportantWriteWaitsForRoomAndLosesNothing) {
    FakeSession session;
    SessionWriteQueue queue(session);
    fill(queue, kSize - 10);
    // The reader makes room after 5 ms of waiting.
    session.onSleep = [&]() {
        if (session.sleeps == 5) {
            drain(queue, 100);
        }
    };
    std::vector<std::uint8_t> block(50, 9);
    queue.write(block.data(), 50, kWriteReply);
    EXPECT_EQ(session.sleeps, 5);
    EXPECT_EQ(session.stopRequests, 0);
    EXPECT_EQ(queue.fifo()->size(), kSize - 10 - 100 + 50);
}

TEST(SessionWriteQueue, ImportantWriteIntoAStuckFifoEndsTheSessionAfterTheGraceTime) {
    FakeSession session;
    SessionWriteQueue queue(session);
    fill(queue, kSize);
    const std::uint8_t byte = 1;
    queue.write(&byte, 1, kWriteValue);
    EXPECT_EQ(session.stopRequests, 1);
    EXPECT_FALSE(session.running);
    EXPECT_GT(session.clock - SessionWriteEnvironment::Clock::time_point{},
              std::chrono::seconds(10));
    EXPECT_LE(session.sleeps, 10002);
    EXPECT_EQ(queue.fifo()->size(), kSize) << "the block is lost";
}

TEST(SessionWriteQueue, TryWriteRefusesAFullFifoAtOnceAndKeepsTheSession) {
    FakeSession session;
    SessionWriteQueue queue(session);
    fill(queue, kSize - 10);
    std::vector<std::uint8_t> block(11, 9);
    for (int priority : {kWriteReply, kWriteText, kWriteValue}) {
        EXPECT_FALSE(queue.tryWrite(block.data(), 11, priority)) << priority;
    }
    EXPECT_EQ(session.sleeps, 0);
    EXPECT_EQ(session.stopRequests, 0);
    EXPECT_EQ(queue.fifo()->size(), kSize - 10);
    EXPECT_TRUE(queue.tryWrite(block.data(), 10, kWriteReply));
    EXPECT_EQ(queue.fifo()->size(), kSize);
}

TEST(SessionWriteQueue, WaitingWriterGivesUpWhenTheSessionStops) {
    FakeSession session;
    SessionWriteQueue queue(session);
    fill(queue, kSize);
    session.onSleep = [&]() {
        if (session.sleeps == 3) {
            session.running = false;
        }
    };
    const std::uint8_t byte = 1;
    queue.write(&byte, 1, kWriteReply);
    EXPECT_EQ(session.sleeps, 3);
    EXPECT_EQ(session.stopRequests, 0);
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
    EXPECT_EQ(session.sleeps, 0);
}

// Real threads: blocks from concurrent writers arrive whole, each writer's in its order.
class ThreadedSession : public SessionWriteEnvironment {
  public:
    bool isRunning() override { return true; }
    void requestStop() override { stopped = true; }
    Clock::time_point now() override { return Clock::now(); }
    void sleepIdle() override { std::this_thread::sleep_for(std::chrono::microseconds(200)); }
    int socketValue() override { return 0; }
    std::atomic<bool> stopped{false};
};

TEST(SessionWriteQueue, ConcurrentWritersNeverInterleaveBlocks) {
    ThreadedSession session;
    SessionWriteQueue queue(session);
    constexpr int kWriters = 3;
    constexpr int kBlocks = 150;
    constexpr std::uint32_t kBlock = 20000;  // 3 x 150 x 20000 bytes > 4 MiB: writers wait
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
