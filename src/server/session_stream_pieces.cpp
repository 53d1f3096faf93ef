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
    const std::size_t charge = charged(bytes);
    budget_.forceCharge(charge);
    budget_.noteStreamHeld(charge, 0);
    if (!budget_.hasRoomFor(0)) {
        SessionWriteQueue::endLongestIdle(budget_.used() - budget_.limit(), budget_, now_());
    }
    return storage;
}

void SessionStreamPieceMemory::give(unsigned char* storage, std::size_t bytes) {
    if (pooled(bytes)) {
        pool_.give(storage);
    } else {
        ::operator delete(storage);
    }
    const std::size_t charge = charged(bytes);
    budget_.noteStreamHeld(0, charge);
    budget_.release(charge);
}

SessionStreamPieceMemory& SessionStreamPieces() {
    // Never destroyed: pieces may still be given back while the process exits.
    static auto* memory = new SessionStreamPieceMemory(SessionChunkPool(), SessionMemory());
    return *memory;
}

}  // namespace trlab
