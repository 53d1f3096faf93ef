#include "server/chunk_pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/session_memory_budget.h"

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

}  // namespace
}  // namespace trlab
