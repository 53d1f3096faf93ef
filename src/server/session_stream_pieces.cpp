#include "server/session_stream_pieces.h"

#include <new>

#include "server/session_write_queue.h"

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
    SessionWriteQueue::giveWay(budget_, pool_);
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

void SessionStreamPieceMemory::pinned(std::size_t footprint, bool on) {
    budget_.notePinned(footprint, on);
}

SessionStreamPieceMemory& SessionStreamPieces() {
    // Never destroyed: pieces may still be given back while the process exits.
    static auto* memory = new SessionStreamPieceMemory(SessionChunkPool(), SessionMemory());
    return *memory;
}

}  // namespace trlab
