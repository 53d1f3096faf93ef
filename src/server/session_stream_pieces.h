// Where the shared stream pieces' storage comes from once the server runs: the sessions'
// chunk pool (the heap for a piece smaller than half a chunk or larger than one), each piece
// charged once to the sessions' memory budget as stream data while it lives, and as fixed
// while a client has begun it. When a new piece takes the budget past its limit, stream data
// gives way (SessionWriteQueue::giveWay): a piece never ends a session.
//
// Ownership: the process-wide one (SessionStreamPieces()) is never destroyed; one of a test's
//   own must outlive every piece taken from it.
// Thread-safety: take(), give() and pinned() may be called from any thread; take() from one
//   that holds no session lock.
#pragma once

#include <cstddef>

#include "server/chunk_pool.h"
#include "server/session_memory_budget.h"
#include "tree/stream_piece.h"

namespace trlab {

class SessionStreamPieceMemory final : public StreamPieceMemory {
  public:
    SessionStreamPieceMemory(ChunkPool& pool, SessionMemoryBudget& budget)
        : pool_(pool), budget_(budget) {}

    unsigned char* take(std::size_t bytes) override;
    void give(unsigned char* storage, std::size_t bytes) override;
    void pinned(std::size_t footprint, bool on) override;

  private:
    // What a piece of `bytes` is charged (StreamPiece::footprintOf), and whether it takes a
    // chunk of the pool (else the heap).
    static std::size_t charged(std::size_t bytes);
    static bool pooled(std::size_t bytes);

    ChunkPool& pool_;
    SessionMemoryBudget& budget_;
};

// The server's, on the sessions' pool and budget; installed with SetStreamPieceMemory at
// start.
SessionStreamPieceMemory& SessionStreamPieces();

}  // namespace trlab
