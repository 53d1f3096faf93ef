// The write queue's rules against the sessions' memory budget, with a small budget and a
// manual clock: what is queued is charged and given back as the client reads; stream pieces
// are charged once however many sessions queue them, and the sessions that fall behind hold
// about one window of them together, each beyond it at most the piece its client began;
// important data is never lost, and when it or a stream piece passes the limit the sessions
// whose clients have taken nothing for the longest, kEndAfter at least, are ended, never one
// that took bytes within kEndAfter; a new client is admitted only while the fixed charges
// leave a stream window; requests wait while a session's answers lie unread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "foundations/constants.h"
#include "server/chunk_pool.h"
#include "server/session.h"
#include "server/session_memory_budget.h"
#include "server/session_stream_pieces.h"
#include "server/session_write_queue.h"
#include "session_write_queue_support.h"

namespace trlab {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kStep = SessionWriteQueue::kMemoryStep;
constexpr std::uint32_t kPiece = StreamPiece::kMostBytes;

// Sessions with their queues on one budget and one clock, and the stream pieces they share
// charged to the same budget.
struct Sessions {
    explicit Sessions(std::uint64_t limit)
        : budget(limit),
          pool(0, 0, nullptr, [this] { return clock; }),
          pieces(pool, budget, [this] { return clock; }) {
        SetStreamPieceMemory(&pieces);
    }
    ~Sessions() {
        queues.clear();
        SetStreamPieceMemory(nullptr);
    }
    SessionWriteQueue& add() {
        sessions.push_back(std::make_unique<FakeSession>());
        sessions.back()->clock = &clock;
        queues.push_back(std::make_unique<SessionWriteQueue>(*sessions.back(), budget, pool));
        return *queues.back();
    }
    void advance(SessionWriteEnvironment::Clock::duration by) { clock += by; }

    SessionMemoryBudget budget;
    SessionWriteEnvironment::Clock::time_point clock{};
    ChunkPool pool;
    SessionStreamPieceMemory pieces;
    std::vector<std::unique_ptr<FakeSession>> sessions;
    std::vector<std::unique_ptr<SessionWriteQueue>> queues;
};

TEST(SessionWriteQueueBudget, AClientThatKeepsUpHoldsLittleAndLosesNothing) {
    Sessions s(3 * kStep);
    SessionWriteQueue& queue = s.add();
    // Round the 16 MiB ring twice: the charge follows what is queued, not how far the writer
    // has come.
    for (int i = 0; i < 520; ++i) {
        writeBlock(queue, 1000, static_cast<std::uint8_t>(i), kWriteValue);
        queue.writePiece(makePiece(kPiece, static_cast<std::uint8_t>(i)));
        writeBlock(queue, 63 * 1024, static_cast<std::uint8_t>(i), kWriteText);
        EXPECT_LE(s.budget.used(), 3 * kStep);
        const std::vector<std::uint8_t> got = clientTakes(queue);
        ASSERT_EQ(got.size(), 1000 + kPiece + 63 * 1024);
        ASSERT_TRUE(std::all_of(got.begin(), got.end(),
                                [i](std::uint8_t b) { return b == static_cast<std::uint8_t>(i); }))
            << "round " << i << ": the pages given back held nothing still to be read";
        ASSERT_EQ(s.budget.used(), 0u) << "round " << i;
    }
    EXPECT_EQ(queue.lostBlocks(), 0u);
}

// Subscribers of one stream that stop reading, each having begun a different piece: together
// they hold one window of the newest pieces and the one piece each began, whatever their
// number, and all of it goes back when they go.
TEST(SessionWriteQueueBudget, SessionsThatFallBehindShareOneWindowAndEachHoldsOnePieceBeyond) {
    struct Case {
        int subscribers;
        std::uint32_t piece;  // bytes a piece carries: a full-rate stream's, or a slow one's
    };
    for (const Case& c : {Case{1, kPiece}, Case{16, kPiece}, Case{100, kPiece}, Case{16, 1000}}) {
        const int subscribers = c.subscribers;
        SCOPED_TRACE(testing::Message() << subscribers << " subscribers, pieces of " << c.piece);
        Sessions s(16 * kMiB);
        std::vector<SessionWriteQueue*> queues;
        for (int i = 0; i < subscribers; ++i) {
            queues.push_back(&s.add());
        }
        std::uint64_t most = 0;
        for (int p = 0; p < 2000; ++p) {
            const StreamPieceRef piece = makePiece(c.piece, static_cast<std::uint8_t>(p));
            for (int i = 0; i < subscribers; ++i) {
                queues[i]->writePiece(piece);
                if (p == 3 * i) {
                    clientTakes(*queues[i], 10);  // its socket took a little, then nothing
                }
            }
            most = std::max(most, s.budget.used());
        }
        const std::uint64_t window = s.budget.streamWindow();
        EXPECT_LE(most, window + (subscribers + 1) * StreamPiece::kStorage);
        for (SessionWriteQueue* queue : queues) {
            EXPECT_LE(queue->streamHeld(), window);
        }
        s.queues.clear();
        EXPECT_EQ(s.budget.used(), 0u);
    }
}

// Important data passes the limit: the sessions whose clients have taken nothing for the
// longest are ended, kEndAfter at least; a client that reads slowly through a large answer
// is never ended, however much and however old what is queued for it.
TEST(SessionWriteQueueBudget, ImportantDataPastTheLimitEndsTheLongestIdleNeverAReader) {
    Sessions s(4 * kMiB);
    SessionWriteQueue& slowReader = s.add();
    writeBlock(slowReader, static_cast<std::uint32_t>(3 * kMiB), 1, kWriteText);
    s.advance(milliseconds(500));
    SessionWriteQueue& idle = s.add();
    writeBlock(idle, static_cast<std::uint32_t>(kMiB), 2, kWriteValue);
    s.advance(milliseconds(500));
    SessionWriteQueue& newer = s.add();
    writeBlock(newer, static_cast<std::uint32_t>(kMiB), 3, kWriteValue);
    SessionWriteQueue& setter = s.add();
    for (int step = 0; step < 30; ++step) {
        clientTakes(slowReader, 20000);
        s.advance(milliseconds(100));
        writeBlock(setter, 100000, 4, kWriteReply);
        if (step < 14) {
            ASSERT_TRUE(s.sessions[1]->running) << "not before kEndAfter, step " << step;
        }
    }
    EXPECT_TRUE(s.sessions[0]->running) << "it took bytes within kEndAfter";
    EXPECT_FALSE(s.sessions[1]->running) << "taken nothing for the longest";
    EXPECT_TRUE(s.sessions[3]->running) << "never the writer, which takes nothing either";
}

// Stream pieces that take the budget past its limit end the longest idle sessions too.
TEST(SessionWriteQueueBudget, StreamPiecesPastTheLimitEndTheLongestIdle) {
    Sessions s(4 * kMiB);
    SessionWriteQueue& idle = s.add();
    writeBlock(idle, static_cast<std::uint32_t>(3 * kMiB), 1, kWriteValue);
    SessionWriteQueue& reader = s.add();
    std::vector<StreamPieceRef> held;  // another stream's subscribers hold these
    for (int p = 0; p < 40; ++p) {
        reader.writePiece(makePiece(kPiece, 1));
        held.push_back(makePiece(kPiece, 2));
        clientTakes(reader);
        s.advance(milliseconds(100));
    }
    EXPECT_GT(s.budget.used(), s.budget.limit());
    EXPECT_FALSE(s.sessions[0]->running);
    EXPECT_TRUE(s.sessions[1]->running);
}

// What nobody can give up while a session lives counts against admission: a new client is
// taken in only while the fixed charges, its own share and a stream window fit the limit and
// its slack.
TEST(SessionWriteQueueBudget, AdmissionLeavesAStreamWindowBesideWhatSessionsCannotGiveUp) {
    SessionMemoryBudget budget(16 * kMiB);
    const std::uint64_t room =
        budget.limit() + SessionMemoryBudget::kSlack - budget.streamWindow();
    const auto fit = static_cast<int>(room / kSessionAdmissionCharge);
    std::vector<std::unique_ptr<SessionMemoryCharge>> bases;
    for (int i = 0; i < fit; ++i) {
        ASSERT_TRUE(budget.admits(kSessionAdmissionCharge)) << i;
        bases.push_back(std::make_unique<SessionMemoryCharge>(budget, SessionMemoryCharge::Kind::Fixed));
        bases.back()->forceTo(kSessionAdmissionCharge);
    }
    EXPECT_FALSE(budget.admits(kSessionAdmissionCharge));
    bases.pop_back();
    EXPECT_TRUE(budget.admits(kSessionAdmissionCharge));
    SessionMemoryCharge request(budget, SessionMemoryCharge::Kind::Fixed);
    request.forceTo(room - budget.fixed() - kSessionAdmissionCharge + 1);
    EXPECT_FALSE(budget.admits(kSessionAdmissionCharge)) << "a request on its way in counts";
    request.lowerTo(0);
    SessionMemoryCharge answers(budget);
    budget.noteStreamHeld(8 * kMiB, 0);
    budget.forceCharge(8 * kMiB);
    EXPECT_TRUE(budget.admits(kSessionAdmissionCharge)) << "stream data has its window";
    answers.forceTo(budget.limit() + SessionMemoryBudget::kSlack - budget.fixed() -
                    kSessionAdmissionCharge + 1);
    EXPECT_FALSE(budget.admits(kSessionAdmissionCharge)) << "what is used counts up to the slack";
    budget.release(8 * kMiB);
    budget.noteStreamHeld(0, 8 * kMiB);
}

// A session stops reading requests when its unread answers reach its own limit, or when the
// budget is used up beside stream data and it holds any; stream data does not count.
TEST(SessionWriteQueueBudget, RequestsWaitWhileTheSessionsAnswersAreUnread) {
    Sessions s(64 * kMiB);
    SessionWriteQueue& queue = s.add();
    for (int i = 0; i < 100; ++i) {
        queue.writePiece(makePiece(kPiece, 1));
    }
    EXPECT_TRUE(queue.mayReadRequests()) << "stream data does not hold requests back";
    clientTakes(queue);
    writeBlock(queue, SessionWriteQueue::kReadPauseBytes - 1, 2, kWriteText);
    EXPECT_TRUE(queue.mayReadRequests());
    EXPECT_TRUE(queue.nearsReadLimit());
    writeBlock(queue, 1, 2, kWriteText);
    EXPECT_FALSE(queue.mayReadRequests());
    clientTakes(queue);
    EXPECT_TRUE(queue.mayReadRequests());
    EXPECT_FALSE(queue.nearsReadLimit());

    SessionMemoryCharge others(s.budget);
    others.forceTo(s.budget.limit() - kStep);
    writeBlock(queue, 1, 3, kWriteReply);
    EXPECT_TRUE(queue.mayReadRequests()) << "within the limit";
    others.forceTo(s.budget.limit());
    EXPECT_FALSE(queue.mayReadRequests()) << "the budget is used up and it holds an answer";
    clientTakes(queue);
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

    const std::vector<std::uint8_t> first = clientTakes(queue);
    EXPECT_EQ(first.size(), kSessionWriteFifoSize);
    EXPECT_FALSE(queue.moveOverflow().has_value());
    const std::vector<std::uint8_t> second = clientTakes(queue);
    ASSERT_EQ(second.size(), 2 * (kStep * 4 / 5));
    EXPECT_EQ(second.front(), 2);
    EXPECT_EQ(second.back(), 3);
    EXPECT_EQ(s.budget.used(), 0u);
}

}  // namespace
}  // namespace trlab
