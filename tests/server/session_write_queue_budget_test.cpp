// The write queue's rules against the sessions' memory budget, with a small budget and a
// manual clock: what is queued is charged and given back as the client reads; at the limit
// the sessions holding the most stream data give up their oldest, a client that keeps up (or
// has just come) gets its stream in the slack, and nothing else does; the slack is bounded for
// all sessions together; important data is never lost, and when it passes the limit the
// sessions whose data has waited longest are ended, only after kEndAfter; requests wait while
// a session's answers lie unread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundations/constants.h"
#include "server/session_memory_budget.h"
#include "server/session_write_queue.h"

namespace trlab {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kStep = SessionWriteQueue::kMemoryStep;
constexpr std::uint64_t kSlack = SessionMemoryBudget::kSlack;

class FakeSession : public SessionWriteEnvironment {
  public:
    bool queuesForClient() override { return running; }
    void requestStop() override { running = false; }
    Clock::time_point now() override { return *clock; }
    int socketValue() override { return 7; }

    bool running = true;
    // Sessions of one test share a clock, as the server's do.
    Clock::time_point* clock = nullptr;
};

// Sessions with their queues on one budget and one clock.
struct Sessions {
    explicit Sessions(std::uint64_t limit) : budget(limit) {}
    SessionWriteQueue& add() {
        sessions.push_back(std::make_unique<FakeSession>());
        sessions.back()->clock = &clock;
        queues.push_back(std::make_unique<SessionWriteQueue>(*sessions.back(), budget));
        return *queues.back();
    }
    void advance(SessionWriteEnvironment::Clock::duration by) { clock += by; }
    // Every session's own thread, woken: gives up what others asked of it.
    void shedAsked() {
        for (auto& queue : queues) {
            if (queue) {
                queue->shedIfAsked();
            }
        }
    }

    SessionMemoryBudget budget;
    SessionWriteEnvironment::Clock::time_point clock{};
    std::vector<std::unique_ptr<FakeSession>> sessions;
    std::vector<std::unique_ptr<SessionWriteQueue>> queues;
};

// What the session's thread does when the socket takes everything: sends what may be sent
// (given-up stream data is skipped), then gives back what was read. Returns the bytes read.
std::vector<std::uint8_t> readAll(SessionWriteQueue& queue) {
    std::vector<std::uint8_t> out;
    while (const std::uint32_t length = queue.sendable()) {
        QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(queue.fifo().get(), length);
        if (!block) {
            break;
        }
        out.insert(out.end(), block.data(), block.data() + block.length());
        block.commit();
    }
    queue.afterRead(out.size());
    return out;
}

// The socket takes `bytes` of what is queued, no more.
void clientTakes(SessionWriteQueue& queue, std::uint32_t bytes) {
    QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(queue.fifo().get(), bytes);
    ASSERT_TRUE(block);
    ASSERT_EQ(block.length(), bytes);
    block.commit();
    queue.afterRead(bytes);
}

void writeBlock(SessionWriteQueue& queue, std::uint32_t length, std::uint8_t fill, int priority) {
    const std::vector<std::uint8_t> block(length, fill);
    queue.write(block.data(), length, priority);
}

TEST(SessionWriteQueueBudget, AClientThatKeepsUpHoldsLittleAndLosesNothing) {
    // Room for three steps, far less than the FIFO.
    Sessions s(3 * kStep);
    {
        SessionWriteQueue& queue = s.add();
        std::uint64_t streamed = 0;
        // Round the 16 MiB ring twice: the charge follows what is queued, not how far the
        // writer has come.
        for (int i = 0; i < 520; ++i) {
            writeBlock(queue, 64 * 1024, static_cast<std::uint8_t>(i), kWriteStream);
            EXPECT_LE(s.budget.used(), kStep);
            const std::vector<std::uint8_t> got = readAll(queue);
            ASSERT_EQ(got, std::vector<std::uint8_t>(64 * 1024, static_cast<std::uint8_t>(i)))
                << "block " << i << ": the pages given back held nothing still to be read";
            streamed += got.size();
            ASSERT_EQ(s.budget.used(), 0u) << "block " << i;
        }
        EXPECT_EQ(streamed, 520u * 64 * 1024);
        EXPECT_EQ(queue.lostBlocks(), 0u);
        s.queues.clear();
    }
    EXPECT_EQ(s.budget.used(), 0u);
}

// A client that has not taken its data for kKeepsUpWithin gets stream data up to the budget's
// reserve and no further, whether it never read or read for a while and then stopped, whatever
// its socket's buffers took meanwhile; its replies are charged past the limit.
TEST(SessionWriteQueueBudget, AClientThatStoppedReadingGetsStreamDataOutsideTheReserveOnly) {
    struct Case {
        const char* what;
        std::uint32_t takenFirst;  // bytes its socket took before it stopped
    };
    for (const Case& c : {Case{"never read", 0}, Case{"read once, then stopped", 620 * 1000},
                          Case{"a large receive buffer", 4 * kMiB}}) {
        SCOPED_TRACE(c.what);
        Sessions s(8 * kMiB);
        SessionWriteQueue& queue = s.add();
        std::uint64_t taken = 0;
        for (int i = 0; i < 400; ++i) {
            writeBlock(queue, 100 * 1000, 1, kWriteStream);
            if (taken < c.takenFirst) {
                taken += readAll(queue).size();
            }
            s.advance(milliseconds(20));
        }
        const std::uint64_t outside = s.budget.limit() - s.budget.reserve();
        EXPECT_LE(queue.chargedBytes(), outside) << "no further than the reserve";
        EXPECT_GE(queue.chargedBytes(), outside - 2 * kStep) << "as far as the reserve";
        EXPECT_GT(queue.lostBlocks(), 0u);
        // A reply is never refused: charged past the limit.
        writeBlock(queue, 2 * kMiB, 2, kWriteReply);
        EXPECT_GT(s.budget.used(), s.budget.limit());
        EXPECT_EQ(queue.chargedBytes(), s.budget.used());
        EXPECT_TRUE(s.sessions[0]->running);
        readAll(queue);
        EXPECT_EQ(s.budget.used(), 0u);
    }
}

// The budget is full of stream data held for clients that stopped reading, some more than
// others. A client that reads (or has just subscribed) gets every block: into the slack at
// first, while the largest holders give up their oldest (never the block one has begun to
// receive, never their replies), then within the limit. Those that gave up stream data go on
// in order.
TEST(SessionWriteQueueBudget, TheLargestHoldersGiveUpTheirOldestForAClientThatKeepsUp) {
    Sessions s(8 * kMiB);
    constexpr std::uint32_t kBlock = 100 * 1000;
    SessionWriteQueue& small = s.add();
    SessionWriteQueue& large = s.add();
    writeBlock(large, 10, 0xEE, kWriteReply);
    for (int i = 0; i < 10; ++i) {
        writeBlock(small, kBlock, 0x10, kWriteStream);
    }
    for (int i = 1; i <= 90; ++i) {
        writeBlock(large, kBlock, static_cast<std::uint8_t>(i), kWriteStream);
    }
    // The large one's client took its reply and part of the first block, then nothing.
    ASSERT_NO_FATAL_FAILURE(clientTakes(large, 10 + 500));
    s.advance(SessionWriteQueue::kKeepsUpWithin);
    for (int i = 0; i < 20; ++i) {
        writeBlock(large, kBlock, 0x99, kWriteStream);
        writeBlock(small, kBlock, 0x10, kWriteStream);
    }
    ASSERT_FALSE(s.budget.hasRoomFor(kStep)) << "the budget is used up";
    const std::uint64_t heldBefore = large.chargedBytes() + small.chargedBytes();

    // A late reader: every block gets through, the first ones past the limit.
    SessionWriteQueue& reader = s.add();
    std::uint64_t got = 0;
    std::uint64_t peak = 0;
    for (int i = 0; i < 200; ++i) {
        writeBlock(large, kBlock, 0x99, kWriteStream);
        writeBlock(reader, kBlock, 0x22, kWriteStream);
        writeBlock(small, kBlock, 0x10, kWriteStream);
        peak = std::max(peak, s.budget.used());
        got += readAll(reader).size();
        s.shedAsked();
        s.advance(milliseconds(2));
    }
    EXPECT_EQ(got, 200u * kBlock) << "the late reader lost nothing";
    EXPECT_EQ(reader.lostBlocks(), 0u);
    EXPECT_LE(peak, s.budget.limit() + kSlack);
    EXPECT_GT(large.lostBlocks(), 0u);
    EXPECT_LT(large.chargedBytes() + small.chargedBytes(), heldBefore)
        << "those that do not read gave room up and took none back";
    EXPECT_LE(s.budget.used() - reader.chargedBytes(), s.budget.limit());

    // What the large one's client still gets: the rest of its first block, then whole later
    // blocks in order.
    const std::vector<std::uint8_t> rest = readAll(large);
    ASSERT_GE(rest.size(), kBlock - 500);
    for (std::size_t at = 0; at < kBlock - 500; ++at) {
        ASSERT_EQ(rest[at], 1) << at;
    }
    EXPECT_EQ(rest.size() % kBlock, kBlock - 500);
    int previous = 1;
    for (std::size_t at = kBlock - 500; at < rest.size(); at += kBlock) {
        EXPECT_GE(rest[at], previous);
        previous = rest[at];
        EXPECT_EQ(rest[at + kBlock - 1], rest[at]);
    }
    EXPECT_EQ(s.budget.used(), reader.chargedBytes() + large.chargedBytes() + small.chargedBytes());
}

// Sessions that all look as if they keep up (their clock stands still) and never read: past
// the limit they share one slack, never one each.
TEST(SessionWriteQueueBudget, TheSlackIsBoundedForAllSessionsTogether) {
    for (const int count : {4, 40, 100}) {
        SCOPED_TRACE(count);
        Sessions s(16 * kMiB);
        for (int i = 0; i < count; ++i) {
            s.add();
        }
        for (int round = 0; round < 60; ++round) {
            for (auto& queue : s.queues) {
                writeBlock(*queue, 100 * 1000, 1, kWriteStream);
                ASSERT_LE(s.budget.used(), s.budget.limit() + kSlack);
            }
        }
        s.shedAsked();
        EXPECT_LE(s.budget.used(), s.budget.limit() + kSlack);
    }
}

// Important data is charged past the limit; once it is past the limit beside
// stream data, the sessions whose oldest untaken data has waited longest are ended, those that
// waited kEndAfter at least and hold something, until what they hold covers the need.
TEST(SessionWriteQueueBudget, PastTheSlackTheSessionsThatWaitedLongestAreEndedFirst) {
    struct Case {
        const char* what;
        std::vector<int> waitedSeconds;  // of each session holding answers; -1: holds none
        std::uint64_t need;
        std::vector<bool> ended;
    };
    const auto kEnd =
        std::chrono::duration_cast<std::chrono::seconds>(SessionWriteQueue::kEndAfter).count();
    const int e = static_cast<int>(kEnd);
    for (const Case& c : {
             Case{"the oldest first", {e + 3, e + 9, e + 1}, 1, {false, true, false}},
             Case{"as many as the need", {e + 3, e + 9, e + 1}, 3 * kMiB, {true, true, false}},
             Case{"not before kEndAfter", {e - 1, e + 9}, 3 * kMiB, {false, true}},
             Case{"none holding nothing", {-1, e + 2}, 1, {false, true}},
         }) {
        SCOPED_TRACE(c.what);
        Sessions s(16 * kMiB);
        for (std::size_t i = 0; i < c.waitedSeconds.size(); ++i) {
            s.add();
        }
        // Each writes 2 MiB of answers at its own time; none is taken.
        int oldest = 0;
        for (const int waited : c.waitedSeconds) {
            oldest = std::max(oldest, waited);
        }
        const auto start = s.clock;
        for (std::size_t i = 0; i < c.waitedSeconds.size(); ++i) {
            if (c.waitedSeconds[i] >= 0) {
                s.clock = start + std::chrono::seconds(oldest - c.waitedSeconds[i]);
                writeBlock(*s.queues[i], 2 * kMiB, 1, kWriteReply);
            }
        }
        s.clock = start + std::chrono::seconds(oldest);
        SessionWriteQueue::endLongestWaiting(c.need, s.budget, s.clock);
        for (std::size_t i = 0; i < c.ended.size(); ++i) {
            EXPECT_EQ(!s.sessions[i]->running, c.ended[i]) << "session " << i;
        }
    }
}

// Value updates for subscribers that never read go past the limit into the slack, and once
// their oldest has waited kEndAfter the next update past the limit ends the one that waited
// longest, whether or not the slack is used up: else they would hold it for good.
TEST(SessionWriteQueueBudget, ImportantDataPastTheLimitEndsThoseThatWaitedLongest) {
    Sessions s(4 * kMiB);
    for (int i = 0; i < 3; ++i) {
        writeBlock(s.add(), static_cast<std::uint32_t>(2 * kMiB), 1, kWriteValue);
        s.advance(milliseconds(100));
    }
    ASSERT_GT(s.budget.used(), s.budget.limit());
    ASSERT_LT(s.budget.used(), s.budget.limit() + kSlack / 2) << "the slack is far from used up";
    writeBlock(*s.queues[2], 64 * 1024, 2, kWriteValue);
    EXPECT_TRUE(s.sessions[0]->running) << "not before kEndAfter";
    s.advance(SessionWriteQueue::kEndAfter);
    SessionWriteQueue& setter = s.add();
    writeBlock(setter, 64 * 1024, 3, kWriteReply);
    EXPECT_FALSE(s.sessions[0]->running) << "the one that waited longest";
    EXPECT_TRUE(s.sessions[1]->running) << "one was enough";
    EXPECT_TRUE(s.sessions[2]->running);
    EXPECT_TRUE(s.sessions[3]->running) << "never the writer";
}

// A client on a slow network reads its value updates, a little at a time, beside subscribers
// that stopped reading and hold the whole budget: when its updates pass the limit, the others
// are ended, never it.
TEST(SessionWriteQueueBudget, AClientThatReadsIsNeverEndedForMemory) {
    Sessions s(16 * kMiB);
    std::vector<SessionWriteQueue*> silent;
    for (int i = 0; i < 12; ++i) {
        silent.push_back(&s.add());
    }
    for (int round = 0; round < 20; ++round) {
        for (SessionWriteQueue* queue : silent) {
            writeBlock(*queue, 64 * 1024, 1, kWriteValue);
        }
    }
    SessionWriteQueue& reader = s.add();
    for (int step = 0; step < 4000; ++step) {
        writeBlock(reader, 1400, 2, kWriteValue);
        for (SessionWriteQueue* queue : silent) {
            writeBlock(*queue, 1400, 1, kWriteValue);
        }
        clientTakes(reader, 1400);
        s.advance(milliseconds(1));
    }
    EXPECT_TRUE(s.sessions.back()->running) << "the reader keeps its session";
    int ended = 0;
    for (std::size_t i = 0; i + 1 < s.sessions.size(); ++i) {
        ended += s.sessions[i]->running ? 0 : 1;
    }
    EXPECT_GT(ended, 0) << "those that stopped reading made room";
}

// Stream data on its way out leaves room for a new client in a moment; answers do not. What
// is counted of it goes as it is read, given up, or dropped with its session.
TEST(SessionWriteQueueBudget, StreamDataHeldCountsAsRoomOnItsWayAnswersDoNot) {
    Sessions s(4 * kMiB);
    std::unique_ptr<SessionWriteQueue> queue;
    FakeSession session;
    session.clock = &s.clock;
    constexpr std::uint64_t kNewClient = 3 * kStep;
    auto fillUp = [&](int priority) {
        while (s.budget.hasRoomFor(kStep)) {
            writeBlock(*queue, 64 * 1024, 1, priority);
        }
    };
    struct Case {
        const char* what;
        std::function<void()> empty;
    };
    for (const Case& c :
         {Case{"read", [&] { readAll(*queue); }},
          Case{"given up",
               [&] {
                   ASSERT_NO_FATAL_FAILURE(clientTakes(*queue, 16));
                   s.advance(SessionWriteQueue::kKeepsUpWithin);  // it stopped taking
                   ASSERT_TRUE(SessionWriteQueue::reclaimStream(kStep, nullptr, s.budget, s.clock));
                   ASSERT_TRUE(queue->shedIfAsked());
               }},
          Case{"session gone", [&] { queue.reset(); }}}) {
        SCOPED_TRACE(c.what);
        queue.reset();
        queue = std::make_unique<SessionWriteQueue>(session, s.budget);
        fillUp(kWriteStream);
        EXPECT_FALSE(s.budget.hasRoomFor(kNewClient));
        EXPECT_TRUE(s.budget.hasRoomBesideStream(kNewClient));
        c.empty();
        if (queue) {
            readAll(*queue);
        }
        EXPECT_TRUE(s.budget.hasRoomBesideStream(s.budget.limit() - s.budget.used()));
        EXPECT_FALSE(s.budget.hasRoomBesideStream(s.budget.limit() - s.budget.used() + 1))
            << "nothing is counted as stream data any more";
    }
    queue.reset();
    queue = std::make_unique<SessionWriteQueue>(session, s.budget);
    fillUp(kWriteText);
    EXPECT_FALSE(s.budget.hasRoomBesideStream(kNewClient)) << "answers hold their room";
}

// Asking for room looks at the sessions that hold stream data they could give up, the largest
// first: they join as they get some and leave as it is read, given up or destroyed with them, in
// any order. A session gives up its oldest blocks, never its newest when its client has begun
// none: a client that reads then still has something to take.
TEST(SessionWriteQueueBudget, OnlySessionsHoldingStreamDataAreAskedForRoomLargestFirst) {
    Sessions s(64 * kMiB);
    for (int i = 0; i < 5; ++i) {
        SessionWriteQueue& queue = s.add();
        for (int b = 0; b < 2 + i; ++b) {
            writeBlock(queue, static_cast<std::uint32_t>(kMiB), static_cast<std::uint8_t>(b),
                       kWriteStream);
        }
    }
    readAll(*s.queues[1]);  // left by reading
    s.queues[3].reset();    // left by going
    readAll(*s.queues[0]);  // left by reading; the last joined takes its place
    // Queue 2 holds 4 MiB, queue 4 holds 6 MiB, of which all but their newest could go; their
    // clients have stopped taking it.
    s.advance(SessionWriteQueue::kKeepsUpWithin);
    EXPECT_TRUE(SessionWriteQueue::reclaimStream(kMiB, nullptr, s.budget, s.clock));
    EXPECT_FALSE(s.queues[2]->shedIfAsked()) << "the smaller holder is not asked";
    EXPECT_TRUE(s.queues[4]->shedIfAsked()) << "the largest is";
    EXPECT_FALSE(SessionWriteQueue::reclaimStream(8 * kMiB + 1, nullptr, s.budget, s.clock))
        << "they hold 8 MiB that could go";
    s.shedAsked();
    for (int i : {2, 4}) {
        EXPECT_LE(s.queues[i]->chargedBytes(), kMiB + kStep) << i << ": its newest block";
        const std::vector<std::uint8_t> rest = readAll(*s.queues[i]);
        ASSERT_EQ(rest.size(), kMiB) << i;
        EXPECT_EQ(rest.front(), i + 1) << i << ": its newest block";
    }
    EXPECT_FALSE(SessionWriteQueue::reclaimStream(kStep, nullptr, s.budget, s.clock))
        << "nothing left";
}

// Clients whose sockets took their first blocks whole and then nothing more: what they gave up
// lies at their reader ends, and their sessions never send again to pass it. It holds no
// memory all the same (the chunks at its ends would be two a client), or a crowd of them keeps
// the limit and the slack from a reader; each holds its newest block, and a client that reads
// again takes it and what comes after it, in order, and keeps up again.
TEST(SessionWriteQueueBudget, GivenUpStreamDataHoldsNothingWhileItsClientDoesNotRead) {
    Sessions s(4 * kMiB);
    constexpr std::uint32_t kBlock = 30 * 1000;
    for (int i = 0; i < 20; ++i) {
        SessionWriteQueue& queue = s.add();
        writeBlock(queue, kBlock, 1, kWriteStream);
        ASSERT_NO_FATAL_FAILURE(clientTakes(queue, kBlock));
        for (int b = 0; b < 3; ++b) {
            writeBlock(queue, kBlock, static_cast<std::uint8_t>(2 + b), kWriteStream);
        }
    }
    ASSERT_EQ(s.budget.used(), 20 * 2 * kStep);
    s.advance(SessionWriteQueue::kKeepsUpWithin);
    EXPECT_TRUE(SessionWriteQueue::reclaimStream(20 * 2 * kBlock, nullptr, s.budget, s.clock));
    s.shedAsked();
    for (auto& queue : s.queues) {
        EXPECT_EQ(queue->lostBlocks(), 2u);
        EXPECT_EQ(queue->chargedBytes(), kStep) << "the chunk of its newest block";
    }
    // The rest of the budget is held by stream data of a client that stopped reading.
    SessionWriteQueue& stopped = s.add();
    while (s.budget.hasRoomFor(kStep)) {
        writeBlock(stopped, kBlock, 9, kWriteStream);
    }
    s.advance(SessionWriteQueue::kKeepsUpWithin);
    for (auto& queue : s.queues) {
        if (queue.get() == &stopped) {
            continue;
        }
        EXPECT_EQ(readAll(*queue), std::vector<std::uint8_t>(kBlock, 4)) << "its newest block";
        writeBlock(*queue, kBlock, 5, kWriteStream);
        EXPECT_EQ(readAll(*queue), std::vector<std::uint8_t>(kBlock, 5))
            << "a client that keeps up gets its stream in the reserve";
        EXPECT_EQ(queue->lostBlocks(), 2u);
    }
}

// Clients that have just come and not yet shown whether they read cannot go past the limit
// before a reader that has kept up for a second, unless others that fell behind hold the room
// for it: a crowd of subscribers that never read, come after the reader, cannot take the slack
// from it, and the reader loses nothing, then or once the crowd has fallen behind and gives its
// data up for it.
TEST(SessionWriteQueueBudget, ACrowdThatHasJustComeCannotTakeTheSlackFromAReader) {
    Sessions s(16 * kMiB);
    constexpr std::uint32_t kBlock = 100 * 1000;
    SessionWriteQueue& reader = s.add();
    for (int i = 0; i < 110; ++i) {
        writeBlock(reader, kBlock, 1, kWriteStream);
        readAll(reader);
        s.advance(milliseconds(10));
    }
    std::vector<SessionWriteQueue*> crowd;
    for (int i = 0; i < 60; ++i) {
        crowd.push_back(&s.add());
    }
    std::uint64_t got = 0;
    std::uint64_t peak = 0;
    for (int round = 0; round < 150; ++round) {
        writeBlock(reader, kBlock, 2, kWriteStream);
        for (SessionWriteQueue* queue : crowd) {
            writeBlock(*queue, kBlock, 3, kWriteStream);
        }
        peak = std::max(peak, s.budget.used());
        got += readAll(reader).size();
        // The sessions' threads give up what was asked of them a while later.
        if (round % 5 == 4) {
            s.shedAsked();
        }
        s.advance(milliseconds(10));
    }
    EXPECT_EQ(got, 150u * kBlock);
    EXPECT_EQ(reader.lostBlocks(), 0u);
    EXPECT_LE(peak, s.budget.limit() + kSlack);
}

// Sessions that do not keep up give up their stream data before one that does, however little
// they hold each: a client that reads, a moment behind, is asked last, only by another session
// that holds less than it does (never for a new client), only when it has kept up for a second
// (one that has just come has not shown yet that it reads), and only when it holds more than a
// chunk or two.
TEST(SessionWriteQueueBudget, SessionsThatDoNotKeepUpGiveUpFirst) {
    Sessions s(64 * kMiB);
    std::vector<SessionWriteQueue*> stopped;
    for (int i = 0; i < 3; ++i) {
        stopped.push_back(&s.add());
        for (int b = 0; b < 2; ++b) {
            writeBlock(*stopped.back(), 64 * 1024, 1, kWriteStream);
        }
    }
    SessionWriteQueue& behind = s.add();
    SessionWriteQueue& reader = s.add();
    for (int i = 0; i < 11; ++i) {
        for (SessionWriteQueue* queue : {&behind, &reader}) {
            writeBlock(*queue, 1000, 0, kWriteStream);
            readAll(*queue);
        }
        s.advance(milliseconds(100));
    }
    SessionWriteQueue& fresh = s.add();
    for (int b = 0; b < 3; ++b) {
        writeBlock(behind, static_cast<std::uint32_t>(kMiB), 2, kWriteStream);
        writeBlock(fresh, static_cast<std::uint32_t>(kMiB), 4, kWriteStream);
        writeBlock(reader, 64 * 1024, 3, kWriteStream);
    }
    SessionWriteQueue& late = s.add();
    EXPECT_TRUE(SessionWriteQueue::reclaimStream(3 * 64 * 1024, &late, s.budget, s.clock));
    EXPECT_FALSE(behind.shedIfAsked()) << "the reader a moment behind keeps its data";
    for (SessionWriteQueue* queue : stopped) {
        EXPECT_TRUE(queue->shedIfAsked());
    }
    EXPECT_FALSE(SessionWriteQueue::reclaimStream(kMiB, nullptr, s.budget, s.clock))
        << "a new client takes no room from sessions that keep up";
    EXPECT_TRUE(SessionWriteQueue::reclaimStream(kMiB, &late, s.budget, s.clock));
    EXPECT_TRUE(behind.shedIfAsked()) << "once the others hold nothing, it gives up its oldest";
    EXPECT_FALSE(reader.shedIfAsked()) << "a chunk or two is never asked for";
    EXPECT_FALSE(fresh.shedIfAsked()) << "nor is a client that has just come";
}

// A session stops reading requests when its unread answers reach its own limit, or when the
// budget is used up beside stream data and it holds any; stream data does not count.
TEST(SessionWriteQueueBudget, RequestsWaitWhileTheSessionsAnswersAreUnread) {
    Sessions s(64 * kMiB);
    SessionWriteQueue& queue = s.add();
    writeBlock(queue, 6 << 20, 1, kWriteStream);
    EXPECT_TRUE(queue.mayReadRequests()) << "stream data does not hold requests back";
    writeBlock(queue, SessionWriteQueue::kReadPauseBytes - 1, 2, kWriteText);
    EXPECT_TRUE(queue.mayReadRequests());
    EXPECT_TRUE(queue.nearsReadLimit());
    writeBlock(queue, 1, 2, kWriteText);
    EXPECT_FALSE(queue.mayReadRequests());
    readAll(queue);
    EXPECT_TRUE(queue.mayReadRequests());
    EXPECT_FALSE(queue.nearsReadLimit());

    SessionMemoryCharge others(s.budget);
    others.forceTo(s.budget.limit() - kStep);
    writeBlock(queue, 1, 3, kWriteReply);
    EXPECT_TRUE(queue.mayReadRequests()) << "within the limit";
    others.forceTo(s.budget.limit());
    EXPECT_FALSE(queue.mayReadRequests()) << "the budget is used up and it holds an answer";
    readAll(queue);
    EXPECT_TRUE(queue.mayReadRequests()) << "it holds none";
    others.lowerTo(0);
}

// Replies that find the FIFO full wait in the overflow, charged past the budget if need be,
// and get the grace time like any other; the charge goes back once they are sent.
TEST(SessionWriteQueueBudget, WaitingRepliesAreChargedPastTheBudgetAndKeepTheirGraceTime) {
    Sessions s(kSessionWriteFifoSize);
    SessionWriteQueue& queue = s.add();
    writeBlock(queue, kSessionWriteFifoSize, 1, kWriteText);
    const std::uint64_t fifoHeld = s.budget.used();
    writeBlock(queue, static_cast<std::uint32_t>(kStep * 4 / 5), 2, kWriteReply);
    writeBlock(queue, static_cast<std::uint32_t>(kStep * 4 / 5), 3, kWriteReply);
    EXPECT_EQ(queue.overflowBytes(), 2 * (kStep * 4 / 5));
    EXPECT_EQ(s.budget.used(), fifoHeld + 2 * kStep) << "past the limit";
    EXPECT_TRUE(s.sessions[0]->running);
    s.advance(sessionWriteGraceTime - std::chrono::seconds(1));
    EXPECT_TRUE(queue.moveOverflow().has_value());
    EXPECT_TRUE(s.sessions[0]->running);

    const std::vector<std::uint8_t> first = readAll(queue);
    EXPECT_EQ(first.size(), kSessionWriteFifoSize);
    EXPECT_FALSE(queue.moveOverflow().has_value());
    const std::vector<std::uint8_t> second = readAll(queue);
    ASSERT_EQ(second.size(), 2 * (kStep * 4 / 5));
    EXPECT_EQ(second.front(), 2);
    EXPECT_EQ(second.back(), 3);
    EXPECT_EQ(s.budget.used(), 0u);
}

}  // namespace
}  // namespace trlab
