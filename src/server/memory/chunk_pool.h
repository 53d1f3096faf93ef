// Fixed-size chunks of memory, lent to the sessions' write rings, receive buffers and stream
// pieces and taken back, so that a session that keeps up with its client goes on writing into
// memory that is already resident instead of faulting in and zeroing fresh pages for every block.
// A chunk not lent is:
//   - kept, for the next taker: what came back, up to an allowance, and beyond it in room of the
//     budget nothing else uses, outside its reserve (charged as spare, so that sessions that lag
//     together and catch up find their chunks still there; let go at once when the sessions need
//     the room);
//   - in the stock, made resident by the pool's keeper (server/memory/memory_keeper.h) ahead of
//     the dispatcher's stream step and charged as spare, so that the stream step takes what it
//     needs (takeStock, all or none) without mapping, faulting pages in or waiting for anything
//     but the pool's lock;
//   - let go, to be unmapped by the next maintenance.
// A taker gets a kept chunk, else one of the stock, else one let go and not yet unmapped, and
// maps a new one only when there is none (asking the keeper to stock up). So a giver or taker
// holding a lock others wait for (a session's lock, the trees lock) does not wait on the system
// while the keeper keeps up.
//
// Maintenance, at least every kMaintenancePeriod: at the end of each trim interval
// (kTrimInterval) the kept chunks that lay unused for the whole interval beyond the mark are let
// go, down to a floor kept for the next burst, their charge given back; then all that is let go
// is unmapped, in one step, neighbouring chunks in one call. The mark, while streams run: the
// most chunks lent at once in the last kMarkSpan, less those lent now. A reader that lags now
// and then thus finds at its next lag, resident, the memory its last one took; what no lag took
// for kMarkSpan goes. An interval in which no stream took any chunk clears the mark, so memory
// that nobody takes again goes back to the system within kLetGoWithin (two trim intervals, each
// ending at the first maintenance after it), with no client activity at all.
//
// Guarantees: take() and give() only move chunks between the lists, and take() maps a chunk
//   only when none is ready; takeStock() never maps and waits for nothing but the pool's lock.
// Ownership: owns the chunks it keeps, stocks or has let go and the mapping of every chunk it
//   lent; a taker owns a chunk until it gives it back. The process-wide pool
//   (SessionChunkPool()) is never destroyed; a pool of one's own must outlive every chunk it lent
//   and its keeper.
// Thread-safety: take(), give(), takeStock(), returnStock() and the counts may be called from
//   any thread; fillStock(), shrinkStock() and maintain() from one thread at a time (the
//   keeper's). One lock, never held while the system maps, unmaps or faults pages in.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
    // How often maintain() is called at the least (the keeper's step).
    static constexpr Clock::duration kMaintenancePeriod = std::chrono::milliseconds(50);
    // A chunk given back and not taken again is unmapped (or left in the floor) within this.
    static constexpr Clock::duration kLetGoWithin = 2 * (kTrimInterval + kMaintenancePeriod);
    // How long the mark remembers what was lent, in steps: a lag's chunks stay kept for 25 to
    // 30 s after it while streams run (a lab's reader that lags every few seconds, or now and
    // then on a busy computer), then go unless a lag took them again.
    static constexpr Clock::duration kMarkStep = std::chrono::seconds(5);
    static constexpr std::size_t kMarkSteps = 6;
    static constexpr Clock::duration kMarkSpan = kMarkStep * kMarkSteps;

    // What keeps the pool's stock and makes room in its budget: asked by a taker that found the
    // stock short or nothing ready, and by whoever took the budget past its limit.
    class Keeper {
      public:
        // Asks for a round; never runs one on the caller's thread: any thread, holding any lock.
        virtual void ask() = 0;
        // The same from a thread that holds no lock: a keeper with no thread of its own runs the
        // round here.
        virtual void askHere() = 0;
        // Whether a thread of its own keeps the stock (else takeStock finds none).
        virtual bool keepsStock() const = 0;

      protected:
        ~Keeper() = default;
    };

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

    // The stream step's side: `count` chunks of the stock, appended to `out`, all or none; they
    // are the taker's from then on, their charge stream data instead of spare (counted as stream
    // before it leaves the spare: what moves with the data never looks lower meanwhile). False,
    // with nothing taken, when the stock has fewer: the keeper is asked for them (it is asked
    // too when the stock falls below its low mark). Never maps, never waits for anything but the
    // pool's lock.
    bool takeStock(std::size_t count, std::vector<unsigned char*>& out);
    // Puts back chunks takeStock gave and the taker did not use, into the stock, their charge
    // spare again; empties `chunks`.
    void returnStock(std::vector<unsigned char*>& chunks);

    // The keeper's side. Adds up to `count` chunks to the stock as far as the budget lets it grow
    // (SessionMemoryBudget::tryChargeStock; with `pastLimit`, whatever it says): kept chunks
    // first, made resident, then new ones, mapped in one run and populated. Returns how many it
    // added.
    std::size_t fillStock(std::size_t count, bool pastLimit = false);
    // Lets up to `bytes` of the stock go, with their charge (kept within the allowance, else
    // let go): the room is needed for more than the next stream blocks.
    void shrinkStock(std::uint64_t bytes);
    // The stock's low mark: a takeStock that leaves fewer asks the keeper.
    void setStockLow(std::size_t chunks);
    // The most chunks a takeStock asked for and did not find since the last call (0: none was
    // short).
    std::size_t takeStockAsked();
    // Chunks takeStock handed out since the pool was made.
    std::uint64_t stockTaken() const { return stockTaken_.load(std::memory_order_relaxed); }
    // While on, chunks given back are not kept as spare (the keeper, while stream data gives
    // way: they would take the room again).
    void keepNoSpare(bool on) { noSpare_.store(on, std::memory_order_relaxed); }
    // Lets go what lay unused for the trim interval just ended (if it has) beyond the mark,
    // then unmaps all that is let go. Call it every kMaintenancePeriod, holding no lock that
    // others wait for; cheap when there is nothing to do.
    void maintain();
    // Lets go the chunks kept beyond the allowance (charged to the budget) and gives back
    // their charge; they are unmapped at the next maintain(). Any thread.
    void letSpareGo();
    // Unmaps every chunk kept, stocked or let go, here and now, giving back their charge;
    // chunks lent stay. For the end of a run, once the keeper has stopped: the process's exit
    // then has none of them to take down. Any thread.
    void releaseAll();

    // The keeper asked by takers (none: nobody stocks the pool or makes room). Set before the
    // pool is used, or by a keeper as it is made and left.
    void setKeeper(Keeper* keeper) { keeper_.store(keeper); }
    Keeper* keeper() const { return keeper_.load(); }
    // Asks the keeper, if there is one (Keeper::ask, Keeper::askHere), and whether it keeps
    // the stock.
    void askKeeper();
    void askKeeperHere();
    bool stocked() const;

    // Chunks kept for the next taker, chunks in the stock, and chunks mapped (lent, kept,
    // stocked, or let go and not yet unmapped).
    std::size_t keptChunks() const;
    std::size_t stockChunks() const;
    std::size_t mappedChunks() const;
    // The mark: the most chunks lent at once lately while streams ran (0: none ran).
    std::size_t markChunks() const;
    // New mappings made by take() because nothing was ready (the keeper did not keep up).
    std::uint64_t unreadyTakes() const { return unreadyTakes_.load(std::memory_order_relaxed); }
    SessionMemoryBudget* budget() const { return budget_; }

  private:
    // Lets the chunks unused for the last interval go, when the interval has ended. The
    // caller holds the lock.
    void trimIfDue();
    // Gives back the charge of kept chunks beyond the allowance down to `kept`. The caller
    // holds the lock.
    void settleCharge(std::size_t kept);
    // Keeps a chunk that came back, or lets it go. The caller holds the lock.
    void keepOrLetGo(unsigned char* chunk);
    // How many of `count` more chunks may be kept: within the allowance, or charged as spare
    // (charged here). The caller holds the lock.
    std::size_t mayKeep(std::size_t count);
    // Chunks lent now, and the mark's step of now raised to them. The caller holds the lock.
    std::size_t lentChunks() const;
    void noteLent();
    // The mark's steps moved on to `now`, cleared when no stream took a chunk in the interval
    // just ended; then the mark. The caller holds the lock.
    std::size_t markAt(Clock::time_point now);

    const std::size_t allowance_;  // chunks
    SessionMemoryBudget* const budget_;
    const std::size_t floor_;  // chunks
    const std::function<Clock::time_point()> now_;
    mutable std::mutex lock_;
    std::vector<unsigned char*> kept_;   // guarded by lock_; the most recently given last
    std::vector<unsigned char*> stock_;  // guarded by lock_; each charged as spare
    std::vector<unsigned char*> letGo_;  // still mapped; guarded by lock_
    std::size_t mapped_ = 0;             // guarded by lock_
    // The fewest chunks kept at any time since the interval began; guarded by lock_.
    std::size_t leastKept_ = 0;
    Clock::time_point intervalStart_;  // guarded by lock_
    // The most chunks lent at once in each of the mark's last steps, the current one at
    // markNow_, which began at markStepStart_; and the stock taken at the interval's start.
    // Guarded by lock_.
    std::array<std::size_t, kMarkSteps> lentPeaks_{};
    std::size_t markNow_ = 0;
    Clock::time_point markStepStart_;
    std::uint64_t stockTakenAtInterval_ = 0;
    std::size_t stockLow_ = 0;         // guarded by lock_
    std::size_t stockAsked_ = 0;       // guarded by lock_
    std::atomic<std::uint64_t> stockTaken_{0};
    std::atomic<std::uint64_t> unreadyTakes_{0};
    std::atomic<bool> noSpare_{false};
    std::atomic<Keeper*> keeper_{nullptr};
};

// The pool of the sessions' buffers (their write rings, receive buffers and stream pieces):
// 16 MiB of allowance and more as spare within the sessions' budget (SessionMemory()), 1 MiB
// kept at the least; made with its keeper (SessionMemoryKeeper(), server/memory/memory_keeper.h).
ChunkPool& SessionChunkPool();

}  // namespace trlab
