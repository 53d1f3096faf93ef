// The keeper of the sessions' memory: its rounds (none lost, none run twice at once), the
// stock it keeps ahead of the stream step at the rate the step takes it, and the room stream
// data makes for it within one limit, a client that keeps up losing nothing.
#include "server/memory/memory_keeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "server/memory/session_stream_pieces.h"
#include "server/session/session_write_queue.h"
#include "../server_test_support.h"
#include "../session_write_queue_support.h"

namespace trlab {
namespace {

using testing_support::waitFor;

constexpr std::size_t kChunk = ChunkPool::kChunkSize;
constexpr std::uint64_t kMiB = 1u << 20;

// A round maintains the pool, which looks at the pool's clock once: so a clock that counts its
// calls counts the rounds, and one that waits holds a round up in the middle.
TEST(MemoryKeeper, ARequestMadeWhileARoundRunsGetsARoundOfItsOwn) {
    SessionMemoryBudget budget(16 * kMiB);
    std::mutex lock;
    std::condition_variable changed;
    int rounds = -1;  // the pool's construction looks at the clock too
    bool holding = true;
    ChunkPool pool(0, 0, &budget, [&] {
        std::unique_lock<std::mutex> hold(lock);
        if (++rounds == 1) {
            changed.notify_all();
            changed.wait(hold, [&] { return !holding; });
        }
        return ChunkPool::Clock::time_point{};
    });
    MemoryKeeper keeper(pool, budget);
    std::thread first([&] { keeper.askHere(); });
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return rounds == 1; });
    }
    keeper.askHere();  // a round runs on the other thread: this one is left to it
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(rounds, 1) << "no second round at once";
        holding = false;
    }
    changed.notify_all();
    first.join();
    EXPECT_EQ(rounds, 2) << "the request made meanwhile got a round of its own";
}

// Two threads ask at the same moment, again and again: once both have returned, a round has
// run after each request, whoever ran it.
TEST(MemoryKeeper, NoRequestIsLostInManyTwoThreadRounds) {
    SessionMemoryBudget budget(16 * kMiB);
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> seen{0};
    ChunkPool pool(0, 0, &budget, [&] {
        seen.store(requests.load());
        return ChunkPool::Clock::time_point{};
    });
    MemoryKeeper keeper(pool, budget);
    constexpr int kRounds = 20000;
    std::barrier together(2);
    std::atomic<int> lost{0};
    const auto asker = [&] {
        for (int i = 0; i < kRounds; ++i) {
            together.arrive_and_wait();
            requests.fetch_add(1);
            keeper.askHere();
            together.arrive_and_wait();
            if (seen.load() != requests.load()) {
                lost.fetch_add(1);
            }
            together.arrive_and_wait();
        }
    };
    std::thread other(asker);
    asker();
    other.join();
    EXPECT_EQ(lost.load(), 0);
}

// With its thread, the keeper keeps a stock at what the stream step took in kAhead at its
// recent rate (at least kLeastStock, at most a sixteenth of the budget), and what a block asks
// for beyond that; it fills it when a taker asks, without a new mapping for chunks it has.
TEST(MemoryKeeper, TheStockFollowsTheRateOfTaking) {
    SessionMemoryBudget budget(64 * kMiB);
    ChunkPool pool(16 * kMiB, kMiB, &budget);
    // The keeper looks at its clock once a round (while its thread runs).
    std::atomic<std::int64_t> ms{0};
    std::atomic<int> rounds{0};
    MemoryKeeper keeper(pool, budget, [&] {
        ++rounds;
        return ChunkPool::Clock::time_point{std::chrono::milliseconds(ms.load())};
    });
    keeper.start();
    ASSERT_TRUE(waitFor([&] { return pool.stockChunks() >= MemoryKeeper::kLeastStock; }));
    // Ends a window of the rate: the next round sees it ended before anything more is taken.
    const auto nextWindow = [&] {
        const int before = rounds.load();
        ms += MemoryKeeper::kRateWindow.count();
        keeper.ask();
        ASSERT_TRUE(waitFor([&] { return rounds.load() > before + 1; }));
    };

    // Takes `perWindow` chunks in each of `windows` windows of the rate, giving them back as a
    // client that keeps up does; waits for the stock whenever it runs short.
    const auto takeAtRate = [&](std::size_t perWindow, int windows) {
        for (int w = 0; w < windows; ++w) {
            for (std::size_t n = 0; n < perWindow; n += 2) {
                std::vector<unsigned char*> taken;
                ASSERT_TRUE(waitFor([&] { return pool.takeStock(2, taken); }));
                for (unsigned char* chunk : taken) {
                    pool.give(chunk);  // as the pieces made of them would
                    budget.noteStream(0, kChunk);
                }
            }
            nextWindow();
        }
    };
    struct Case {
        std::size_t perWindow;
        std::size_t target;
    };
    constexpr std::size_t kMost = 64 * kMiB / 16 / kChunk;
    for (const Case& c : {Case{20, 10}, Case{100, 50}, Case{800, kMost}, Case{0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.perWindow << " chunks a window");
        if (c.perWindow == 0) {
            // The rate fades within a few windows once the stream stops: down to the least.
            for (int w = 0; w < 30; ++w) {
                nextWindow();
            }
            EXPECT_TRUE(waitFor([&] {
                return keeper.stockTarget() == MemoryKeeper::kLeastStock &&
                       pool.stockChunks() <= 2 * MemoryKeeper::kLeastStock;
            }));
            continue;
        }
        takeAtRate(c.perWindow, 3);
        EXPECT_TRUE(waitFor([&] {
            return keeper.stockTarget() == std::min(c.target, kMost) &&
                   pool.stockChunks() >= keeper.stockTarget();
        })) << keeper.stockTarget();
    }
    // A block that needs more than the stock holds asks for it, and finds it.
    std::vector<unsigned char*> block;
    ASSERT_FALSE(pool.takeStock(kMost + 20, block));
    EXPECT_TRUE(waitFor([&] { return pool.takeStock(kMost + 20, block); }));
    for (unsigned char* chunk : block) {
        pool.give(chunk);
        budget.noteStream(0, kChunk);
    }
    keeper.stop();
    EXPECT_LE(budget.spare(), budget.limit());
}

// The dispatcher's way with a lagging client and one that keeps up, the keeper's thread
// running: each block's pieces are made from storage set aside from the stock, which stream
// data makes room for, the oldest of the laggard's going first. What moves with the data stays
// within the limit, stock included; the laggard keeps the limit but the stock and a margin; the
// client that keeps up loses nothing; and no piece storage is mapped by its maker.
TEST(MemoryKeeper, StreamDataMakesRoomForTheStockWithinTheLimit) {
    SessionMemoryBudget budget(16 * kMiB);
    ChunkPool pool(16 * kMiB, kMiB, &budget);
    MemoryKeeper keeper(pool, budget);
    SessionStreamPieceMemory memory(pool, budget);
    SetStreamPieceMemory(&memory);
    {
        FakeSession laggardSession;
        FakeSession readerSession;
        SessionWriteQueue laggard(laggardSession, budget, pool);
        SessionWriteQueue reader(readerSession, budget, pool);
        keeper.start();
        StreamPieceReservation reservation;
        std::uint64_t mostFlow = 0;
        std::uint64_t readerGot = 0;
        constexpr int kBlocks = 1200;
        constexpr std::uint32_t kPerBlock = 3;
        for (int block = 0; block < kBlocks; ++block) {
            ASSERT_TRUE(waitFor([&] { return reservation.add(kPerBlock); })) << block;
            // The keeper's thread maps runs for the stock meanwhile: only mappings made because
            // nothing was ready count against the maker.
            const std::uint64_t unready = pool.unreadyTakes();
            for (std::uint32_t p = 0; p < kPerBlock; ++p) {
                StreamPieceRef piece = StreamPiece::make(StreamPiece::kMostBytes, &reservation);
                ASSERT_TRUE(piece);
                std::fill(piece->fill(), piece->fill() + 100, static_cast<std::uint8_t>(block));
                piece->setLength(StreamPiece::kMostBytes);
                laggard.writePiece(piece);
                reader.writePiece(piece);
            }
            ASSERT_EQ(pool.unreadyTakes(), unready) << "the pieces' maker mapped nothing";
            ASSERT_EQ(reservation.left(), 0u);
            readerGot += clientTakes(reader).size();
            mostFlow = std::max(mostFlow, budget.transient() + budget.givable());
        }
        EXPECT_LE(mostFlow, budget.limit());
        EXPECT_EQ(reader.lostBlocks(), 0u);
        EXPECT_EQ(readerGot, std::uint64_t{StreamPiece::kMostBytes} * kPerBlock * kBlocks);
        EXPECT_GT(laggard.lostBlocks(), 0u);
        EXPECT_GE(laggard.streamHeld(), budget.limit() - budget.limit() / 16 -
                                            SessionWriteQueue::giveWayMargin(budget.limit()) -
                                            kPerBlock * kChunk)
            << "the laggard's window follows the limit";
        keeper.stop();
    }
    SetStreamPieceMemory(nullptr);
    EXPECT_EQ(budget.streamHeld(), 0u);
}

}  // namespace
}  // namespace trlab
