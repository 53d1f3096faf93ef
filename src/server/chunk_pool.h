// Fixed-size chunks of memory, lent to the sessions' write rings and taken back, so that a
// session that keeps up with its client goes on writing into memory that is already resident
// instead of faulting in and zeroing fresh pages for every block.
//
// take() and give() only move chunks between the pool's lists; they never unmap, so that a
// giver holding a lock others wait for (a session's lock, the trees lock under which the
// dispatcher writes) never waits on the system meanwhile. What comes back is kept for the next
// taker, up to an allowance, and beyond it in room of the budget that nothing else uses,
// outside its reserve (those chunks charged to it as spare, so that sessions that lag together
// and catch up again find their chunks still there, and let go at once when what the sessions
// hold needs the room: letSpareGo); beyond that it is let go. A new chunk is mapped only when
// none is kept, so the pool never holds more than the sessions held at their most. A taker gets a
// kept chunk first, then one let go and not yet unmapped, and only then a new mapping.
//
// maintain() does the rest, on one thread that holds no lock others wait for (the listener's,
// every step, so every 50 ms at the most while no client arrives): at the end of each trim
// interval it lets go the kept chunks that lay unused for the whole interval, down to a small
// floor kept for the next burst, and gives back their charge; then it unmaps all that is let
// go, in one step (spread over many calls, the unmapping held the streams up for longer).
// Memory the sessions give back and nobody takes again thus goes back to the system within
// kLetGoWithin (two trim intervals, each ending at the first maintenance after it), with no
// client activity at all.
//
// Ownership: owns the chunks it keeps or has let go and the mapping of every chunk it lent; a
//   taker owns a chunk until it gives it back. The process-wide pool (SessionChunkPool()) is
//   never destroyed; a pool of one's own must outlive every chunk it lent.
// Thread-safety: take(), give() and the counts may be called from any thread; maintain() from
//   one thread at a time. One lock, never held while the system maps or unmaps memory.
#pragma once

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
    // Just under a second: the chunks of readers that lag now and then are not unmapped and
    // mapped anew between their lags (at half a second, a fast reader beside busy ones came
    // late), and what nobody takes again still goes back within two seconds.
    static constexpr Clock::duration kTrimInterval = std::chrono::milliseconds(900);
    // How often maintain() is called at the least (the listener's step).
    static constexpr Clock::duration kMaintenancePeriod = std::chrono::milliseconds(50);
    // A chunk given back and not taken again is unmapped (or left in the floor) within this.
    static constexpr Clock::duration kLetGoWithin = 2 * (kTrimInterval + kMaintenancePeriod);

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
    // Lets go what lay unused for the trim interval just ended (if it has), then unmaps all
    // that is let go. Call it every kMaintenancePeriod, holding no lock that others wait for;
    // cheap when there is nothing to do.
    void maintain();
    // Lets go the chunks kept beyond the allowance (charged to the budget) and gives back
    // their charge; they are unmapped at the next maintain(). Any thread.
    void letSpareGo();

    // Chunks kept for the next taker, and chunks mapped (lent, kept, or let go and not yet
    // unmapped).
    std::size_t keptChunks() const;
    std::size_t mappedChunks() const;

  private:
    // Lets the chunks unused for the last interval go, when the interval has ended. The
    // caller holds the lock.
    void trimIfDue();

    // Gives back the charge of kept chunks beyond the allowance down to `kept`. The caller
    // holds the lock.
    void settleCharge(std::size_t kept);

    const std::size_t allowance_;  // chunks
    SessionMemoryBudget* const budget_;
    const std::size_t floor_;  // chunks
    const std::function<Clock::time_point()> now_;
    mutable std::mutex lock_;
    std::vector<unsigned char*> kept_;   // guarded by lock_; the most recently given last
    std::vector<unsigned char*> letGo_;  // still mapped; guarded by lock_
    std::size_t mapped_ = 0;             // guarded by lock_
    // The fewest chunks kept at any time since the interval began; guarded by lock_.
    std::size_t leastKept_ = 0;
    Clock::time_point intervalStart_;  // guarded by lock_
};

// The pool of the sessions' buffers (their write rings, receive buffers and stream pieces):
// 16 MiB of allowance and more as spare within the sessions' budget (SessionMemory()), 1 MiB
// kept at the least.
ChunkPool& SessionChunkPool();

}  // namespace trlab
