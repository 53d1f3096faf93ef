// Where the shared stream pieces' storage comes from once the server runs: the sessions'
// chunk pool (the heap for a piece smaller than half a chunk or larger than one), each piece
// charged once to the sessions' memory budget as stream data while it lives, and as fixed
// while a client has begun it. The dispatcher's pieces of a whole chunk come from the pool's
// stock (reserve), which its keeper keeps ready, charged as spare until they are set aside:
// making them maps nothing and takes no room. When a piece takes the budget past its limit,
// the keeper is asked to make stream data give way (SessionWriteQueue::giveWay): a piece never
// ends a session, and its maker never gives way itself. A chunk a piece leaves goes straight
// back into the stock while the stock is short of the keeper's target and the sessions are far
// from their limit: resident and likely still cached, it spares the keeper a fill and the
// dispatcher a cold chunk; else it goes back to the pool as any chunk does.
//
// Ownership: the process-wide one (SessionStreamPieces()) is never destroyed; one of a test's
//   own must outlive every piece taken from it.
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "server/memory/chunk_pool.h"
#include "server/memory/memory_keeper.h"
#include "server/memory/session_memory_budget.h"
#include "tree/stream_piece.h"

namespace trlab {

class SessionStreamPieceMemory final : public StreamPieceMemory {
  public:
    // `keeper`: the pool's keeper, whose stock target freed chunks refill (none: they go back
    // to the pool).
    SessionStreamPieceMemory(ChunkPool& pool, SessionMemoryBudget& budget,
                             const MemoryKeeper* keeper = nullptr)
        : pool_(pool), budget_(budget), keeper_(keeper) {}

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
    // Puts a piece's chunk back into the stock, its charge spare instead of stream data, when
    // the stock is short and giving way is far off; false when it did not.
    bool backToStock(unsigned char* chunk);

    ChunkPool& pool_;
    SessionMemoryBudget& budget_;
    const MemoryKeeper* const keeper_;
};

// The server's, on the sessions' pool and budget; installed with SetStreamPieceMemory at
// start.
SessionStreamPieceMemory& SessionStreamPieces();

}  // namespace trlab
