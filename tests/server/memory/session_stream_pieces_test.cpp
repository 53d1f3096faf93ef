// The sessions' stream piece memory: a chunk a piece leaves refills the keeper's stock while the
// stock is short and the sessions are far from their limit, and goes back to the pool near it;
// either way its charge moves whole (stream data no more; spare in the stock).
#include "server/memory/session_stream_pieces.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "server/memory/memory_keeper.h"
#include "../server_test_support.h"

namespace trlab {
namespace {

using testing_support::waitFor;

constexpr std::size_t kChunk = ChunkPool::kChunkSize;
constexpr std::uint64_t kMiB = 1u << 20;

// The keeper's clock: stands still, and while held stops the keeper's round that looks at it
// (before it fills the stock), so that the test alone moves chunks meanwhile.
class HeldClock {
  public:
    MemoryKeeper::Clock::time_point now() {
        std::unique_lock<std::mutex> hold(lock_);
        if (held_) {
            ++waiting_;
            changed_.notify_all();
            changed_.wait(hold, [&] { return !held_; });
            --waiting_;
        }
        return MemoryKeeper::Clock::time_point{};
    }
    void hold() {
        std::lock_guard<std::mutex> guard(lock_);
        held_ = true;
    }
    void waitUntilHolding() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [&] { return waiting_ > 0; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            held_ = false;
        }
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    int waiting_ = 0;
};

TEST(SessionStreamPieces, AFreedPieceRefillsAShortStockFarFromTheLimitOnly) {
    struct Case {
        const char* name;
        std::uint64_t transient;  // what the sessions' answers hold meanwhile
        bool toStock;
    };
    const Case cases[] = {
        {"far from the limit", 0, true},
        {"in the limit's last eighth", 15 * kMiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionMemoryBudget budget(16 * kMiB);
        ChunkPool pool(16 * kMiB, kMiB, &budget);
        HeldClock clock;
        MemoryKeeper keeper(pool, budget, [&] { return clock.now(); });
        SessionStreamPieceMemory memory(pool, budget, &keeper);
        SetStreamPieceMemory(&memory);
        keeper.start();
        const std::size_t target = MemoryKeeper::kLeastStock;  // the clock stands: no rate
        ASSERT_TRUE(waitFor([&] { return pool.stockChunks() == target; }));
        clock.hold();
        pool.askKeeper();
        clock.waitUntilHolding();
        budget.forceCharge(SessionMemoryBudget::Kind::Transient, c.transient);

        std::vector<StreamPieceRef> pieces;
        {
            StreamPieceReservation reservation;
            ASSERT_TRUE(reservation.add(target));
            for (std::size_t i = 0; i < target; ++i) {
                pieces.push_back(StreamPiece::make(StreamPiece::kMostBytes, &reservation));
                ASSERT_TRUE(pieces.back());
                pieces.back()->setLength(StreamPiece::kMostBytes);
            }
        }
        ASSERT_EQ(pool.stockChunks(), 0u);
        const std::size_t kept = pool.keptChunks();
        EXPECT_EQ(budget.streamHeld(), target * kChunk);
        pieces.clear();

        EXPECT_EQ(budget.streamHeld(), 0u);
        if (c.toStock) {
            EXPECT_EQ(pool.stockChunks(), target);
            EXPECT_EQ(pool.keptChunks(), kept);
            EXPECT_EQ(budget.spare(), target * kChunk) << "the stock is charged as spare";
        } else {
            EXPECT_EQ(pool.stockChunks(), 0u);
            EXPECT_EQ(pool.keptChunks(), kept + target);
            EXPECT_EQ(budget.spare(), 0u) << "kept within the pool's allowance, uncharged";
        }
        clock.release();
        keeper.stop();
        SetStreamPieceMemory(nullptr);
        budget.release(SessionMemoryBudget::Kind::Transient, c.transient);
    }
}

}  // namespace
}  // namespace trlab
