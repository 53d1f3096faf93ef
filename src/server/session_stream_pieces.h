// Where the shared stream pieces' storage comes from once the server runs: the sessions'
// chunk pool (the heap for a piece smaller than half a chunk or larger than one), each piece
// charged once to the sessions' memory budget as stream data while it lives, and as fixed
// while a client has begun it. The dispatcher's pieces of a whole chunk come from the pool's
// stock (reserve), which its keeper keeps ready, charged as spare until they are set aside:
// making them maps nothing and takes no room. When a piece takes the budget past its limit,
// the keeper is asked to make stream data give way (SessionWriteQueue::giveWay): a piece never
// ends a session, and its maker never gives way itself.
//
// Ownership: the process-wide one (SessionStreamPieces()) is never destroyed; one of a test's
//   own must outlive every piece taken from it.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <vector>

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
    bool reserve(std::size_t count, std::vector<unsigned char*>& storage) override;
    void unreserve(std::vector<unsigned char*>& storage) override;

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
