// Fixed-size chunks of memory, lent to the sessions' write rings and taken back, so that a
// session that keeps up with its client goes on writing into memory that is already resident
// instead of faulting in and zeroing fresh pages for every block.
//
// What comes back is kept for the next taker, up to an allowance (what the sessions may hold
// beyond their memory budget), and beyond it as far as the budget has room outside its
// reserve (those chunks charged to it, so that sessions that lag together and catch up again
// find their chunks still there); beyond that a chunk goes back to the system at once.
// Chunks that lay unused in the pool for a whole trim interval are let go together at its end
// (looked at whenever a chunk is taken or given back), down to a small floor kept for the next
// burst: a pool that saw much use and then little shrinks within two intervals, in one step per
// interval, never page by page. What is let go is unmapped by unmapLetGo(), which the
// listener's thread calls every step: take() and give() are called with locks held that others
// wait for (the dispatcher writes under the trees lock), and unmapping the chunks of sixteen
// clients that had left took the system a fifth of a second, every stream waiting meanwhile.
// A taker gets a chunk that waits to be unmapped before a new one.
//
// Ownership: owns the chunks it keeps and the mapping of every chunk it lent; a taker owns a
//   chunk until it gives it back. The process-wide pool (SessionChunkPool()) is never
//   destroyed; a pool of one's own must outlive every chunk it lent.
// Thread-safety: take() and give() may be called from any thread; one lock, never held while
//   the system maps or unmaps memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace trlab {

class SessionMemoryBudget;

class ChunkPool {
  public:
    using Clock = std::chrono::steady_clock;

    // 64 KiB: small enough that a session holding a few answers holds little, large enough
    // that a stream block of a few ms of samples fills one or two.
    static constexpr std::size_t kChunkSize = 64u << 10;
    static constexpr Clock::duration kTrimInterval = std::chrono::seconds(1);

    // Keeps up to `allowanceBytes` of chunks that came back, and more charged to `budget`
    // (none without one), of which `floorBytes` stay even when unused. `now` is the pool's
    // clock (tests step it by hand).
    ChunkPool(std::size_t allowanceBytes, std::size_t floorBytes,
              SessionMemoryBudget* budget = nullptr,
              std::function<Clock::time_point()> now = Clock::now);
    ~ChunkPool();
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    // A chunk of kChunkSize bytes (content undefined), or null when the system has no memory.
    unsigned char* take();
    void give(unsigned char* chunk);
    // Unmaps the chunks let go, all at once (spread over many calls, the unmapping held up the
    // stream for longer). Call it holding no lock that others wait for; cheap when there are
    // none.
    void unmapLetGo();

    // Chunks kept for the next taker, and chunks mapped (lent, kept, or let go and not yet
    // unmapped).
    std::size_t keptChunks() const;
    std::size_t mappedChunks() const;

  private:
    // Lets the chunks unused for the last interval go (for unmapLetGo), when the interval has
    // ended. The caller holds the lock.
    void trimIfDue();

    // Gives back the charge of kept chunks beyond the allowance down to `kept`. The caller
    // holds the lock.
    void settleCharge(std::size_t kept);

    const std::size_t allowance_;  // chunks
    SessionMemoryBudget* const budget_;
    const std::size_t floor_;      // chunks
    const std::function<Clock::time_point()> now_;
    mutable std::mutex lock_;
    std::vector<unsigned char*> kept_;  // guarded by lock_; the most recently given last
    std::vector<unsigned char*> letGo_;  // still mapped; guarded by lock_
    std::atomic<bool> anyLetGo_{false};  // letGo_ is not empty (a look without the lock)
    std::size_t mapped_ = 0;            // guarded by lock_
    // The fewest chunks kept at any time since the interval began; guarded by lock_.
    std::size_t leastKept_ = 0;
    Clock::time_point intervalStart_;  // guarded by lock_
};

// The pool of the sessions' write rings: 16 MiB of allowance (part of the slack the sessions'
// memory budget states) and more within the sessions' budget (SessionMemory()), 1 MiB kept at
// the least.
ChunkPool& SessionChunkPool();

}  // namespace trlab
