// The sessions' memory budget: charges up to the limit and not beyond, forced charges past it,
// everything given back, and the counter consistent under many threads at once. Then its
// users: a session's write side (what is queued charged and given back as the client reads,
// stream data dropped or given up by the clients that do not read, replies kept, requests
// left waiting) and the binary reader (a large request charged as it arrives, refused and
// answered when the budget has no room, the next one served).
#include "server/session_memory_budget.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundations/constants.h"
#include "server/binary_message_reader.h"
#include "server/session_write_queue.h"

namespace trlab {
namespace {

constexpr std::uint64_t kMiB = 1u << 20;

TEST(SessionMemoryBudget, ChargesUpToTheLimitAndGivesBack) {
    SessionMemoryBudget budget(10 * kMiB);
    SessionMemoryCharge a(budget);
    SessionMemoryCharge b(budget);
    EXPECT_TRUE(a.raiseTo(6 * kMiB));
    EXPECT_TRUE(a.raiseTo(4 * kMiB)) << "holds more already";
    EXPECT_EQ(a.held(), 6 * kMiB);
    EXPECT_FALSE(b.raiseTo(5 * kMiB)) << "6 + 5 > 10";
    EXPECT_EQ(b.held(), 0u);
    EXPECT_EQ(budget.used(), 6 * kMiB);
    EXPECT_TRUE(b.raiseTo(4 * kMiB)) << "exactly to the limit";
    EXPECT_FALSE(budget.hasRoomFor(1));
    EXPECT_TRUE(budget.hasRoomFor(0));

    // Forced charges go past the limit; then nothing refusable fits until enough is back.
    b.forceTo(7 * kMiB);
    EXPECT_EQ(budget.used(), 13 * kMiB);
    EXPECT_FALSE(a.raiseTo(6 * kMiB + 1));
    a.lowerTo(2 * kMiB);
    EXPECT_EQ(budget.used(), 9 * kMiB);
    EXPECT_TRUE(a.raiseTo(3 * kMiB));

    // A moved charge is given back once, by its new holder.
    {
        SessionMemoryCharge moved(std::move(b));
        EXPECT_EQ(budget.used(), 10 * kMiB);
    }
    EXPECT_EQ(budget.used(), 3 * kMiB);
    a = SessionMemoryCharge(budget);
    EXPECT_EQ(budget.used(), 0u);
}

TEST(SessionMemoryBudget, ManyThreadsNeverExceedTheLimitAndEndAtZero) {
    constexpr std::uint64_t kLimit = 64 * kMiB;
    SessionMemoryBudget budget(kLimit);
    std::atomic<bool> exceeded{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t]() {
            SessionMemoryCharge charge(budget);
            for (int i = 0; i < 20000; ++i) {
                const std::uint64_t want = (static_cast<std::uint64_t>(i * 7 + t) % 17 + 1) * kMiB;
                if (charge.raiseTo(want) && budget.used() > kLimit) {
                    exceeded = true;
                }
                charge.lowerTo(want / 2);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(exceeded);
    EXPECT_EQ(budget.used(), 0u);
}

TEST(SessionMemoryBudget, LimitFromTheMachineAndFromTheEnvironment) {
    EXPECT_EQ(SessionMemoryDefaultLimit(64ull << 30), 4096 * kMiB) << "at most 4 GiB";
    EXPECT_EQ(SessionMemoryDefaultLimit(8ull << 30), 2048 * kMiB) << "a quarter";
    EXPECT_EQ(SessionMemoryDefaultLimit(512 * kMiB), 256 * kMiB) << "at least 256 MiB";
    EXPECT_EQ(SessionMemoryDefaultLimit(0), 256 * kMiB) << "memory unknown";
    struct Case {
        const char* text;
        std::optional<std::uint64_t> limit;
    };
    for (const Case& c :
         {Case{"300", 300 * kMiB}, Case{"16", 16 * kMiB}, Case{"1048576", 1048576 * kMiB},
          Case{"15", std::nullopt}, Case{"1048577", std::nullopt}, Case{"", std::nullopt},
          Case{"2G", std::nullopt}, Case{"-5", std::nullopt}, Case{" 300", std::nullopt},
          Case{"99999999999999999999", std::nullopt}}) {
        EXPECT_EQ(SessionMemoryLimitFromText(c.text), c.limit) << "'" << c.text << "'";
    }
}

class FakeSession : public SessionWriteEnvironment {
  public:
    bool queuesForClient() override { return running; }
    void requestStop() override { running = false; }
    Clock::time_point now() override { return clock; }
    int socketValue() override { return 7; }

    bool running = true;
    Clock::time_point clock{};
};

// What the session's thread does when the socket takes everything and the client's system
// acknowledges it: sends what may be sent (given-up stream data is skipped), then gives back
// what was read. Returns the bytes read.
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
    queue.afterRead(out.size(), false, 0);
    return out;
}

void writeBlock(SessionWriteQueue& queue, std::uint32_t length, std::uint8_t fill, int priority) {
    const std::vector<std::uint8_t> block(length, fill);
    queue.write(block.data(), length, priority);
}

// A client that shows that it reads: its socket full at first, its system then acknowledges
// more than a receive buffer takes by itself.
void showsItReads(SessionWriteQueue& queue) {
    writeBlock(queue, SessionWriteQueue::kReadProof + 4096, 0x55, kWriteReply);
    QXFifo::DataAccessor<QXFifo::ReaderPolicy> first(queue.fifo().get(), 4096);
    ASSERT_TRUE(first);
    first.commit();
    queue.afterRead(4096, true, 4096);
    readAll(queue);
}

constexpr std::uint64_t kStep = SessionWriteQueue::kMemoryStep;

TEST(SessionWriteQueueBudget, AClientThatKeepsUpHoldsLittleAndLosesNothing) {
    // Room for three steps, far less than the FIFO.
    SessionMemoryBudget budget(3 * kStep);
    FakeSession session;
    {
        SessionWriteQueue queue(session, budget);
        std::uint64_t streamed = 0;
        // Round the 16 MiB ring twice: the charge follows what is queued, not how far the
        // writer has come.
        for (int i = 0; i < 520; ++i) {
            writeBlock(queue, 64 * 1024, static_cast<std::uint8_t>(i), kWriteStream);
            EXPECT_LE(budget.used(), kStep);
            const std::vector<std::uint8_t> got = readAll(queue);
            ASSERT_EQ(got, std::vector<std::uint8_t>(64 * 1024, static_cast<std::uint8_t>(i)))
                << "block " << i << ": the pages given back held nothing still to be read";
            streamed += got.size();
            ASSERT_EQ(budget.used(), 0u) << "block " << i;
        }
        EXPECT_EQ(streamed, 520u * 64 * 1024);
        EXPECT_EQ(queue.warningCounter(), 0u);
    }
    EXPECT_EQ(budget.used(), 0u);
}

TEST(SessionWriteQueueBudget, ANonReadersStreamStopsAtTheBudgetItsRepliesDoNot) {
    SessionMemoryBudget budget(3 * kStep);
    FakeSession session;
    SessionWriteQueue queue(session, budget);
    writeBlock(queue, 64 * 1024, 1, kWriteStream);
    session.clock += SessionWriteQueue::kReaderStallLimit;  // its client has not read since
    for (int i = 0; i < 19; ++i) {
        writeBlock(queue, 64 * 1024, 1, kWriteStream);
    }
    EXPECT_EQ(queue.fifo()->size(), 2 * kStep) << "as far as the budget goes, less its reserve";
    EXPECT_GT(queue.warningCounter(), 0u);
    // A reply is never refused: charged past the limit.
    writeBlock(queue, kStep + 64 * 1024, 2, kWriteReply);
    EXPECT_EQ(queue.fifo()->size(), 3 * kStep + 64 * 1024);
    EXPECT_EQ(budget.used(), 4 * kStep);
    EXPECT_EQ(queue.chargedBytes(), budget.used());
    EXPECT_TRUE(session.running);
    readAll(queue);
    EXPECT_EQ(budget.used(), 0u);
}

// The budget is used up by a client that does not read: a client that reads still gets its
// stream, and the other gives up its oldest stream data (never the block it has begun to
// receive, never its replies) and skips it; what it still gets comes in order.
TEST(SessionWriteQueueBudget, IdleClientsGiveUpTheirOldestStreamDataForAReader) {
    SessionMemoryBudget budget(8 * kMiB);
    FakeSession idleSession;
    FakeSession readerSession;
    SessionWriteQueue idle(idleSession, budget);
    SessionWriteQueue reader(readerSession, budget);
    constexpr std::uint32_t kBlock = 100 * 1000;
    writeBlock(idle, 10, 0xEE, kWriteReply);
    for (int i = 0; i < 100; ++i) {
        writeBlock(idle, kBlock, static_cast<std::uint8_t>(i), kWriteStream);
    }
    ASSERT_LT(idle.fifo()->size(), 8 * kMiB);
    ASSERT_GT(idle.warningCounter(), 0u) << "the budget ran out";
    // The idle client took the reply and part of the first block, then nothing.
    {
        QXFifo::DataAccessor<QXFifo::ReaderPolicy> first(idle.fifo().get(), 10 + 500);
        ASSERT_TRUE(first);
        first.commit();
    }
    idle.afterRead(10 + 500, false, 0);
    const std::uint32_t idleQueued = idle.fifo()->size();

    // A subscriber that has never read is no reader: it gets no stream data past the limit.
    writeBlock(reader, kBlock, 0x11, kWriteStream);
    EXPECT_EQ(reader.fifo()->size(), 0u) << "it has never read";
    ASSERT_NO_FATAL_FAILURE(showsItReads(reader));
    // Not idle yet (it read just now); the reader, holding nothing, gets its block anyway.
    writeBlock(reader, kBlock, 0x11, kWriteStream);
    EXPECT_EQ(reader.fifo()->size(), kBlock) << "a reader holding little gets its block";
    EXPECT_FALSE(idle.shedIfAsked()) << "a client that has just read is not idle";
    readAll(reader);

    idleSession.clock += SessionWriteQueue::kReaderStallLimit;
    readerSession.clock += SessionWriteQueue::kReaderStallLimit;
    // Blocks larger than the room the idle client left (the budget's reserve).
    constexpr std::uint32_t kLarge = 2 * kMiB;
    for (int i = 0; i < 20; ++i) {
        writeBlock(reader, kLarge, 0x22, kWriteStream);
        ASSERT_EQ(readAll(reader).size(), kLarge) << i;
        idle.shedIfAsked();  // its own thread, woken
    }
    EXPECT_EQ(reader.warningCounter(), 0u);
    EXPECT_LT(budget.used(), 8 * kMiB);
    EXPECT_GT(idle.warningCounter(), 0u);

    // What the idle client still gets: the rest of its first block, then whole later blocks
    // in order.
    const std::vector<std::uint8_t> rest = readAll(idle);
    ASSERT_GE(rest.size(), kBlock - 500);
    ASSERT_LT(rest.size(), idleQueued);
    EXPECT_EQ(rest.size() % kBlock, kBlock - 500);
    for (std::size_t at = 0; at < kBlock - 500; ++at) {
        ASSERT_EQ(rest[at], 0) << at;
    }
    int previous = 0;
    for (std::size_t at = kBlock - 500; at < rest.size(); at += kBlock) {
        EXPECT_GT(rest[at], previous);
        previous = rest[at];
        EXPECT_EQ(rest[at + kBlock - 1], rest[at]);
    }
    EXPECT_EQ(budget.used(), reader.chargedBytes() + idle.chargedBytes());
}

// The budget is used up while one client reads its stream as it comes and others read it
// slowly: the slow ones lose their own blocks and are never charged past the limit (several
// such would hold the budget many times over), the one that keeps pace loses nothing.
TEST(SessionWriteQueueBudget, OnlyAClientThatKeepsPaceIsChargedPastTheLimit) {
    SessionMemoryBudget budget(2 * kMiB);
    FakeSession fastSession;
    std::array<FakeSession, 3> slowSessions;
    SessionWriteQueue fast(fastSession, budget);
    std::vector<std::unique_ptr<SessionWriteQueue>> slow;
    for (FakeSession& s : slowSessions) {
        slow.push_back(std::make_unique<SessionWriteQueue>(s, budget));
    }
    constexpr std::uint32_t kBlock = 256 * 1024;
    std::uint64_t fastGot = 0;
    for (int i = 0; i < 100; ++i) {
        for (auto& queue : slow) {
            writeBlock(*queue, kBlock, 1, kWriteStream);
            std::uint64_t took = 0;
            {
                QXFifo::DataAccessor<QXFifo::ReaderPolicy> some(queue->fifo().get(), 8 * 1024);
                if (some) {
                    took = some.length();
                    some.commit();
                }
            }
            queue->afterRead(took, false, 0);
        }
        writeBlock(fast, kBlock, 2, kWriteStream);
        fastGot += readAll(fast).size();
        ASSERT_LE(budget.used(), budget.limit() + kBlock) << "step " << i;
        fastSession.clock += std::chrono::milliseconds(10);
        for (FakeSession& s : slowSessions) {
            s.clock += std::chrono::milliseconds(10);
        }
    }
    EXPECT_EQ(fastGot, 100u * kBlock);
    EXPECT_EQ(fast.warningCounter(), 0u);
    for (auto& queue : slow) {
        EXPECT_GT(queue->warningCounter(), 0u);
    }
}

// Clients that subscribed and never read hold the whole budget; then a client subscribes and
// reads, while the stream goes on to everyone. The room the idle ones give up for the reader
// must stay free: were they given stream data again, they would take it back at once, the
// reader would be charged past the limit for good and the idle ones would copy and give up
// stream data without end.
TEST(SessionWriteQueueBudget, RoomGivenUpByIdleClientsIsNotTakenBackByThem) {
    SessionMemoryBudget budget(16 * kMiB);
    std::vector<std::unique_ptr<FakeSession>> idleSessions;
    std::vector<std::unique_ptr<SessionWriteQueue>> idle;
    for (int i = 0; i < 3; ++i) {
        idleSessions.push_back(std::make_unique<FakeSession>());
        idle.push_back(std::make_unique<SessionWriteQueue>(*idleSessions.back(), budget));
    }
    constexpr std::uint32_t kBlock = 64 * 1024;
    std::uint8_t counter = 0;
    // They have never read: they fill the budget up to its reserve, no further.
    for (int i = 0; i < 200; ++i) {
        ++counter;
        for (auto& queue : idle) {
            writeBlock(*queue, kBlock, counter, kWriteStream);
        }
    }
    for (auto& session : idleSessions) {
        session->clock += SessionWriteQueue::kReaderStallLimit;
    }
    std::vector<std::uint64_t> chargedAtStall;
    for (auto& queue : idle) {
        chargedAtStall.push_back(queue->chargedBytes());
    }
    EXPECT_LE(budget.used() + budget.reserve(), budget.limit());
    budget.forceCharge(budget.limit() - budget.used());  // others took the reserve meanwhile

    FakeSession readerSession;
    readerSession.clock += SessionWriteQueue::kReaderStallLimit;
    SessionWriteQueue reader(readerSession, budget);
    ASSERT_NO_FATAL_FAILURE(showsItReads(reader));
    std::uint64_t got = 0;
    constexpr int kRounds = 200;  // 12.5 MiB: the reader's stream needs the room for long
    for (int round = 0; round < kRounds; ++round) {
        ++counter;
        // The dispatcher's order: every subscriber in turn, the reader among them.
        writeBlock(*idle[0], kBlock, counter, kWriteStream);
        writeBlock(reader, kBlock, counter, kWriteStream);
        writeBlock(*idle[1], kBlock, counter, kWriteStream);
        writeBlock(*idle[2], kBlock, counter, kWriteStream);
        if (round > 0) {
            // Once room was given up, the reader's block fits within the limit.
            ASSERT_LE(budget.used(), budget.limit()) << "round " << round;
        }
        got += readAll(reader).size();
        for (auto& queue : idle) {
            queue->shedIfAsked();  // their own threads, woken
        }
    }
    EXPECT_EQ(got, std::uint64_t{kRounds} * kBlock) << "the reader lost nothing";
    EXPECT_EQ(reader.warningCounter(), 0u);
    for (std::size_t i = 0; i < idle.size(); ++i) {
        EXPECT_LE(idle[i]->chargedBytes(), chargedAtStall[i])
            << "idle client " << i << " took room again";
    }
    // A new client still finds room, without anyone giving up more.
    EXPECT_TRUE(budget.hasRoomFor(kStep));
}

TEST(SessionWriteQueueBudget, NewClientsFindRoomInIdleClientsStreamData) {
    SessionMemoryBudget budget(4 * kMiB);
    FakeSession session;
    SessionWriteQueue idle(session, budget);
    EXPECT_FALSE(SessionWriteQueue::reclaimFromIdle(kStep, nullptr, budget)) << "nothing held";
    for (int i = 0; i < 50; ++i) {
        writeBlock(idle, 100 * 1000, 3, kWriteStream);
    }
    EXPECT_FALSE(SessionWriteQueue::reclaimFromIdle(kStep, nullptr, budget))
        << "not idle yet: its client has had no time to read";
    session.clock += SessionWriteQueue::kReaderStallLimit;
    EXPECT_TRUE(SessionWriteQueue::reclaimFromIdle(kStep, nullptr, budget));
    EXPECT_TRUE(idle.shedIfAsked());
    EXPECT_TRUE(budget.hasRoomFor(kStep));
    EXPECT_FALSE(SessionWriteQueue::reclaimFromIdle(8 * kMiB, nullptr, budget))
        << "it holds less than that";
}

// The socket takes `bytes` of what is queued (`socketFull`: and no more); the client's system
// has not acknowledged `unacknowledged` of all that was sent (by default: none of it).
void clientTakes(SessionWriteQueue& queue, std::uint32_t bytes, bool socketFull,
                 std::uint64_t unacknowledged = std::numeric_limits<std::uint64_t>::max()) {
    QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(queue.fifo().get(), bytes);
    ASSERT_TRUE(block);
    ASSERT_EQ(block.length(), bytes);
    block.commit();
    queue.afterRead(bytes, socketFull, unacknowledged);
}

// A subscriber that got its greeting and then never read: its socket's buffers took a little
// and were full. It is no reader from then on, without a second's wait: its stream data is
// given up at once when room is needed, it gets none back by having given it up (the stretch
// passed over is no reading), and value updates beyond the reserve end it.
TEST(SessionWriteQueueBudget, ASubscriberWhoseSocketFilledBeforeItReadIsNoReader) {
    SessionMemoryBudget budget(4 * kMiB);
    FakeSession session;
    SessionWriteQueue queue(session, budget);
    constexpr std::uint32_t kBlock = 100 * 1000;
    writeBlock(queue, 10, 0x01, kWriteText);  // the greeting
    ASSERT_EQ(readAll(queue).size(), 10u);
    for (int i = 0; i < 4; ++i) {
        writeBlock(queue, kBlock, static_cast<std::uint8_t>(i), kWriteStream);
    }
    ASSERT_EQ(queue.fifo()->size(), 4 * kBlock) << "a client that took its greeting reads";
    ASSERT_NO_FATAL_FAILURE(clientTakes(queue, kBlock, true));  // one block, then full

    // Asked for room at once, though its clock has not moved: all but what it has begun.
    EXPECT_TRUE(SessionWriteQueue::reclaimFromIdle(kStep, nullptr, budget));
    EXPECT_TRUE(queue.shedIfAsked());
    EXPECT_TRUE(readAll(queue).empty()) << "the stretch given up is passed over, not sent";
    EXPECT_EQ(queue.fifo()->size(), 0u);
    writeBlock(queue, kBlock, 9, kWriteStream);
    EXPECT_EQ(queue.fifo()->size(), 0u) << "passing over what it gave up is no reading";

    // What a socket's buffers take by themselves proves nothing; a value update that would
    // reach into the reserve ends it.
    writeBlock(queue, 64, 0x02, kWriteValue);
    ASSERT_NO_FATAL_FAILURE(clientTakes(queue, 64, true));
    writeBlock(queue, 64, 0x03, kWriteValue);
    EXPECT_TRUE(session.running) << "room outside the reserve";
    {
        FakeSession readerSession;
        SessionWriteQueue reader(readerSession, budget);
        writeBlock(reader, 10, 0x01, kWriteText);
        readAll(reader);
        budget.forceCharge(budget.limit() - budget.reserve() - budget.used());
        writeBlock(reader, 64, 0x04, kWriteValue);
        EXPECT_EQ(reader.fifo()->size(), 64u) << "a reader gets its value updates";
        EXPECT_TRUE(readerSession.running);
        budget.release(budget.used() - queue.chargedBytes() - reader.chargedBytes());
    }
    budget.forceCharge(budget.limit() - budget.reserve() - budget.used());
    writeBlock(queue, 64, 0x07, kWriteValue);
    EXPECT_FALSE(session.running) << "value updates for a client that does not read";
}

// A client whose socket was full reads once its system has acknowledged more than a receive
// buffer takes by itself: its value updates are then kept when the budget is used up, also
// when its socket is full again later.
TEST(SessionWriteQueueBudget, AClientReadsOnceItsSystemAcknowledgedMoreThanABufferTakes) {
    constexpr std::uint64_t kSent = SessionWriteQueue::kReadProof + 4096;
    for (const std::uint64_t acknowledged :
         {SessionWriteQueue::kReadProof - 1, SessionWriteQueue::kReadProof}) {
        SCOPED_TRACE(acknowledged);
        const bool reads = acknowledged >= SessionWriteQueue::kReadProof;
        SessionMemoryBudget budget(4 * kMiB);
        FakeSession session;
        SessionWriteQueue queue(session, budget);
        writeBlock(queue, kSent + 64 * 1024, 0x01, kWriteText);
        ASSERT_NO_FATAL_FAILURE(clientTakes(queue, 4096, true));
        ASSERT_NO_FATAL_FAILURE(clientTakes(queue, kSent - 4096, false, kSent - acknowledged));
        budget.forceCharge(budget.limit() - budget.used());
        writeBlock(queue, 64, 0x02, kWriteValue);
        EXPECT_EQ(session.running, reads);
        ASSERT_NO_FATAL_FAILURE(clientTakes(queue, 1024, true));
        writeBlock(queue, 64, 0x03, kWriteValue);
        EXPECT_EQ(session.running, reads);
        budget.release(budget.used() - queue.chargedBytes());
    }
}

// Asking for room looks at the sessions that hold stream data: they join as they get some
// and leave as it is read, given up or destroyed with them, in any order.
TEST(SessionWriteQueueBudget, OnlySessionsHoldingStreamDataAreAskedForRoom) {
    SessionMemoryBudget budget(64 * kMiB);
    std::vector<std::unique_ptr<FakeSession>> sessions;
    std::vector<std::unique_ptr<SessionWriteQueue>> queues;
    for (int i = 0; i < 5; ++i) {
        sessions.push_back(std::make_unique<FakeSession>());
        queues.push_back(std::make_unique<SessionWriteQueue>(*sessions.back(), budget));
        writeBlock(*queues.back(), 10, 0x01, kWriteText);
        readAll(*queues.back());
        writeBlock(*queues.back(), 2 * kMiB, static_cast<std::uint8_t>(i), kWriteStream);
    }
    readAll(*queues[1]);  // left by reading
    queues[3].reset();    // left by going
    readAll(*queues[0]);  // left by reading; the last joined takes its place
    // Queue 2 and 4 hold 2 MiB each and their clients have stopped reading.
    for (int i : {2, 4}) {
        sessions[i]->clock += SessionWriteQueue::kReaderStallLimit;
    }
    EXPECT_FALSE(SessionWriteQueue::reclaimFromIdle(4 * kMiB + 1, nullptr, budget));
    EXPECT_TRUE(SessionWriteQueue::reclaimFromIdle(4 * kMiB, nullptr, budget));
    for (int i : {0, 1}) {
        EXPECT_FALSE(queues[i]->shedIfAsked()) << i;
    }
    for (int i : {2, 4}) {
        EXPECT_TRUE(queues[i]->shedIfAsked()) << i;
        EXPECT_LE(queues[i]->chargedBytes(), 2 * kStep) << i << ": the chunks at its ends";
    }
    EXPECT_FALSE(SessionWriteQueue::reclaimFromIdle(kStep, nullptr, budget)) << "nothing left";
}

// Stream data on its way out leaves room for a new client in a moment; answers do not. What
// is counted of it goes as it is read, given up, or dropped with its session.
TEST(SessionWriteQueueBudget, StreamDataHeldCountsAsRoomOnItsWayAnswersDoNot) {
    SessionMemoryBudget budget(4 * kMiB);
    FakeSession session;
    std::unique_ptr<SessionWriteQueue> queue;
    constexpr std::uint64_t kNewClient = 3 * kStep;
    auto fillUp = [&](int priority) {
        while (budget.hasRoomFor(kStep)) {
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
                   ASSERT_NO_FATAL_FAILURE(clientTakes(*queue, 16, true));
                   ASSERT_TRUE(SessionWriteQueue::reclaimFromIdle(kStep, nullptr, budget));
                   ASSERT_TRUE(queue->shedIfAsked());
               }},
          Case{"session gone", [&] { queue.reset(); }}}) {
        SCOPED_TRACE(c.what);
        queue.reset();
        queue = std::make_unique<SessionWriteQueue>(session, budget);
        writeBlock(*queue, 10, 0x01, kWriteText);
        readAll(*queue);
        fillUp(kWriteStream);
        EXPECT_FALSE(budget.hasRoomFor(kNewClient));
        EXPECT_TRUE(budget.hasRoomBesideStream(kNewClient));
        c.empty();
        if (queue) {
            readAll(*queue);
        }
        EXPECT_TRUE(budget.hasRoomBesideStream(budget.limit() - budget.used()));
        EXPECT_FALSE(budget.hasRoomBesideStream(budget.limit() - budget.used() + 1))
            << "nothing is counted as stream data any more";
    }
    queue.reset();
    queue = std::make_unique<SessionWriteQueue>(session, budget);
    fillUp(kWriteText);
    EXPECT_FALSE(budget.hasRoomBesideStream(kNewClient)) << "answers hold their room";
}

// A session stops reading requests when its unread answers reach its own limit, or when the
// budget is used up and it holds more than a little of them; stream data does not count.
TEST(SessionWriteQueueBudget, RequestsWaitWhileTheSessionsAnswersAreUnread) {
    SessionMemoryBudget budget(64 * kMiB);
    FakeSession session;
    SessionWriteQueue queue(session, budget);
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

    // The last eighth of the budget is kept for new clients and for those that read.
    SessionMemoryCharge others(budget);
    others.forceTo(56 * kMiB - SessionWriteQueue::kReadAllowance - kStep);
    writeBlock(queue, SessionWriteQueue::kReadAllowance, 3, kWriteReply);
    EXPECT_TRUE(queue.mayReadRequests()) << "a little is allowed while the budget is used up";
    writeBlock(queue, 1, 3, kWriteReply);
    EXPECT_TRUE(queue.mayReadRequests()) << "exactly at the last eighth";
    others.forceTo(56 * kMiB - SessionWriteQueue::kReadAllowance - kStep + 1);
    EXPECT_FALSE(queue.mayReadRequests());
    others.lowerTo(0);
    EXPECT_TRUE(queue.mayReadRequests());
}

// Replies that find the FIFO full wait in the overflow, charged past the budget if need be,
// and get the grace time like any other; the charge goes back once they are sent.
TEST(SessionWriteQueueBudget, WaitingRepliesAreChargedPastTheBudgetAndKeepTheirGraceTime) {
    SessionMemoryBudget budget(kSessionWriteFifoSize);
    FakeSession session;
    SessionWriteQueue queue(session, budget);
    writeBlock(queue, kSessionWriteFifoSize, 1, kWriteText);
    const std::uint64_t fifoHeld = budget.used();
    writeBlock(queue, static_cast<std::uint32_t>(kStep * 4 / 5), 2, kWriteReply);
    writeBlock(queue, static_cast<std::uint32_t>(kStep * 4 / 5), 3, kWriteReply);
    EXPECT_EQ(queue.overflowBytes(), 2 * (kStep * 4 / 5));
    EXPECT_EQ(budget.used(), fifoHeld + 2 * kStep) << "past the limit";
    EXPECT_TRUE(session.running);
    session.clock += sessionWriteGraceTime - std::chrono::seconds(1);
    EXPECT_TRUE(queue.moveOverflow().has_value());
    EXPECT_TRUE(session.running);

    const std::vector<std::uint8_t> first = readAll(queue);
    EXPECT_EQ(first.size(), kSessionWriteFifoSize);
    EXPECT_FALSE(queue.moveOverflow().has_value());
    const std::vector<std::uint8_t> second = readAll(queue);
    ASSERT_EQ(second.size(), 2 * (kStep * 4 / 5));
    EXPECT_EQ(second.front(), 2);
    EXPECT_EQ(second.back(), 3);
    EXPECT_EQ(budget.used(), 0u);
}

std::string request(std::uint16_t type, std::uint16_t reference, std::uint32_t bodyLength) {
    std::string m(kBinaryHeaderSize + bodyLength, 'b');
    const auto total = static_cast<std::uint32_t>(m.size());
    std::memcpy(m.data(), &type, 2);
    std::memcpy(m.data() + 2, "\0\0", 2);
    std::memcpy(m.data() + 4, &total, 4);
    std::memcpy(m.data() + 8, &reference, 2);
    std::memcpy(m.data() + 10, "\0\0", 2);
    return m;
}

struct RecordingHandler : BinaryRequestHandler {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> handled;  // reference, body length
    std::vector<std::uint16_t> refusedReferences;

    int handleRequest(std::uint16_t, std::uint16_t reference, const std::uint8_t*,
                      std::uint32_t bodyLength) override {
        handled.emplace_back(reference, bodyLength);
        return 0;
    }
    void refused(std::uint16_t, std::uint16_t reference) override {
        refusedReferences.push_back(reference);
    }
};

TEST(BinaryMessageReaderBudget, ALargeRequestIsChargedAsItsBytesArrive) {
    constexpr std::uint32_t kLarge = 3 << 20;
    SessionMemoryBudget budget(4 * kMiB);
    BinaryMessageReader holder(budget);
    BinaryMessageReader reader(budget);
    RecordingHandler holderHandler;
    RecordingHandler handler;
    const auto feed = [](BinaryMessageReader& r, const std::string& bytes, std::size_t from,
                         std::size_t length, RecordingHandler& h) {
        return r.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()) + from, length, h);
    };

    // A header that declares 8 MiB holds nothing of the budget; what arrives is charged.
    const std::string declared = request(9, 1, BinaryMessageReader::kMaxMessageSize - 12);
    feed(holder, declared, 0, kBinaryHeaderSize, holderHandler);
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_TRUE(holder.holdsUnfinished());
    feed(holder, declared, kBinaryHeaderSize, 1000, holderHandler);
    EXPECT_EQ(budget.used(), BinaryMessageReader::kChargeStep);
    feed(holder, declared, kBinaryHeaderSize + 1000, (2 << 20) - 1000, holderHandler);
    EXPECT_EQ(budget.used(), 2 * kMiB);

    // Another client's large request is refused once its bytes find no room: answered at
    // once, its bytes dropped as they come, its memory back; its small requests are served.
    const std::string refused = request(9, 2, kLarge);
    const std::string small = request(4, 3, BinaryMessageReader::kUnchargedMessageSize - 100);
    feed(reader, refused, 0, 1 << 20, handler);
    EXPECT_TRUE(handler.refusedReferences.empty()) << "1 MiB still fits";
    feed(reader, refused, 1 << 20, 2 << 20, handler);
    EXPECT_EQ(handler.refusedReferences, std::vector<std::uint16_t>{2});
    EXPECT_EQ(budget.used(), 2 * kMiB);
    const std::string rest = refused.substr(3 << 20) + small;
    EXPECT_EQ(feed(reader, rest, 0, rest.size(), handler), 0);
    EXPECT_EQ(handler.handled, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{
                                   {3, BinaryMessageReader::kUnchargedMessageSize - 100}}));

    // Dropping the unfinished one (its bytes stopped arriving) gives its memory back; the
    // other's large request then fits and is carried out whole.
    holder.reset();
    EXPECT_FALSE(holder.holdsUnfinished());
    EXPECT_EQ(budget.used(), 0u);
    const std::string later = request(9, 4, kLarge);
    for (std::size_t at = 0; at < later.size(); at += 7777) {
        feed(reader, later, at, std::min<std::size_t>(7777, later.size() - at), handler);
    }
    ASSERT_EQ(handler.handled.size(), 2u);
    EXPECT_EQ(handler.handled.back(), (std::pair<std::uint16_t, std::uint32_t>{4, kLarge}));
    EXPECT_EQ(budget.used(), 0u);

    // A reader dropped in the middle of a large request gives its charge back.
    {
        BinaryMessageReader leaving(budget);
        feed(leaving, later, 0, 1 << 20, holderHandler);
        EXPECT_EQ(budget.used(), 1 * kMiB);
    }
    EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace trlab
