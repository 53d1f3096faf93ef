#include "server/session_stream_pieces.h"

#include <new>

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

void SessionStreamPieceMemory::give(unsigned char* storage, std::size_t bytes) {
    if (pooled(bytes)) {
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
    static auto* memory = new SessionStreamPieceMemory(SessionChunkPool(), SessionMemory());
    return *memory;
}

}  // namespace trlab
