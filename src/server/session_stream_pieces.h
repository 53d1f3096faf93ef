// Where the shared stream pieces' storage comes from once the server runs: the sessions'
// chunk pool (the heap for a piece smaller than half a chunk or larger than one), each piece
// charged once to the sessions' memory budget while it lives. When a
// new piece takes the budget past its limit, the sessions whose clients have taken nothing
// for the longest are ended (SessionWriteQueue::endLongestIdle), as for important data.
//
// Ownership: the process-wide one (SessionStreamPieces()) is never destroyed; one of a test's
//   own must outlive every piece taken from it.
// Thread-safety: take() and give() may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

#include "server/chunk_pool.h"
#include "server/session_memory_budget.h"
#include "tree/stream_piece.h"

namespace trlab {

class SessionStreamPieceMemory final : public StreamPieceMemory {
  public:
    using Clock = std::chrono::steady_clock;
    // `now` is the clock sessions are ended by (tests step it by hand).
    SessionStreamPieceMemory(ChunkPool& pool, SessionMemoryBudget& budget,
                             std::function<Clock::time_point()> now = Clock::now)
        : pool_(pool), budget_(budget), now_(std::move(now)) {}

    unsigned char* take(std::size_t bytes) override;
    void give(unsigned char* storage, std::size_t bytes) override;

  private:
    // What a piece of `bytes` is charged (StreamPiece::footprintOf), and whether it takes a
    // chunk of the pool (else the heap).
    static std::size_t charged(std::size_t bytes);
    static bool pooled(std::size_t bytes);

    ChunkPool& pool_;
    SessionMemoryBudget& budget_;
    const std::function<Clock::time_point()> now_;
};

// The server's, on the sessions' pool and budget; installed with SetStreamPieceMemory at
// start.
SessionStreamPieceMemory& SessionStreamPieces();

}  // namespace trlab
