#include "server/memory/chunk_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "server/memory/session_memory_budget.h"

namespace trlab {
namespace {

constexpr std::size_t kChunk = ChunkPool::kChunkSize;

struct ManualClock {
    ChunkPool::Clock::time_point now{};
};

std::vector<unsigned char*> takeMany(ChunkPool& pool, int count) {
    std::vector<unsigned char*> chunks;
    for (int i = 0; i < count; ++i) {
        chunks.push_back(pool.take());
        EXPECT_NE(chunks.back(), nullptr);
        chunks.back()[kChunk - 1] = 1;  // written whole, as a ring uses it
    }
    return chunks;
}

void giveAll(ChunkPool& pool, std::vector<unsigned char*>& chunks) {
    for (unsigned char* chunk : chunks) {
        pool.give(chunk);
    }
    chunks.clear();
}

// What comes back is kept up to the allowance, beyond it only as far as the budget has room
// outside its reserve (charged), and the rest is let go: unmapped by the next maintenance.
TEST(ChunkPool, KeepsUpToItsAllowanceAndBeyondOnlyWithinTheBudget) {
    struct Case {
        std::size_t budgetBytes;  // 0: no budget
        std::size_t keptAfter;
        std::size_t charged;
    };
    // 4 chunks of allowance, 12 given back; a budget of 16 chunks keeps its last eighth (2).
    for (const Case& c :
         {Case{0, 4, 0}, Case{16 * kChunk, 12, 8 * kChunk}, Case{8 * kChunk, 4 + 7, 7 * kChunk}}) {
        SCOPED_TRACE(testing::Message() << "budget " << c.budgetBytes);
        SessionMemoryBudget budget(c.budgetBytes);
        {
            ManualClock clock;
            ChunkPool pool(4 * kChunk, 0, c.budgetBytes > 0 ? &budget : nullptr,
                           [&] { return clock.now; });
            auto chunks = takeMany(pool, 12);
            EXPECT_EQ(pool.mappedChunks(), 12u);
            giveAll(pool, chunks);
            EXPECT_EQ(pool.keptChunks(), c.keptAfter);
            EXPECT_EQ(pool.mappedChunks(), 12u) << "a giver never unmaps";
            EXPECT_EQ(budget.used(), c.charged);
            pool.maintain();
            EXPECT_EQ(pool.mappedChunks(), c.keptAfter);
            // Taken again: no new mapping, and the charge goes with what leaves the pool.
            chunks = takeMany(pool, static_cast<int>(c.keptAfter));
            EXPECT_EQ(pool.mappedChunks(), c.keptAfter);
            EXPECT_EQ(budget.used(), 0u);
            giveAll(pool, chunks);
        }
        EXPECT_EQ(budget.used(), 0u) << "a pool gives back its charge when it goes";
    }
}

// Spare chunks (beyond the allowance) take only room that nothing else uses: stream data
// held counts, as it is not for a cache to push out; they go at once when the room is needed
// (letSpareGo), and none is kept while stream data gives way.
TEST(ChunkPool, SpareChunksTakeOnlyRoomNothingElseUsesAndGoWhenItIsNeeded) {
    SessionMemoryBudget budget(16 * kChunk);  // a reserve of 2
    budget.noteStream(8 * kChunk, 0);
    {
        ManualClock clock;
        ChunkPool pool(4 * kChunk, 0, &budget, [&] { return clock.now; });
        auto chunks = takeMany(pool, 12);
        giveAll(pool, chunks);
        EXPECT_EQ(pool.keptChunks(), 4u + 6u);
        EXPECT_EQ(budget.spare(), 6 * kChunk);
        pool.letSpareGo();
        EXPECT_EQ(pool.keptChunks(), 4u);
        EXPECT_EQ(budget.spare(), 0u);
        pool.maintain();
        EXPECT_EQ(pool.mappedChunks(), 4u) << "what was let go is unmapped";

        chunks = takeMany(pool, 8);
        pool.keepNoSpare(true);
        giveAll(pool, chunks);
        EXPECT_EQ(pool.keptChunks(), 4u) << "no spare while stream data gives way";
        pool.keepNoSpare(false);
    }
    EXPECT_EQ(budget.spare(), 0u);
    budget.noteStream(0, 8 * kChunk);
}

// Chunks given back and not taken again go back to the system within the stated time by
// maintenance alone (no take or give meanwhile), down to the floor, and their charge with
// them; until maintenance runs, nothing is unmapped however much time has passed.
TEST(ChunkPool, GivesBackWhatIsNotTakenAgainWithinItsTimeByMaintenanceAlone) {
    constexpr std::size_t kFloor = 2;
    constexpr std::size_t kAllowance = 8;
    for (const bool charged : {false, true}) {
        SCOPED_TRACE(charged ? "beyond the allowance, charged" : "within the allowance");
        SessionMemoryBudget budget(64 * kChunk);
        ManualClock clock;
        ChunkPool pool(kAllowance * kChunk, kFloor * kChunk, &budget, [&] { return clock.now; });
        const int count = charged ? 30 : static_cast<int>(kAllowance);
        // Given back at an awkward moment: just after an interval began.
        pool.maintain();
        clock.now += ChunkPool::kMaintenancePeriod / 5;
        auto chunks = takeMany(pool, count);
        giveAll(pool, chunks);
        ASSERT_EQ(pool.keptChunks(), static_cast<std::size_t>(count));
        EXPECT_EQ(budget.used(), (count - kAllowance) * kChunk);

        // Time passes while takers and givers stay away: nothing goes without maintenance.
        clock.now += 10 * ChunkPool::kLetGoWithin;
        EXPECT_EQ(pool.mappedChunks(), static_cast<std::size_t>(count));
        clock.now -= 10 * ChunkPool::kLetGoWithin;

        // Maintenance every period, nothing else.
        const auto given = clock.now;
        while (clock.now - given < ChunkPool::kLetGoWithin) {
            clock.now += ChunkPool::kMaintenancePeriod;
            pool.maintain();
        }
        EXPECT_EQ(pool.mappedChunks(), kFloor);
        EXPECT_EQ(pool.keptChunks(), kFloor);
        EXPECT_EQ(budget.used(), 0u) << "the charge goes with what is let go";
    }
}

// A pool in steady use keeps what it uses: only what lay unused for a whole interval goes.
TEST(ChunkPool, KeepsWhatGoesRoundAndLetsTheRestGo) {
    ManualClock clock;
    ChunkPool pool(64 * kChunk, 2 * kChunk, nullptr, [&] { return clock.now; });
    auto chunks = takeMany(pool, 40);
    giveAll(pool, chunks);
    // Ten chunks go round all the time, over several intervals, with maintenance between.
    for (int step = 0; clock.now < ChunkPool::Clock::time_point{} + 3 * ChunkPool::kTrimInterval;
         ++step) {
        clock.now += ChunkPool::kMaintenancePeriod;
        auto busy = takeMany(pool, 10);
        giveAll(pool, busy);
        pool.maintain();
    }
    EXPECT_EQ(pool.mappedChunks(), 10u + 2u) << "the ten in use and the floor";
    // A burst finds the ten still there, and takes no new mapping for them.
    auto busy = takeMany(pool, 12);
    EXPECT_EQ(pool.mappedChunks(), 12u);
    giveAll(pool, busy);
}

// A reader that lags now and then beside a running stream: the chunks its lag took stay kept
// (as spare beyond the allowance) while the stream runs, so that its next lag maps nothing
// anew, and go once no lag has taken them for the mark's span; when the streams stop, they go
// within kLetGoWithin as any chunk nobody takes.
TEST(ChunkPool, KeepsWhatALagTookWhileStreamsRunAndLetsItGoAfterTheMarksSpan) {
    constexpr int kLag = 40;
    for (const bool streamsStop : {false, true}) {
        SCOPED_TRACE(streamsStop ? "the streams stop after the lags" : "the streams run on");
        SessionMemoryBudget budget(1024 * kChunk);
        ManualClock clock;
        ChunkPool pool(4 * kChunk, 0, &budget, [&] { return clock.now; });
        // `ms` of time in maintenance steps; the stream step takes a chunk of the stock at each
        // while it runs, and its piece is given back at once (a reader that keeps up).
        const auto run = [&](int ms, bool stream) {
            for (int t = 0; t < ms; t += 50) {
                clock.now += ChunkPool::kMaintenancePeriod;
                if (stream) {
                    std::vector<unsigned char*> piece;
                    pool.fillStock(1);
                    ASSERT_TRUE(pool.takeStock(1, piece));
                    budget.noteStream(0, kChunk);  // as the piece that took it would
                    giveAll(pool, piece);
                }
                pool.maintain();
            }
        };
        // A lag: the reader holds the pieces of half a second, then catches up.
        const auto lag = [&]() {
            auto held = takeMany(pool, kLag);
            run(500, true);
            giveAll(pool, held);
        };
        ASSERT_NO_FATAL_FAILURE(run(1000, true));
        ASSERT_NO_FATAL_FAILURE(lag());
        const std::size_t mapped = pool.mappedChunks();
        for (int i = 0; i < 4; ++i) {  // every 3 s
            ASSERT_NO_FATAL_FAILURE(run(2500, true));
            const std::uint64_t unready = pool.unreadyTakes();
            ASSERT_NO_FATAL_FAILURE(lag());
            EXPECT_EQ(pool.unreadyTakes(), unready) << "lag " << i << " found its chunks kept";
        }
        EXPECT_EQ(pool.mappedChunks(), mapped);
        EXPECT_GE(budget.spare(), (kLag - 4) * kChunk) << "kept beyond the allowance as spare";

        const auto lastLag = clock.now;
        if (streamsStop) {
            ASSERT_NO_FATAL_FAILURE(run(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            ChunkPool::kLetGoWithin)
                                            .count(),
                                        false));
        } else {
            ASSERT_NO_FATAL_FAILURE(run(25000, true));
            EXPECT_GE(pool.keptChunks(), static_cast<std::size_t>(kLag)) << "within the span";
            while (clock.now - lastLag < ChunkPool::kMarkSpan + ChunkPool::kLetGoWithin) {
                ASSERT_NO_FATAL_FAILURE(run(50, true));
            }
        }
        EXPECT_LE(pool.keptChunks(), 1u);
        EXPECT_LE(pool.mappedChunks(), 2u);
        EXPECT_EQ(budget.spare(), pool.stockChunks() * kChunk);
    }
}

// Whether every page of the chunk is resident.
bool resident(const unsigned char* chunk) {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages(kChunk / page);
    if (::mincore(const_cast<unsigned char*>(chunk), kChunk, pages.data()) != 0) {
        return false;
    }
    return std::all_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
}

// A keeper that only counts how often it was asked.
struct CountingKeeper final : ChunkPool::Keeper {
    void ask() override { ++asks; }
    void askHere() override { ++asks; }
    bool keepsStock() const override { return true; }
    int asks = 0;
};

// The stream step's stock: filled ahead with chunks whose pages are all resident (kept chunks
// first, whatever their user touched of them, then new ones), charged as spare; taken all or
// none, never by a new mapping; a taker that finds too few, or leaves fewer than the low mark,
// asks the keeper; what it did not use goes back.
TEST(ChunkPool, TheStockIsReadyAheadAndTakenAllOrNone) {
    SessionMemoryBudget budget(64 * kChunk);
    {
        ManualClock clock;
        ChunkPool pool(8 * kChunk, 0, &budget, [&] { return clock.now; });
        CountingKeeper keeper;
        pool.setKeeper(&keeper);
        // Two chunks come back with only their first page written, as an answer leaves them.
        std::vector<unsigned char*> chunks{pool.take(), pool.take()};
        for (unsigned char* chunk : chunks) {
            ::madvise(chunk, kChunk, MADV_DONTNEED);
            chunk[0] = 1;
        }
        giveAll(pool, chunks);
        keeper.asks = 0;

        EXPECT_EQ(pool.fillStock(6), 6u);
        EXPECT_EQ(pool.keptChunks(), 0u) << "kept chunks first";
        EXPECT_EQ(pool.mappedChunks(), 6u);
        EXPECT_EQ(budget.spare(), 6 * kChunk);
        pool.setStockLow(2);

        std::vector<unsigned char*> taken;
        EXPECT_FALSE(pool.takeStock(7, taken));
        EXPECT_TRUE(taken.empty()) << "all or none";
        EXPECT_EQ(pool.takeStockAsked(), 7u);
        EXPECT_EQ(keeper.asks, 1);
        ASSERT_TRUE(pool.takeStock(5, taken));
        ASSERT_EQ(taken.size(), 5u);
        for (const unsigned char* chunk : taken) {
            EXPECT_TRUE(resident(chunk)) << "no page left to fault in by the taker";
        }
        EXPECT_EQ(keeper.asks, 2) << "below the low mark";
        EXPECT_EQ(pool.mappedChunks(), 6u) << "a stock taker never maps";
        EXPECT_EQ(pool.stockTaken(), 5u);
        EXPECT_EQ(budget.spare(), 1 * kChunk);
        EXPECT_EQ(budget.streamHeld(), 5 * kChunk) << "their charge now stream data";

        std::vector<unsigned char*> unused(taken.end() - 2, taken.end());
        taken.resize(3);
        pool.returnStock(unused);
        EXPECT_EQ(pool.stockChunks(), 3u);
        EXPECT_EQ(budget.spare(), 3 * kChunk);
        EXPECT_EQ(budget.streamHeld(), 3 * kChunk);
        giveAll(pool, taken);
        budget.noteStream(0, 3 * kChunk);  // as the pieces that took them would
        pool.shrinkStock(3 * kChunk);
        EXPECT_EQ(pool.stockChunks(), 0u);
        EXPECT_EQ(pool.keptChunks(), 6u) << "within the allowance, kept for any taker";
        EXPECT_EQ(budget.spare(), 0u);
        pool.setKeeper(nullptr);
    }
    EXPECT_EQ(budget.used(), 0u);
}

// The stock grows only into what stream data may hold: what transient data leaves of the
// limit, or the newest kStreamKept while transient data is past it; beyond that only when
// asked to go past the limit (a block that waits for it).
TEST(ChunkPool, TheStockTakesOnlyWhatStreamDataMayHold) {
    constexpr std::uint64_t kMiB = 1u << 20;
    struct Case {
        std::uint64_t transient;
        std::uint64_t stream;
        std::size_t added;
    };
    constexpr std::uint64_t kLimit = 16 * kMiB;
    const std::size_t kept = SessionMemoryBudget::kStreamKept / kChunk;
    for (const Case& c :
         {Case{0, 0, kLimit / kChunk}, Case{12 * kMiB, 2 * kMiB, 2 * kMiB / kChunk},
          Case{20 * kMiB, kMiB, kept - kMiB / kChunk}, Case{20 * kMiB, 5 * kMiB, 0}}) {
        SCOPED_TRACE(testing::Message() << c.transient << " transient, " << c.stream << " stream");
        SessionMemoryBudget budget(kLimit);
        budget.forceCharge(SessionMemoryBudget::Kind::Transient, c.transient);
        budget.noteStream(c.stream, 0);
        {
            ChunkPool pool(0, 0, &budget);
            EXPECT_EQ(pool.fillStock(kLimit / kChunk + 10), c.added);
            EXPECT_EQ(pool.fillStock(3, true), 3u) << "past the limit when asked to";
            EXPECT_EQ(budget.spare(), (c.added + 3) * kChunk);
        }
        EXPECT_EQ(budget.spare(), 0u);
        budget.release(SessionMemoryBudget::Kind::Transient, c.transient);
        budget.noteStream(0, c.stream);
    }
}

// A taker gets a kept chunk, then one of the stock, then one let go; a new mapping only when
// there is none of these, and then the keeper is asked to stock up.
TEST(ChunkPool, ATakerMapsOnlyWhenNothingIsReady) {
    ChunkPool pool(1 * kChunk, 0);
    CountingKeeper keeper;
    pool.setKeeper(&keeper);
    ASSERT_EQ(pool.fillStock(2), 2u);
    auto chunks = takeMany(pool, 4);  // the two of the stock, then two new ones
    EXPECT_EQ(pool.unreadyTakes(), 2u);
    EXPECT_EQ(keeper.asks, 2);
    giveAll(pool, chunks);  // one kept, three let go
    chunks = takeMany(pool, 4);
    EXPECT_EQ(pool.unreadyTakes(), 2u) << "a kept one and those let go, no new mapping";
    EXPECT_EQ(pool.mappedChunks(), 4u);
    giveAll(pool, chunks);
    pool.setKeeper(nullptr);
}

// A taker gets a chunk that was let go and waits to be unmapped before a new mapping.
TEST(ChunkPool, LendsAChunkLetGoBeforeANewOne) {
    ManualClock clock;
    ChunkPool pool(2 * kChunk, 0, nullptr, [&] { return clock.now; });
    auto chunks = takeMany(pool, 8);
    giveAll(pool, chunks);  // two kept, six let go
    chunks = takeMany(pool, 8);
    EXPECT_EQ(pool.mappedChunks(), 8u) << "no new mapping while let-go chunks wait";
    giveAll(pool, chunks);
    chunks = takeMany(pool, 2);
    pool.maintain();
    EXPECT_EQ(pool.mappedChunks(), 2u) << "what was let go is unmapped, what is lent stays";
    giveAll(pool, chunks);
}

// At the end of a run everything the pool keeps, stocks or let go is unmapped at once, with its
// charge; what is lent stays, and the pool still lends afterwards.
TEST(ChunkPool, ReleasesAllItHoldsButWhatIsLent) {
    SessionMemoryBudget budget(64 * kChunk);
    {
        ManualClock clock;
        ChunkPool pool(2 * kChunk, 0, &budget, [&] { return clock.now; });
        CountingKeeper keeper;
        pool.setKeeper(&keeper);
        auto chunks = takeMany(pool, 8);
        auto lent = takeMany(pool, 2);
        giveAll(pool, chunks);  // kept, some beyond the allowance as spare
        pool.letSpareGo();      // let go, not yet unmapped
        chunks = takeMany(pool, 2);
        giveAll(pool, chunks);
        ASSERT_EQ(pool.fillStock(3), 3u);
        chunks = takeMany(pool, 2);
        giveAll(pool, chunks);
        ASSERT_GT(pool.keptChunks(), 0u);
        ASSERT_GT(budget.used(), 0u);
        ASSERT_GT(pool.mappedChunks(), 2u + 3u);

        pool.releaseAll();
        EXPECT_EQ(pool.mappedChunks(), 2u);
        EXPECT_EQ(pool.keptChunks(), 0u);
        EXPECT_EQ(pool.stockChunks(), 0u);
        EXPECT_EQ(budget.used(), 0u);
        lent[0][0] = 2;  // still mapped
        giveAll(pool, lent);
        chunks = takeMany(pool, 3);
        EXPECT_EQ(pool.mappedChunks(), 3u);
        giveAll(pool, chunks);
        pool.setKeeper(nullptr);
    }
    EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace trlab
