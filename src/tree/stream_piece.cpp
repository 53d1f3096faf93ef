/*
 * Builds each piece in place at the start of its storage, which comes from a reservation, the
 * installed memory or the heap. The piece records that source, so its last release gives the
 * storage back there even if another memory has been installed since.
 */
#include "tree/stream_piece.h"

#include <new>

namespace trlab {

namespace {

std::atomic<StreamPieceMemory*>& installedMemory() {
    static std::atomic<StreamPieceMemory*> memory{nullptr};
    return memory;
}

}  // namespace

static_assert(sizeof(StreamPiece) <= StreamPiece::kHeader, "the header fits before the bytes");

void SetStreamPieceMemory(StreamPieceMemory* memory) {
    installedMemory().store(memory);
}

StreamPieceRef StreamPiece::make(std::uint32_t capacity, StreamPieceReservation* reserved) {
    const std::size_t storage = kHeader + std::size_t{capacity};
    StreamPieceMemory* memory = installedMemory().load();
    unsigned char* bytes = nullptr;
    // Reserved storage serves only pieces that count as a whole chunk: a capacity of 40000 makes
    // 40032 bytes, over half of 65536, and takes one, while 20000 does not.
    if (reserved != nullptr && !reserved->storage_.empty() && reserved->memory_ == memory &&
        footprintOf(storage) == kStorage) {
        bytes = reserved->storage_.back();
        reserved->storage_.pop_back();
    } else if (memory != nullptr) {
        bytes = memory->take(storage);
    } else {
        bytes = static_cast<unsigned char*>(::operator new(storage, std::nothrow));
    }
    if (bytes == nullptr) {
        return StreamPieceRef();
    }
    return StreamPieceRef(new (bytes) StreamPiece(capacity, storage, memory));
}

bool StreamPieceReservation::add(std::size_t count) {
    StreamPieceMemory* memory = installedMemory().load();
    // The list holds storage of one memory at a time, since release() hands all of it to memory_.
    if (memory != memory_) {
        release();
        memory_ = memory;
    }
    return count == 0 || memory == nullptr || memory->reserve(count, storage_);
}

void StreamPieceReservation::release() {
    if (!storage_.empty() && memory_ != nullptr) {
        memory_->unreserve(storage_);
    }
    storage_.clear();
}

void StreamPiece::pin() {
    // Only the step from 0 to 1 reports, and in unpin() the one back to 0, so three readers count
    // the footprint once.
    if (pins_.fetch_add(1, std::memory_order_relaxed) == 0 && memory_ != nullptr) {
        memory_->pinned(footprint(), true);
    }
}

void StreamPiece::unpin() {
    if (pins_.fetch_sub(1, std::memory_order_relaxed) == 1 && memory_ != nullptr) {
        memory_->pinned(footprint(), false);
    }
}

void StreamPiece::release() {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // Copied out first, because the destructor ends the life of the members that give() needs.
    StreamPieceMemory* memory = memory_;
    const std::size_t storage = storage_;
    auto* bytes = reinterpret_cast<unsigned char*>(this);
    this->~StreamPiece();
    if (memory != nullptr) {
        memory->give(bytes, storage);
    } else {
        ::operator delete(bytes);
    }
}

}  // namespace trlab
