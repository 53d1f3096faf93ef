// The write queue's rules against the sessions' memory budget, with a small budget and a
// manual clock: what is queued is charged and given back as the client reads; stream pieces
// are charged once however many sessions queue them, and stream data gives way whenever the
// sessions pass the limit, the session that holds the most first, never a piece a client has
// begun, so that every stream and kind of client together stays within the limit and a client
// that keeps up loses nothing; stream data never ends a session; what another client needs
// (an answer, a scope wave, a large request) finds the room stream data held; important data
// is never lost, and when it passes the limit the sessions whose clients have taken nothing
// for the longest, kEndAfter at least, are ended, never one that took bytes within kEndAfter,
// never one for its stream data; a new client is admitted while the bases and requests leave
// room for its base, whatever pieces clients have begun; requests and their answers wait while
// a session's answers lie unread or the answers of all fill the budget and its slack.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../foundations/log_capture.h"
#include "foundations/constants.h"
#include "foundations/log_summary.h"
#include "server/binary/binary_message_reader.h"
#include "server/memory/chunk_pool.h"
#include "server/memory/memory_keeper.h"
#include "server/session/session.h"
#include "server/memory/session_memory_budget.h"
#include "server/memory/session_stream_pieces.h"
#include "server/session/session_write_queue.h"
#include "../session_write_queue_support.h"

namespace trlab {
namespace {

using std::chrono::milliseconds;

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kStep = SessionWriteQueue::kMemoryStep;
constexpr std::uint32_t kPiece = StreamPiece::kMostBytes;
constexpr auto kEndAfter = SessionWriteQueue::kEndAfter;

// Sessions with their queues on one budget and one clock, and the stream pieces they share
// charged to the same budget.
struct Sessions {
    explicit Sessions(std::uint64_t limit)
        : budget(limit),
          pool(0, 0, nullptr, [this] { return clock; }),
          keeper(pool, budget),
          pieces(pool, budget) {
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
    // What moves with the data: transient data and the stream data that may give way.
    std::uint64_t flow() const { return budget.transient() + budget.givable(); }
    int ended() const {
        int count = 0;
        for (const auto& session : sessions) {
            count += session->stopRequests;
        }
        return count;
    }

    SessionMemoryBudget budget;
    SessionWriteEnvironment::Clock::time_point clock{};
    ChunkPool pool;
    MemoryKeeper keeper;  // no thread of its own: whoever passes the limit gives way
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

// Subscribers that stop reading, on one stream or on many (other streams, instruments or
// kinds of client have pieces of their own), each having begun a piece: all the stream data
// they hold together stays within the limit, beyond it only the pieces they began; a client
// that keeps up beside them loses nothing; none is ended; and everything goes back when they
// go.
TEST(SessionWriteQueueBudget, StreamDataOfEveryStreamStaysWithinTheLimitTogether) {
    struct Case {
        int streams;
        int laggardsPerStream;
        std::uint32_t piece;  // bytes a piece carries: a full-rate stream's, or a slow one's
    };
    for (const Case& c : {Case{1, 1, kPiece}, Case{1, 100, kPiece}, Case{2, 3, kPiece},
                          Case{18, 1, kPiece}, Case{6, 16, kPiece}, Case{3, 16, 1000}}) {
        SCOPED_TRACE(::testing::Message() << c.streams << " streams of " << c.laggardsPerStream
                                          << " laggards, pieces of " << c.piece);
        Sessions s(16 * kMiB);
        std::vector<std::vector<SessionWriteQueue*>> laggards(c.streams);
        std::vector<SessionWriteQueue*> readers;
        for (int k = 0; k < c.streams; ++k) {
            for (int i = 0; i < c.laggardsPerStream; ++i) {
                laggards[k].push_back(&s.add());
            }
            readers.push_back(&s.add());
        }
        const int subscribers = c.streams * c.laggardsPerStream;
        std::uint64_t mostFlow = 0;
        std::uint64_t mostPinned = 0;
        std::uint64_t readerGot = 0;
        const int rounds =
            40 *
            static_cast<int>(16 * kMiB / StreamPiece::footprintOf(StreamPiece::kHeader + c.piece)) /
            c.streams / 10;
        for (int p = 0; p < rounds; ++p) {
            for (int k = 0; k < c.streams; ++k) {
                const StreamPieceRef piece = makePiece(c.piece, static_cast<std::uint8_t>(p));
                for (int i = 0; i < c.laggardsPerStream; ++i) {
                    laggards[k][i]->writePiece(piece);
                    if (p == 1 + i % 7 + k) {
                        clientTakes(*laggards[k][i], 10 + i);  // its socket took a little
                    }
                }
                readers[k]->writePiece(piece);
                readerGot += clientTakes(*readers[k]).size();
                mostFlow = std::max(mostFlow, s.flow());
                mostPinned = std::max(mostPinned, s.budget.pinned());
            }
            s.advance(milliseconds(10));
        }
        EXPECT_LE(mostFlow, s.budget.limit() + StreamPiece::kStorage);
        EXPECT_LE(mostPinned, static_cast<std::uint64_t>(subscribers) * StreamPiece::kStorage);
        EXPECT_GT(s.budget.streamHeld(), s.budget.limit() / 2) << "the laggards may use it";
        EXPECT_EQ(readerGot, std::uint64_t{c.piece} * rounds * c.streams);
        for (SessionWriteQueue* reader : readers) {
            EXPECT_EQ(reader->lostBlocks(), 0u);
        }
        EXPECT_EQ(s.ended(), 0) << "stream data never ends a session";
        s.queues.clear();
        EXPECT_EQ(s.budget.used(), 0u);
        EXPECT_EQ(s.budget.pinned(), 0u);
    }
}

// The session that holds the most stream data gives way first: one far behind loses its
// oldest, one a little behind nothing, until they hold alike; a lone client may fall as far
// behind as the whole limit.
TEST(SessionWriteQueueBudget, TheSessionHoldingTheMostGivesWayFirst) {
    Sessions s(16 * kMiB);
    SessionWriteQueue& far = s.add();
    SessionWriteQueue& near = s.add();
    const auto pieces = static_cast<int>(s.budget.limit() / StreamPiece::kStorage);
    for (int p = 0; p < pieces; ++p) {
        const StreamPieceRef piece = makePiece(kPiece, static_cast<std::uint8_t>(p));
        far.writePiece(piece);
        if (p >= pieces - 40) {
            near.writePiece(piece);
        }
    }
    EXPECT_EQ(far.lostBlocks(), 0u) << "a lone client keeps the whole limit";
    EXPECT_EQ(far.streamHeld(), s.budget.limit());
    // A piece past the limit costs it a margin of a few pieces, not a share of its window.
    far.writePiece(makePiece(kPiece, 0));
    EXPECT_GT(far.lostBlocks(), 0u);
    EXPECT_LE(far.lostBlocks() * StreamPiece::kStorage, s.budget.limit() / 32);
    for (int p = 0; p < 100; ++p) {
        const StreamPieceRef piece = makePiece(kPiece, static_cast<std::uint8_t>(p));
        far.writePiece(piece);
        near.writePiece(piece);
    }
    EXPECT_EQ(near.lostBlocks(), 0u) << "it held less than the other all along";
    EXPECT_GE(far.lostBlocks(), 100u);
    EXPECT_LE(s.flow(), s.budget.limit());
    // Once the other has caught up with it, they give way in turn and hold alike.
    for (int p = 100; p < 500; ++p) {
        const StreamPieceRef piece = makePiece(kPiece, static_cast<std::uint8_t>(p));
        far.writePiece(piece);
        near.writePiece(piece);
    }
    EXPECT_GT(near.lostBlocks(), 0u);
    const std::uint64_t apart = std::max(far.streamHeld(), near.streamHeld()) -
                                std::min(far.streamHeld(), near.streamHeld());
    EXPECT_LE(apart, SessionWriteQueue::giveWayMargin(s.budget.limit()) + StreamPiece::kStorage);
    const std::vector<std::uint8_t> got = clientTakes(far);
    EXPECT_EQ(got.back(), static_cast<std::uint8_t>(499)) << "it kept the newest";
}

// The pool's spare chunks go before any stream data, also when room is made for the chunks
// the next pieces are made from.
TEST(SessionWriteQueueBudget, GivingWayLetsTheSpareChunksGoFirst) {
    Sessions s(4 * kMiB);
    SessionWriteQueue& laggard = s.add();
    const auto half = static_cast<int>(s.budget.limit() / 2 / StreamPiece::kStorage);
    for (int p = 0; p < half; ++p) {
        laggard.writePiece(makePiece(kPiece, 1));
    }
    ChunkPool spares(0, 0, &s.budget);
    std::vector<unsigned char*> chunks;
    for (int i = 0; i < half / 2; ++i) {
        chunks.push_back(spares.take());
    }
    for (unsigned char* chunk : chunks) {
        spares.give(chunk);
    }
    ASSERT_EQ(s.budget.spare(), half / 2 * StreamPiece::kStorage);
    const std::uint64_t room = s.budget.limit() - s.flow() + StreamPiece::kStorage;
    SessionWriteQueue::giveWay(s.budget, spares, room);
    EXPECT_EQ(s.budget.spare(), 0u);
    EXPECT_EQ(laggard.lostBlocks(), 0u) << "the spare chunks made the room";
    EXPECT_LE(s.flow(), s.budget.limit() - room);
}

// A piece the client has begun goes out whole, whatever gives way around it, and so do the
// pieces handed out for the send under way: the client's bytes are never cut mid-message.
TEST(SessionWriteQueueBudget, APieceItsClientBeganIsNeverGivenUp) {
    Sessions s(4 * kMiB);
    SessionWriteQueue& queue = s.add();
    constexpr std::uint32_t kLength = 60000;
    const auto fits = static_cast<int>(s.budget.limit() / StreamPiece::kStorage);
    for (int i = 0; i < fits; ++i) {
        queue.writePiece(makePiece(kLength, static_cast<std::uint8_t>(i)));
    }
    // The client takes part of the oldest, then stalls while the stream goes on.
    std::vector<std::uint8_t> got = clientTakes(queue, 100);
    ASSERT_EQ(got.front(), 0);
    EXPECT_EQ(s.budget.pinned(), StreamPiece::kStorage) << "begun: it cannot give way";
    for (int i = 0; i < 2 * fits; ++i) {
        queue.writePiece(makePiece(kLength, 0xDD));
        ASSERT_LE(s.flow(), s.budget.limit());
    }
    // Then a send under way holds the next three while more comes.
    RingPiece pieces[4];
    ASSERT_EQ(queue.sendablePieces(pieces, 4, 1u << 20), 4u);
    ASSERT_EQ(pieces[0].length, kLength - 100);
    ASSERT_EQ(pieces[1].data[0], 0xDD);
    for (int i = 0; i < 2 * fits; ++i) {
        queue.writePiece(makePiece(kLength, 0xEE));
        ASSERT_LE(s.flow(), s.budget.limit());
    }
    queue.consume(0);
    got = clientTakes(queue);
    std::vector<std::uint8_t> expected(kLength - 100, 0);
    expected.insert(expected.end(), 3 * kLength, 0xDD);
    ASSERT_GE(got.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()))
        << "the begun piece and those being sent went out whole, in order";
    EXPECT_EQ((got.size() - kLength + 100) % kLength, 0u) << "then whole pieces";
    EXPECT_EQ(got.back(), 0xEE) << "the newest";
    EXPECT_EQ(s.budget.pinned(), 0u);
}

// A slow stream's pieces carry a few samples each: they hold memory of their own size, not a
// chunk each, so a client may fall as far behind on it as their bytes fill the limit.
TEST(SessionWriteQueueBudget, ASlowStreamsSmallPiecesHoldTheirOwnSize) {
    Sessions s(4 * kMiB);
    SessionWriteQueue& queue = s.add();
    for (int i = 0; i < 8000; ++i) {
        queue.writePiece(makePiece(1000, static_cast<std::uint8_t>(i)));
    }
    EXPECT_LE(s.flow(), s.budget.limit());
    EXPECT_GT(queue.streamBytes(), s.budget.limit() * 9 / 10);
}

// Clients that take their stream in bursts long apart (so long that the server's sends find
// no room for seconds) are never ended for it, however long, while the stream goes on.
TEST(SessionWriteQueueBudget, StreamDataNeverEndsASession) {
    Sessions s(4 * kMiB);
    std::vector<SessionWriteQueue*> queues;
    for (int i = 0; i < 16; ++i) {
        queues.push_back(&s.add());
    }
    for (int p = 0; p < 2000; ++p) {
        const StreamPieceRef piece = makePiece(kPiece, 1);
        for (SessionWriteQueue* queue : queues) {
            queue->writePiece(piece);
        }
        if (p % 500 == 0) {
            clientTakes(*queues[0], 65536);
        }
        s.advance(milliseconds(20));  // 40 s in all
    }
    EXPECT_EQ(s.ended(), 0);
    EXPECT_LE(s.flow(), s.budget.limit());
}

// What another client needs finds the room stream data holds: with a client that has fallen
// behind holding the whole limit of a stream, a bystander's scope wave and answers are queued
// and a large request of its is taken, without ending anyone; stream data gives way to them.
TEST(SessionWriteQueueBudget, StreamDataGivesWayToWhatAnotherClientNeeds) {
    Sessions s(16 * kMiB);
    SessionWriteQueue& laggard = s.add();
    for (int p = 0; p < 400; ++p) {
        laggard.writePiece(makePiece(kPiece, 1));
    }
    ASSERT_GE(s.flow(), s.budget.limit() - SessionWriteQueue::giveWayMargin(s.budget.limit()));
    s.advance(std::chrono::seconds(5));
    SessionWriteQueue& bystander = s.add();
    const std::vector<std::uint8_t> wave(3u << 20, 2);
    EXPECT_TRUE(
        bystander.write(wave.data(), static_cast<std::uint32_t>(wave.size()), kWriteDroppable))
        << "a scope wave is not dropped for stream data";
    EXPECT_LE(s.flow(), s.budget.limit()) << "stream data gave way to it";
    writeBlock(bystander, 4u << 20, 3, kWriteReply);
    EXPECT_LE(s.flow(), s.budget.limit());
    EXPECT_EQ(s.ended(), 0) << "the answer found room: nobody is ended for it";
    EXPECT_EQ(bystander.lostBlocks(), 0u);
    EXPECT_GT(laggard.lostBlocks(), 0u);

    struct Handler : BinaryRequestHandler {
        bool wasRefused = false;
        int handleRequest(std::uint16_t, std::uint16_t, const std::uint8_t*,
                          std::uint32_t) override {
            return 0;
        }
        void refused(std::uint16_t, std::uint16_t) override { wasRefused = true; }
    } handler;
    BinaryMessageReader reader(s.budget);
    std::vector<std::uint8_t> request(kBinaryHeaderSize + (4u << 20), 0);
    const auto total = static_cast<std::uint32_t>(request.size());
    std::memcpy(request.data() + 4, &total, 4);
    reader.feed(request.data(), request.size() - 1, handler);
    EXPECT_FALSE(handler.wasRefused) << "a large request is not refused for stream data";
    EXPECT_EQ(clientTakes(bystander).size(), wave.size() + (4u << 20));
}

// Answers that others leave unread take the sessions past the limit: stream data gives way to
// them down to its newest kStreamKept, never further, so a client that keeps up with its
// stream loses nothing while the laggards lose their oldest.
TEST(SessionWriteQueueBudget, AnswersPastTheLimitLeaveTheNewestStreamData) {
    Sessions s(16 * kMiB);
    std::vector<SessionWriteQueue*> laggards;
    for (int i = 0; i < 4; ++i) {
        laggards.push_back(&s.add());
    }
    SessionWriteQueue& reader = s.add();
    SessionWriteQueue& unread = s.add();
    std::uint64_t readerGot = 0;
    for (int p = 0; p < 1000; ++p) {
        const StreamPieceRef piece = makePiece(kPiece, static_cast<std::uint8_t>(p));
        for (SessionWriteQueue* laggard : laggards) {
            laggard->writePiece(piece);
        }
        reader.writePiece(piece);
        // The reader takes its stream a few pieces late.
        if (p % 8 == 7) {
            readerGot += clientTakes(reader).size();
        }
        if (p == 300) {
            writeBlock(unread, 15u << 20, 1, kWriteValue);
            writeBlock(unread, 15u << 20, 1, kWriteValue);
        }
        if (p > 300) {
            ASSERT_GE(s.budget.givable(), SessionMemoryBudget::kStreamKept - StreamPiece::kStorage)
                << p;
        }
    }
    readerGot += clientTakes(reader).size();
    EXPECT_EQ(reader.lostBlocks(), 0u);
    EXPECT_EQ(readerGot, std::uint64_t{kPiece} * 1000);
    EXPECT_GT(laggards[0]->lostBlocks(), 0u);
}

// Important data that takes the transient data past the limit ends the sessions whose clients
// have taken nothing for the longest, kEndAfter at least; a client that reads slowly through a
// large answer is never ended, however much and however old what is queued for it.
TEST(SessionWriteQueueBudget, ImportantDataPastTheLimitEndsTheLongestIdleNeverAReader) {
    Sessions s(4 * kMiB);
    SessionWriteQueue& slowReader = s.add();
    writeBlock(slowReader, static_cast<std::uint32_t>(3 * kMiB), 1, kWriteText);
    s.advance(kEndAfter / 4);
    SessionWriteQueue& idle = s.add();
    writeBlock(idle, static_cast<std::uint32_t>(kMiB), 2, kWriteValue);
    s.advance(kEndAfter / 4);
    SessionWriteQueue& newer = s.add();
    writeBlock(newer, static_cast<std::uint32_t>(kMiB), 3, kWriteValue);
    SessionWriteQueue& setter = s.add();
    for (int step = 0; step < 30; ++step) {
        clientTakes(slowReader, 20000);
        s.advance(kEndAfter / 20);
        writeBlock(setter, 100000, 4, kWriteReply);
        if (step < 14) {
            ASSERT_TRUE(s.sessions[1]->running) << "not before kEndAfter, step " << step;
        }
    }
    EXPECT_TRUE(s.sessions[0]->running) << "it took bytes within kEndAfter";
    EXPECT_FALSE(s.sessions[1]->running) << "taken nothing for the longest";
    EXPECT_TRUE(s.sessions[3]->running) << "never the writer, which takes nothing either";
}

// The client's side tells what it took: one that stopped reading is idle however much its
// socket still takes, whether what is queued goes into the socket bit by bit or all of it
// each time before more comes; one that reads is not idle while its socket takes nothing new.
TEST(SessionWriteQueueBudget, WhatTheClientAcknowledgedTellsIdleFromReading) {
    for (const bool socketTakesAll : {false, true}) {
        SCOPED_TRACE(socketTakesAll ? "the socket takes all that is queued"
                                    : "the socket takes a little at a time");
        Sessions s(4 * kMiB);
        SessionWriteQueue& idle = s.add();
        FakeSession& idleSocket = *s.sessions[0];
        idleSocket.unacknowledged = 0;
        writeBlock(idle, static_cast<std::uint32_t>(3 * kMiB), 1, kWriteText);
        SessionWriteQueue& reader = s.add();
        FakeSession& readerSocket = *s.sessions[1];
        readerSocket.unacknowledged = 512 * 1024;  // its socket is full
        writeBlock(reader, static_cast<std::uint32_t>(kMiB), 2, kWriteText);
        s.advance(kEndAfter / 20);
        SessionWriteQueue& setter = s.add();
        for (int step = 0; step < 24; ++step) {
            // The idle client's socket takes what is queued and none of it reaches the
            // client; the reader's socket takes nothing while it acknowledges 2000 bytes.
            if (s.sessions[0]->running && socketTakesAll) {
                clientTakes(idle, UINT64_MAX, &idleSocket);
                writeBlock(idle, static_cast<std::uint32_t>(3 * kMiB), 1, kWriteText);
                idle.consume(0);  // the socket is full now
            } else if (s.sessions[0]->running) {
                clientTakes(idle, 20000, &idleSocket);
            }
            *readerSocket.unacknowledged -= 2000;
            reader.consume(0);
            s.advance(kEndAfter / 20);
            writeBlock(setter, 100000, 4, kWriteReply);
            if (step < 19) {
                ASSERT_TRUE(s.sessions[0]->running) << "not before kEndAfter, step " << step;
            }
        }
        EXPECT_FALSE(s.sessions[0]->running) << "its client took nothing for the longest";
        EXPECT_TRUE(s.sessions[1]->running) << "its client takes data";
        EXPECT_TRUE(s.sessions[2]->running);
    }
}

// A client's side acknowledges what it took only once it has freed a good part of its receive
// buffer, so that a client reading slowly looks idle in between: on loopback, one that reads
// 1 KiB every 200 ms acknowledged nothing for up to 25 s with the system's default buffer,
// 64 to 77 s with 1 MiB, on 1400-byte segments or not (the first time after its buffer had
// filled). Such readers, one of them connected after the others, are never ended, neither
// for memory nor for new clients, however long it goes on; clients that take nothing at all
// are, the longest idle first, once they have taken nothing for kEndAfter; and the log says
// what for. With 2 s the readers were ended, sooner than a client that read nothing.
TEST(SessionWriteQueueBudget, AClientThatReadsHoweverSlowlyIsNeverEndedOneThatTakesNothingIs) {
    using std::chrono::seconds;
    struct Client {
        const char* name;
        seconds joins;
        seconds acknowledgesEvery;  // 0: never
    };
    const std::vector<Client> clients{
        {"takes nothing", seconds(0), seconds(0)},
        {"1 KiB every 200 ms, default buffer", seconds(0), seconds(25)},
        {"1 KiB every 200 ms, 1 MiB buffer", seconds(5), seconds(76)},
        {"1 KiB every 200 ms, 1 MiB buffer, 1400-byte segments", seconds(10), seconds(64)},
        {"takes nothing, came later", seconds(30), seconds(0)},
        {"1 KiB every 200 ms, 1 MiB buffer, came last", seconds(60), seconds(76)},
    };
    constexpr std::uint64_t kReadRate = 5 * 1024;  // bytes a second
    struct Purpose {
        const char* name;
        bool newClients;
        const char* line;
        const char* notLine;
    };
    for (const Purpose& purpose :
         {Purpose{"memory", false, "Session write memory is used up", "to make room"},
          Purpose{"new clients", true, "to make room for it.", "Session write memory"}}) {
        SCOPED_TRACE(purpose.name);
        testing::LogCapture capture(logging::status);
        ProcessLogSummary().clear();
        Sessions s(16 * kMiB);
        // Other sessions' answers fill the budget: every charge goes past the limit.
        SessionMemoryCharge others(s.budget);
        others.forceTo(s.budget.limit());
        SessionWriteQueue& setter = s.add();  // its client takes everything at once
        std::vector<SessionWriteQueue*> queues(clients.size(), nullptr);
        std::vector<SessionWriteEnvironment::Clock::time_point> lastAcknowledged(clients.size());
        std::vector<std::optional<seconds>> endedAt(clients.size());
        const auto start = s.clock;
        for (int step = 0; step < 1600; ++step) {  // 400 s
            const auto at = std::chrono::duration_cast<seconds>(s.clock - start);
            for (std::size_t i = 0; i < clients.size(); ++i) {
                const Client& c = clients[i];
                if (!queues[i] && at >= c.joins) {
                    // 3 MB of answers asked at once, 200 kB of them taken by its socket.
                    queues[i] = &s.add();
                    FakeSession& socket = *s.sessions.back();
                    socket.unacknowledged = 0;
                    writeBlock(*queues[i], 3000000, 1, kWriteText);
                    clientTakes(*queues[i], 200000, &socket);
                    lastAcknowledged[i] = s.clock;
                    continue;
                }
                if (!queues[i] || endedAt[i]) {
                    continue;
                }
                FakeSession& socket = *s.sessions[static_cast<std::size_t>(
                    std::find_if(s.queues.begin(), s.queues.end(),
                                 [&](const auto& q) { return q.get() == queues[i]; }) -
                    s.queues.begin())];
                if (!socket.running) {
                    endedAt[i] = at;
                    queues[i]->dropAll();  // the ended session goes
                    queues[i]->leave();
                    continue;
                }
                const auto since = s.clock - lastAcknowledged[i];
                if (c.acknowledgesEvery.count() > 0 && since >= c.acknowledgesEvery) {
                    // What it read in the meantime is acknowledged at once, and its socket
                    // takes as much more.
                    const auto read =
                        kReadRate * static_cast<std::uint64_t>(
                                        std::chrono::duration_cast<seconds>(since).count());
                    *socket.unacknowledged -= std::min(read, *socket.unacknowledged);
                    clientTakes(*queues[i], read, &socket);
                    lastAcknowledged[i] = s.clock;
                } else {
                    queues[i]->consume(0);  // the session's send finds no room and looks
                }
            }
            if (purpose.newClients) {
                SessionWriteQueue::tryEndForClients(1, s.budget, s.clock);
            } else {
                writeBlock(setter, 1000, 2, kWriteValue);  // charged past the limit
                clientTakes(setter);
            }
            s.advance(SessionWriteQueue::kLookAgainAfter);
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            SCOPED_TRACE(clients[i].name);
            if (clients[i].acknowledgesEvery.count() > 0) {
                EXPECT_FALSE(endedAt[i]) << "ended at " << endedAt[i]->count() << " s";
                continue;
            }
            ASSERT_TRUE(endedAt[i]);
            // Its first look, as it joined, counts as taking what it had.
            EXPECT_GE(*endedAt[i], clients[i].joins + kEndAfter);
            EXPECT_LE(*endedAt[i], clients[i].joins + kEndAfter + seconds(1));
        }
        EXPECT_TRUE(s.sessions[0]->running) << "the setter";
        s.advance(LogSummary::kInterval + seconds(1));
        ProcessLogSummary().flush(s.clock);
        EXPECT_NE(capture.console().find(purpose.line), std::string::npos) << capture.console();
        EXPECT_EQ(capture.console().find(purpose.notLine), std::string::npos)
            << capture.console();
        others.lowerTo(0);
    }
}

// Answers that all went into the socket and lie there unacknowledged wait for the client as
// much as queued ones: a new client may have the session ended once its client took nothing
// for kEndAfter, however much more its socket took meanwhile, as the session's own looks tell, not on a view the session has not renewed
// lately; never one whose client acknowledged some within kEndAfter, nor one whose socket
// holds stream data alone, and memory is not made so (nothing is queued).
TEST(SessionWriteQueueBudget, AnswersUnacknowledgedInTheSocketMakeRoomForANewClient) {
    Sessions s(16 * kMiB);
    SessionWriteQueue& idle = s.add();
    SessionWriteQueue& reader = s.add();
    SessionWriteQueue& subscriber = s.add();
    for (const auto& session : s.sessions) {
        session->unacknowledged = 0;
    }
    writeBlock(idle, 100000, 1, kWriteReply);
    writeBlock(reader, 100000, 2, kWriteReply);
    subscriber.writePiece(makePiece(kPiece, 3));
    for (int i = 0; i < 3; ++i) {
        clientTakes(*s.queues[i], UINT64_MAX, s.sessions[i].get());
        ASSERT_EQ(s.queues[i]->queuedBytes(), 0u) << "all went into the socket";
    }
    // The sessions' threads look now and then; the idle client's socket takes more answers
    // all along; the reader's client acknowledges some 1.5 s before the end.
    const int steps = static_cast<int>(kEndAfter / SessionWriteQueue::kLookAgainAfter) + 4;
    for (int step = 0; step < steps; ++step) {
        s.advance(SessionWriteQueue::kLookAgainAfter);
        writeBlock(idle, 1000, 1, kWriteReply);
        clientTakes(idle, UINT64_MAX, s.sessions[0].get());
        if (step == steps - 3) {
            *s.sessions[1]->unacknowledged -= 1000;
        }
        for (const auto& queue : s.queues) {
            queue->lookAtClientWhenDue();
        }
    }
    // A second with no look: the view is too old to end anyone by.
    s.advance(milliseconds(1000));
    EXPECT_EQ(SessionWriteQueue::tryEndForClients(3, s.budget, s.clock).value_or(9), 0u);
    EXPECT_FALSE(SessionWriteQueue::endLongestIdle(1, s.budget, s.clock));
    EXPECT_EQ(s.ended(), 0);
    for (const auto& queue : s.queues) {
        queue->lookAtClientWhenDue();
    }
    EXPECT_FALSE(SessionWriteQueue::endLongestIdle(1, s.budget, s.clock)) << "nothing is queued";
    EXPECT_EQ(s.ended(), 0);
    EXPECT_EQ(SessionWriteQueue::tryEndForClients(3, s.budget, s.clock).value_or(9), 1u);
    EXPECT_FALSE(s.sessions[0]->running) << "its client took none of its answers";
    EXPECT_TRUE(s.sessions[1]->running) << "its client acknowledged some 1.5 s before";
    EXPECT_TRUE(s.sessions[2]->running) << "stream data alone";
}

// Many sessions ended at once leave a kind's burst of lines and, once the summary's interval
// has passed, one sum: a flood of clients that never read does not push the log's other lines
// out.
TEST(SessionWriteQueueBudget, SessionsEndedTogetherAreLoggedAsOneSum) {
    testing::LogCapture capture(logging::status);
    ProcessLogSummary().clear();
    Sessions s(16 * kMiB);
    for (int i = 0; i < 100; ++i) {
        writeBlock(s.add(), 200000, 1, kWriteValue);
    }
    s.advance(kEndAfter + std::chrono::seconds(1));
    SessionWriteQueue& setter = s.add();
    writeBlock(setter, 12u << 20, 2, kWriteReply);
    EXPECT_GE(s.ended(), 30);
    s.advance(LogSummary::kInterval + std::chrono::seconds(1));
    ProcessLogSummary().flush(s.clock);
    int lines = 0;
    for (const std::string& line : capture.messages()) {
        lines += line.find("forcibly terminated") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lines, LogSummary::kBurst + 1) << capture.console();
    EXPECT_NE(capture.console().find("Sessions were ended for want of session memory"),
              std::string::npos)
        << capture.console();
}

// A large request that arrives, as its bytes come: refused (and answered so) or taken.
bool largeRequestRefused(SessionMemoryBudget& budget, std::uint32_t bodyLength) {
    struct Handler : BinaryRequestHandler {
        bool wasRefused = false;
        int handleRequest(std::uint16_t, std::uint16_t, const std::uint8_t*,
                          std::uint32_t) override {
            return 0;
        }
        void refused(std::uint16_t, std::uint16_t) override { wasRefused = true; }
    } handler;
    BinaryMessageReader reader(budget);
    std::vector<std::uint8_t> request(kBinaryHeaderSize + bodyLength, 0);
    const auto total = static_cast<std::uint32_t>(request.size());
    std::memcpy(request.data() + 4, &total, 4);
    reader.feed(request.data(), request.size() - 1, handler);
    return handler.wasRefused;
}

// What nobody can give up counts against admission and large requests as it is: the sessions'
// bases and the requests on their way in; a new client is taken in while they leave room for
// its base, a large request while they leave the limit's last eighth. The pieces clients have
// begun do not count (each is counted once, however many clients began it), nor the chunks
// sessions receive into, nor stream data that can give way, nor answers: three hundred clients
// that read a stream steadily, each having begun a piece of its own (more than the whole limit
// together), lock nobody out.
TEST(SessionWriteQueueBudget, AdmissionAndLargeRequestsCountTheBasesAndRequestsOnly) {
    Sessions s(16 * kMiB);
    const auto fit = static_cast<int>(s.budget.limit() / kSessionBaseCharge);
    std::vector<std::unique_ptr<SessionMemoryCharge>> bases;
    const auto addBase = [&] {
        bases.push_back(
            std::make_unique<SessionMemoryCharge>(s.budget, SessionMemoryCharge::Kind::Fixed));
        bases.back()->forceTo(kSessionBaseCharge);
    };
    for (int i = 0; i < fit; ++i) {
        ASSERT_TRUE(s.budget.admits(kSessionBaseCharge)) << i;
        addBase();
    }
    EXPECT_FALSE(s.budget.admits(kSessionBaseCharge));
    bases.clear();

    SessionMemoryCharge request(s.budget, SessionMemoryCharge::Kind::Fixed);
    request.forceTo(s.budget.limit() - kSessionBaseCharge + 1);
    EXPECT_FALSE(s.budget.admits(kSessionBaseCharge)) << "a request on its way in counts";
    request.lowerTo(0);

    // Large requests leave the last eighth to new clients.
    request.forceTo(s.budget.limit() - s.budget.reserve() - 2 * kMiB);
    EXPECT_TRUE(largeRequestRefused(s.budget, 3 * kMiB)) << "it would reach into the reserve";
    EXPECT_FALSE(largeRequestRefused(s.budget, kMiB));
    request.lowerTo(0);

    constexpr int kReaders = 300;
    std::vector<SessionWriteQueue*> readers;
    for (int i = 0; i < kReaders; ++i) {
        addBase();
        readers.push_back(&s.add());
        readers.back()->writePiece(makePiece(kPiece, 1));
        clientTakes(*readers.back(), 100);
    }
    ASSERT_EQ(s.budget.pinned(), kReaders * StreamPiece::kStorage);
    ASSERT_GT(s.budget.pinned(), s.budget.limit());
    EXPECT_TRUE(s.budget.admits(kSessionBaseCharge)) << "begun pieces do not count";
    EXPECT_FALSE(largeRequestRefused(s.budget, 4 * kMiB)) << "begun pieces do not count";
    // Nor do the chunks they receive into, all subscribing at once.
    SessionMemoryCharge receiving(s.budget, SessionMemoryCharge::Kind::Receiving);
    receiving.forceTo(kReaders * ChunkPool::kChunkSize);
    EXPECT_TRUE(s.budget.admits(kSessionBaseCharge)) << "receive chunks do not count";
    EXPECT_FALSE(largeRequestRefused(s.budget, 4 * kMiB)) << "receive chunks do not count";
    receiving.lowerTo(0);

    SessionWriteQueue& laggard = s.add();
    for (int p = 0; p < 400; ++p) {
        laggard.writePiece(makePiece(kPiece, 3));
    }
    writeBlock(laggard, 8u << 20, 4, kWriteValue);
    EXPECT_TRUE(s.budget.admits(kSessionBaseCharge)) << "stream data and answers do not count";
    EXPECT_FALSE(largeRequestRefused(s.budget, 4 * kMiB)) << "stream data and answers do not count";

    // Four more clients begin one piece together: it counts once.
    const StreamPieceRef shared = makePiece(kPiece, 2);
    for (int i = 0; i < 4; ++i) {
        SessionWriteQueue& queue = s.add();
        queue.writePiece(shared);
        clientTakes(queue, 100 + i);
    }
    ASSERT_GT(s.budget.streamHeld(), (kReaders + 4) * StreamPiece::kStorage);
    EXPECT_EQ(s.budget.pinned(), (kReaders + 1) * StreamPiece::kStorage);
}

// Stream data never holds requests back, however far past the limit it is (pieces clients
// have begun, the newest that answers leave): a session carries out its client's requests, and
// takes a large one, beside it. Not so answers: a session that holds unread answers waits
// before its next request while its own reach kReadPauseBytes or while the transient data is
// past the limit, until its client takes them (then it holds none and goes on); one that holds
// none waits while the slack has no room for its answer.
TEST(SessionWriteQueueBudget, RequestsWaitWhileTheSessionsAnswersAreUnread) {
    Sessions s(16 * kMiB);
    SessionWriteQueue& queue = s.add();
    writeBlock(queue, 1, 1, kWriteReply);
    s.budget.noteStream(3 * s.budget.limit(), 0);
    EXPECT_TRUE(queue.mayReadRequests()) << "stream data past the limit";
    EXPECT_FALSE(largeRequestRefused(s.budget, 4 * kMiB)) << "stream data past the limit";
    s.budget.noteStream(0, 3 * s.budget.limit());
    clientTakes(queue);

    struct Case {
        const char* name;
        std::uint64_t own;     // unread answers of the session
        std::uint64_t others;  // transient data of other sessions
        bool waits;
    };
    const std::uint64_t limit = s.budget.limit();
    for (const Case& c :
         {Case{"its own limit", SessionWriteQueue::kReadPauseBytes, 0, true},
          Case{"below its own limit", SessionWriteQueue::kReadPauseBytes - 1, 0, false},
          Case{"the budget used up", 1, limit, true},
          Case{"the budget used up, holding none", 0, limit + 2 * kMiB, false},
          Case{"budget and slack used up, holding none", 0, s.budget.answerCeiling(), true},
          Case{"within the budget", 1, limit - 2 * kStep, false}}) {
        SCOPED_TRACE(c.name);
        SessionMemoryCharge others(s.budget);
        others.forceTo(c.others);
        if (c.own > 0) {
            writeBlock(queue, static_cast<std::uint32_t>(c.own), 2, kWriteText);
        }
        EXPECT_EQ(queue.mayReadRequests(), !c.waits);
        std::uint64_t taken = 0;
        // Meanwhile its client reads, and the others' clients take theirs.
        s.sessions[0]->meanwhile = [&] {
            taken += clientTakes(queue, 1u << 20).size();
            others.lowerTo(others.held() / 2);
        };
        s.sessions[0]->waits = 0;
        queue.awaitRequestRoom();
        EXPECT_EQ(s.sessions[0]->waits > 0, c.waits);
        EXPECT_TRUE(queue.mayReadRequests());
        EXPECT_TRUE(s.sessions[0]->running);
        taken += clientTakes(queue).size();
        EXPECT_EQ(taken, c.own) << "its client got its answers";
    }
}

// Twelve sessions answer a 4 MiB request each, all at once, on a 16 MiB budget: the answers go
// in as far as the ceiling (the budget and its slack, less the stream data kept there) and the
// rest wait, however many sessions ask. While their clients read, every answer gets through and
// nobody is ended; while nobody reads, the waiting ones end the longest idle (kEndAfter) and go
// in as their memory comes back. Before, the twelve held 48 MiB and none was ended.
TEST(SessionWriteQueueBudget, AnswersToRequestsWaitAtTheCeilingHoweverManySessionsAsk) {
    constexpr int kSessions = 12;
    constexpr std::uint32_t kAnswer = 4u << 20;
    for (const bool clientsRead : {true, false}) {
        SCOPED_TRACE(clientsRead ? "the clients read" : "nobody reads");
        Sessions s(16 * kMiB);
        std::vector<SessionWriteQueue*> queues;
        for (int i = 0; i < kSessions; ++i) {
            queues.push_back(&s.add());
        }
        std::uint64_t most = 0;
        std::vector<std::uint64_t> got(kSessions, 0);
        // What the other sessions' threads and clients do while one waits.
        const auto meanwhile = [&] {
            most = std::max(most, s.budget.transient());
            s.advance(milliseconds(50));
            for (int i = 0; i < kSessions; ++i) {
                if (!s.sessions[static_cast<std::size_t>(i)]->running) {
                    queues[static_cast<std::size_t>(i)]->dropAll();  // an ended one goes
                } else if (clientsRead) {
                    got[static_cast<std::size_t>(i)] +=
                        clientTakes(*queues[static_cast<std::size_t>(i)], 256u << 10).size();
                }
            }
        };
        for (auto& session : s.sessions) {
            session->meanwhile = meanwhile;
        }
        for (int i = 0; i < kSessions; ++i) {
            const std::vector<std::uint8_t> answer(kAnswer, static_cast<std::uint8_t>(i));
            queues[static_cast<std::size_t>(i)]->writeAnswer(answer.data(), kAnswer, kWriteReply);
            most = std::max(most, s.budget.transient());
        }
        EXPECT_LE(most, s.budget.answerCeiling());
        EXPECT_GT(s.sessions.back()->waits, 0) << "the last one waited";
        if (clientsRead) {
            EXPECT_EQ(s.ended(), 0);
            for (int i = 0; i < kSessions; ++i) {
                got[static_cast<std::size_t>(i)] +=
                    clientTakes(*queues[static_cast<std::size_t>(i)]).size();
                EXPECT_EQ(got[static_cast<std::size_t>(i)], kAnswer) << "session " << i;
            }
        } else {
            EXPECT_GE(s.ended(), kSessions - 7) << "the longest idle made room";
            EXPECT_TRUE(s.sessions.back()->running);
            EXPECT_EQ(queues.back()->queuedBytes(), kAnswer) << "the last answer went in";
        }
    }
}

// An answer the dispatcher writes never waits: past the ceiling it is charged into the slack
// and beyond, and the longest idle are ended for it.
TEST(SessionWriteQueueBudget, WhatTheDispatcherWritesNeverWaits) {
    Sessions s(16 * kMiB);
    SessionWriteQueue& idle = s.add();
    writeBlock(idle, 14u << 20, 1, kWriteValue);
    s.advance(kEndAfter);
    SessionWriteQueue& asker = s.add();
    writeBlock(asker, 7u << 20, 2, kWriteValue);
    writeBlock(asker, 7u << 20, 3, kWriteReply);
    writeBlock(asker, 1u << 20, 3, kWriteReply);
    EXPECT_EQ(asker.queuedBytes(), 15u << 20);
    EXPECT_GT(s.budget.transient(), s.budget.answerCeiling());
    EXPECT_EQ(s.sessions[1]->waits, 0);
    EXPECT_FALSE(s.sessions[0]->running) << "the longest idle made room";
    EXPECT_TRUE(s.sessions[1]->running);
}

// Ending for answers counts what the sessions hold of transient data only, and looks only at
// sessions that hold some: a subscriber whose stream data has waited longest is never ended
// for it, neither to make room for answers nor for a new client (the listener asks for one
// session), and its stream data does not count as room made.
TEST(SessionWriteQueueBudget, OnlyTransientDataMakesASessionACandidateForEnding) {
    struct Case {
        const char* name;
        std::uint64_t bytes;  // asked for; 0: room for a new client
        std::vector<bool> ended;
    };
    for (const Case& c : {Case{"answers", 2 * kMiB, {false, true, true}},
                          Case{"a new client", 0, {false, true, false}}}) {
        SCOPED_TRACE(c.name);
        Sessions s(16 * kMiB);
        SessionWriteQueue& subscriber = s.add();
        for (int p = 0; p < 100; ++p) {
            subscriber.writePiece(makePiece(kPiece, 1));
        }
        s.advance(std::chrono::seconds(10));
        writeBlock(s.add(), static_cast<std::uint32_t>(kMiB), 2, kWriteValue);
        s.advance(std::chrono::seconds(1));
        writeBlock(s.add(), static_cast<std::uint32_t>(3 * kMiB), 3, kWriteValue);
        s.advance(kEndAfter);
        EXPECT_TRUE(c.bytes == 0
                        ? SessionWriteQueue::tryEndForClients(1, s.budget, s.clock).value_or(0) == 1
                        : SessionWriteQueue::endLongestIdle(c.bytes, s.budget, s.clock));
        for (std::size_t i = 0; i < c.ended.size(); ++i) {
            EXPECT_EQ(!s.sessions[i]->running, c.ended[i]) << "session " << i;
        }
    }
}

// New clients get one idle session ended for each, the longest idle first, all in one search;
// a session ended and not yet gone is room for one client (its base comes back as it goes), so
// clients asked for again find those ending and no more are ended for them. A probe used to end
// one session for the first new client and then let 100 of 100 further clients find room in it.
// When fewer sessions may be ended than clients wait, the answer says for how many room comes.
TEST(SessionWriteQueueBudget, NewClientsGetOneIdleSessionEndedForEach) {
    Sessions s(16 * kMiB);
    for (int i = 0; i < 4; ++i) {
        writeBlock(s.add(), static_cast<std::uint32_t>(kMiB), 1, kWriteValue);
        s.advance(milliseconds(100));
    }
    s.advance(kEndAfter);
    const auto forClients = [&](std::size_t clients) {
        const std::optional<std::size_t> coming =
            SessionWriteQueue::tryEndForClients(clients, s.budget, s.clock);
        EXPECT_TRUE(coming) << "nothing else searches";
        return coming.value_or(0);
    };
    EXPECT_EQ(forClients(2), 2u);
    EXPECT_EQ(s.ended(), 2);
    EXPECT_FALSE(s.sessions[0]->running) << "the longest idle first";
    EXPECT_FALSE(s.sessions[1]->running);
    EXPECT_EQ(forClients(2), 2u) << "the same clients, asked for again";
    EXPECT_EQ(s.ended(), 2) << "the sessions ending are their room";
    EXPECT_EQ(forClients(3), 3u);
    EXPECT_EQ(s.ended(), 3);
    // One ended session gone (its base given back, taken by a client): three clients wait now.
    s.queues[0].reset();
    EXPECT_EQ(forClients(5), 3u) << "room for three only: one session left to end";
    EXPECT_EQ(s.ended(), 4);
}

// Sessions whose write FIFOs fill up together leave a kind's burst of lines and, once the
// summary's interval has passed, one sum.
TEST(SessionWriteQueueBudget, FullWriteBuffersOfManySessionsAreLoggedAsOneSum) {
    testing::LogCapture capture(logging::status);
    ProcessLogSummary().clear();
    Sessions s(16 * kMiB);
    for (int i = 0; i < LogSummary::kBurst + 2; ++i) {
        SessionWriteQueue& queue = s.add();
        writeBlock(queue, kSessionWriteFifoSize, 1, kWriteValue);
        writeBlock(queue, 100, 2, kWriteValue);
        ASSERT_EQ(queue.overflowBytes(), 100u);
    }
    s.advance(LogSummary::kInterval + std::chrono::seconds(1));
    ProcessLogSummary().flush(s.clock);
    int lines = 0;
    for (const std::string& line : capture.messages()) {
        lines += line.find("Session write FIFO") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lines, LogSummary::kBurst + 1) << capture.console();
    EXPECT_NE(capture.console().find("Session write FIFOs were full"), std::string::npos)
        << capture.console();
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
