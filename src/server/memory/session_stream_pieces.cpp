#include "server/memory/session_stream_pieces.h"

#include <new>
#include <vector>

namespace trlab {

std::size_t SessionStreamPieceMemory::charged(std::size_t bytes) {
    return StreamPiece::footprintOf(bytes);
}

bool SessionStreamPieceMemory::pooled(std::size_t bytes) {
    return charged(bytes) == ChunkPool::kChunkSize;
}

unsigned char* SessionStreamPieceMemory::take(std::size_t bytes) {
    unsigned char* storage = pooled(bytes)
                                 ? pool_.take()
                                 : static_cast<unsigned char*>(::operator new(bytes, std::nothrow));
    if (storage == nullptr) {
        return nullptr;
    }
    budget_.noteStream(charged(bytes), 0);
    if (budget_.overLimit() > 0) {
        // The dispatcher's pieces come from its reservation while the keeper's thread runs: this
        // is a slow stream's small piece, or a taker that holds no lock.
        pool_.askKeeperHere();
    }
    return storage;
}

bool SessionStreamPieceMemory::backToStock(unsigned char* chunk) {
    // Only in the first seven eighths of the limit: giving way starts past limit - limit/16 at
    // the earliest, and a chunk that refilled the stock meanwhile would keep it from making room.
    if (keeper_ == nullptr || !pool_.stocked() ||
        budget_.transient() + budget_.givable() + budget_.reserve() > budget_.limit() ||
        pool_.stockChunks() >= keeper_->stockTarget()) {
        return false;
    }
    thread_local std::vector<unsigned char*> chunks;
    chunks.assign(1, chunk);
    pool_.returnStock(chunks);  // charged as spare, and no longer as stream data
    return true;
}

void SessionStreamPieceMemory::give(unsigned char* storage, std::size_t bytes) {
    if (pooled(bytes)) {
        if (backToStock(storage)) {
            return;
        }
        pool_.give(storage);
    } else {
        ::operator delete(storage);
    }
    budget_.noteStream(0, charged(bytes));
}

bool SessionStreamPieceMemory::reserve(std::size_t count, std::vector<unsigned char*>& storage) {
    if (!pool_.stocked()) {
        return true;  // nothing is kept ready: pieces come from take()
    }
    // Spare until now, stream data from now on: what moves with the data stays the same.
    return pool_.takeStock(count, storage);
}

void SessionStreamPieceMemory::unreserve(std::vector<unsigned char*>& storage) {
    pool_.returnStock(storage);
}

void SessionStreamPieceMemory::pinned(std::size_t footprint, bool on) {
    budget_.notePinned(footprint, on);
}

SessionStreamPieceMemory& SessionStreamPieces() {
    // Never destroyed: pieces may still be given back while the process exits.
    static auto* memory =
        new SessionStreamPieceMemory(SessionChunkPool(), SessionMemory(), &SessionMemoryKeeper());
    return *memory;
}

}  // namespace trlab
