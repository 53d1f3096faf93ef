// The keeper of the sessions' memory: one thread of the memory's own that does, for a chunk pool
// and its budget, the work that nobody holding a lock others wait for may do. It works in
// rounds, when asked and at least every ChunkPool::kMaintenancePeriod; no request is lost and
// nobody waits for a round. In each round it:
//   - makes room: past the limit the pool's spare chunks go first, then the stock, then stream
//     data (StreamGiveWay);
//   - keeps the stock at what the stream step takes in kAhead at its recent rate, at least
//     kLeastStock (answers' rings take from it too when no chunk is kept), at most a sixteenth
//     of the budget (or what a block asked for): kept chunks first, then new runs of chunks
//     mapped and populated at once; when the stock runs low and the limit leaves it no room,
//     stream data gives way for it (the newest takes the place of the oldest);
//   - runs the pool's maintenance (ChunkPool::maintain).
// Until its thread runs (and with none, as in tests), whoever asks holding no lock runs the
// rounds itself, and no stock is kept.
//
// Ownership: refers to its pool and budget, which must outlive it; it is the pool's keeper while
//   it lives. The process-wide one (SessionMemoryKeeper()) is never destroyed.
// Lifetime: its thread runs from start() until stop() or its destruction.
// Thread-safety: ask() from any thread, holding any lock (it waits for nothing but a lock held
//   to flip two flags); start() and stop() from one thread; askHere() and round() from a thread
//   that holds no lock others wait for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/doorbell.h"
#include "server/memory/chunk_pool.h"
#include "server/memory/session_memory_budget.h"

namespace trlab {

// How the keepers make the holders of stream data (the sessions' write queues) give way: they
// let their oldest stream data go until what moves with the data in `budget` leaves `room` of
// its limit, and a margin more. Called from a thread that holds no lock others wait for.
using StreamGiveWay = void (*)(SessionMemoryBudget& budget, ChunkPool& pool, std::uint64_t room);
// Installs the holders' give-way for every keeper (the sessions' write queues install theirs as
// the program starts); until then stream data is not made to give way. Any thread.
void SetStreamGiveWay(StreamGiveWay giveWay);

class MemoryKeeper final : public ChunkPool::Keeper {
  public:
    using Clock = ChunkPool::Clock;

    // How far ahead of the stream step the stock is kept: what it took in this time, at the
    // highest rate of the last windows.
    static constexpr std::chrono::milliseconds kAhead{50};
    // How long a window of the rate is.
    static constexpr std::chrono::milliseconds kRateWindow{100};
    // The stock at the least, in chunks: a few stream blocks of a slow stream.
    static constexpr std::size_t kLeastStock = 4;
    // What is left of the highest rate, and of the largest block that found the stock short,
    // after each window.
    static constexpr double kFade = 0.7;

    // `now` is the keeper's clock (tests step it by hand).
    MemoryKeeper(ChunkPool& pool, SessionMemoryBudget& budget,
                 std::function<Clock::time_point()> now = Clock::now);
    ~MemoryKeeper();
    MemoryKeeper(const MemoryKeeper&) = delete;
    MemoryKeeper& operator=(const MemoryKeeper&) = delete;

    // Asks for a round: wakes the thread; while none runs, ask() leaves the request to the next
    // round and askHere() runs rounds here.
    void ask() override;
    void askHere() override;
    bool keepsStock() const override { return running_.load(std::memory_order_relaxed); }
    // Starts the thread (named "MemoryKeeper", at the priority of the stream's other
    // threads); stop() ends it and waits for it. Idempotent.
    void start();
    void stop();

    // One round: room, stock, maintenance. The thread's, or a test's that runs none; one at a
    // time.
    void round();

    // The stock the last round kept, in chunks.
    std::size_t stockTarget() const { return target_.load(std::memory_order_relaxed); }
    ChunkPool& pool() const { return pool_; }

  private:
    // Runs rounds while any is asked for and no other runner is at it.
    void runAsked();
    bool askedNow();
    void run();
    // The stock to keep now, from the rate of taking and the largest block that found it short
    // lately (`waiting` chunks now).
    std::size_t targetAt(Clock::time_point now, std::size_t waiting);

    ChunkPool& pool_;
    SessionMemoryBudget& budget_;
    const std::function<Clock::time_point()> now_;
    // Whether a round is asked for, and whether a runner is at the rounds; guarded by askLock_,
    // which is held for nothing else.
    std::mutex askLock_;
    bool asked_ = false;
    bool busy_ = false;
    Doorbell bell_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    // The rate of taking, of the runner of rounds only.
    Clock::time_point windowStart_;
    std::uint64_t takenAtWindowStart_ = 0;
    double peakRate_ = 0;         // chunks per second
    std::size_t waitedPeak_ = 0;  // chunks
    std::atomic<std::size_t> target_{0};
};

// The keeper of the sessions' pool (SessionChunkPool()) and budget (SessionMemory()); the
// server starts its thread before the streams run.
MemoryKeeper& SessionMemoryKeeper();

}  // namespace trlab
