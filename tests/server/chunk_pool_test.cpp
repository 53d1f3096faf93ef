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
// outside its reserve (charged), and the rest goes back to the system at once.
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
            EXPECT_EQ(pool.mappedChunks(), c.keptAfter);
            EXPECT_EQ(budget.used(), c.charged);
            // Taken again: no new mapping, and the charge goes with what leaves the pool.
            chunks = takeMany(pool, static_cast<int>(c.keptAfter));
            EXPECT_EQ(pool.mappedChunks(), c.keptAfter);
            EXPECT_EQ(budget.used(), 0u);
            giveAll(pool, chunks);
        }
        EXPECT_EQ(budget.used(), 0u) << "a pool gives back its charge when it goes";
    }
}

// A pool in steady use keeps its chunks; what lay unused for a whole interval goes back in one
// step, down to the floor.
TEST(ChunkPool, GivesBackWhatLayUnusedForAnIntervalInOneStep) {
    ManualClock clock;
    ChunkPool pool(64 * kChunk, 2 * kChunk, nullptr, [&] { return clock.now; });
    auto chunks = takeMany(pool, 40);
    giveAll(pool, chunks);
    ASSERT_EQ(pool.keptChunks(), 40u);
    // Ten chunks go round all the time, over three intervals.
    for (int step = 0; step < 30; ++step) {
        clock.now += ChunkPool::kTrimInterval / 10;
        auto busy = takeMany(pool, 10);
        giveAll(pool, busy);
    }
    // The 30 never taken were let go at the first interval's end, but for the floor; the ten
    // in use stay. They are unmapped only when a thread that holds no lock asks for it.
    EXPECT_EQ(pool.mappedChunks(), 40u);
    pool.unmapLetGo();
    EXPECT_EQ(pool.mappedChunks(), 10u + 2u);
    clock.now += 2 * ChunkPool::kTrimInterval;
    auto one = takeMany(pool, 1);  // a look at the pool: the interval has ended
    giveAll(pool, one);
    clock.now += ChunkPool::kTrimInterval;
    one = takeMany(pool, 1);
    giveAll(pool, one);
    pool.unmapLetGo();
    EXPECT_EQ(pool.keptChunks(), 2u + 1u) << "down to the floor, and the one taken to look";
}

// A taker gets a chunk that was let go and waits to be unmapped before a new mapping.
TEST(ChunkPool, LendsAChunkLetGoBeforeANewOne) {
    ManualClock clock;
    ChunkPool pool(64 * kChunk, 0, nullptr, [&] { return clock.now; });
    auto chunks = takeMany(pool, 8);
    giveAll(pool, chunks);
    clock.now += ChunkPool::kTrimInterval;
    auto look = takeMany(pool, 1);  // the first interval ends: all were lent in it
    giveAll(pool, look);
    clock.now += ChunkPool::kTrimInterval;
    chunks = takeMany(pool, 8);  // the second ends: seven lay unused and are let go first
    EXPECT_EQ(pool.mappedChunks(), 8u) << "no new mapping while let-go chunks wait";
    giveAll(pool, chunks);
    pool.unmapLetGo();
    EXPECT_EQ(pool.mappedChunks(), 8u) << "none were left to unmap";
}

}  // namespace
}  // namespace trlab
