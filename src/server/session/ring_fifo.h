// The byte ring in which a session's write queue keeps what it sends its client:
// RingFifo<16777216>.
//
// Blocks are copied in whole (push) and handed out in place, as the stretches in which they
// lie in the ring's chunks (queuedPieces), until consumed (skip); size() = bytes pushed - bytes
// consumed (u32 arithmetic).
//
// The ring holds no memory of its own: the bytes of stream positions [k * C, (k + 1) * C)
// (C = ChunkPool::kChunkSize) lie in a chunk lent by a pool, taken when the writer first
// reaches them and given back as soon as the reader has passed them. So a ring holds about
// as much as it has queued, and a ring whose reader keeps up writes into chunks that other
// rings (or itself) gave back moments ago, resident already.
//
// Ownership: owns the chunks it has taken (given back when passed or destroyed); the pool must
//   outlive it. Held by its session's write queue (SessionWriteQueue).
// Thread-safety: none of its own; the write queue calls it under the session lock. The bytes
//   queuedPieces() hands out stay where they are until skip() consumes them, whatever is
//   pushed meanwhile, so they may be sent with the lock let go.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "server/memory/chunk_pool.h"

namespace trlab {

// A stretch of queued bytes that lies in one chunk.
struct RingPiece {
    const unsigned char* data;
    std::uint32_t length;
};

template <std::uint32_t N>
class RingFifo final {
    static constexpr std::uint32_t kChunk = static_cast<std::uint32_t>(ChunkPool::kChunkSize);
    static_assert(N > 0 && (N & (N - 1)) == 0, "the ring size must be a power of two");
    static_assert(N >= 2 * kChunk, "the ring holds at least two chunks");
    // N queued bytes may touch N / kChunk + 1 chunks; the next power of two, so that the slots
    // follow each other round the counters' wrap at 2^32.
    static constexpr std::uint32_t kSlots = 2 * N / kChunk;

  public:
    explicit RingFifo(ChunkPool& pool = SessionChunkPool()) : pool_(pool) {}
    RingFifo(const RingFifo&) = delete;
    RingFifo& operator=(const RingFifo&) = delete;
    ~RingFifo() {
        for (unsigned char*& chunk : slots_) {
            release(chunk);
        }
    }

    std::uint32_t size() const { return written_ - read_; }
    // Bytes that can still be pushed; the session's overflow policy decides on it.
    std::uint32_t freeSpace() const { return N - size(); }
    // Chunks the ring holds now.
    std::uint32_t heldChunks() const { return held_; }
    // Chunks a push of `length` bytes would take besides those held.
    std::uint32_t chunksFor(std::uint32_t length) const {
        std::uint32_t count = 0;
        for (std::uint64_t at = written_; at < std::uint64_t{written_} + length;
             at = (at / kChunk + 1) * kChunk) {
            count += slot(static_cast<std::uint32_t>(at)) == nullptr ? 1 : 0;
        }
        return count;
    }

    // Copies `length` bytes in at the write position and queues them. False, and nothing
    // queued, when they do not fit or no chunk could be had for them.
    bool push(const std::uint8_t* data, std::uint32_t length) {
        if (length > freeSpace()) {
            return false;
        }
        std::uint32_t at = written_;
        for (std::uint32_t left = length; left > 0;) {
            unsigned char* chunk = chunkAt(at);
            if (chunk == nullptr) {
                return false;
            }
            const std::uint32_t piece = std::min(left, kChunk - at % kChunk);
            std::memcpy(chunk + at % kChunk, data, piece);
            data += piece;
            left -= piece;
            at += piece;
        }
        written_ += length;
        return true;
    }

    // The next `length` queued bytes (at most size()) as up to `most` pieces in place, each
    // within one chunk, in order; returns the number of pieces. They stay queued until
    // consumed (skip).
    unsigned queuedPieces(std::uint32_t length, RingPiece* pieces, unsigned most) const {
        unsigned count = 0;
        std::uint32_t at = read_;
        length = std::min(length, size());
        while (length > 0 && count < most) {
            const unsigned char* chunk = slot(at);
            if (chunk == nullptr) {
                break;
            }
            const std::uint32_t piece = std::min(length, kChunk - at % kChunk);
            pieces[count++] = RingPiece{chunk + at % kChunk, piece};
            at += piece;
            length -= piece;
        }
        return count;
    }

    // Consumes `length` queued bytes, giving back the chunks passed. False, and nothing
    // consumed, when fewer are queued.
    bool skip(std::uint32_t length) {
        if (length > size()) {
            return false;
        }
        for (std::uint32_t done = 0; done < length;) {
            const std::uint32_t at = read_ + done;
            const std::uint32_t piece = std::min(length - done, kChunk - at % kChunk);
            done += piece;
            if ((at + piece) % kChunk == 0) {
                release(slot(at));
            }
        }
        read_ += length;
        return true;
    }

    // Gives back the chunk the writer has begun, when nothing is queued: an idle ring holds
    // nothing.
    void releaseIdle() {
        if (size() == 0) {
            release(slot(written_));
        }
    }

  private:
    unsigned char*& slot(std::uint32_t position) { return slots_[(position / kChunk) % kSlots]; }
    unsigned char* slot(std::uint32_t position) const {
        return slots_[(position / kChunk) % kSlots];
    }
    // The chunk of `position`, taken from the pool when the writer first reaches it; null when
    // the pool has none.
    unsigned char* chunkAt(std::uint32_t position) {
        unsigned char*& chunk = slot(position);
        if (chunk == nullptr) {
            chunk = pool_.take();
            if (chunk != nullptr) {
                ++held_;
            }
        }
        return chunk;
    }
    void release(unsigned char*& chunk) {
        if (chunk != nullptr) {
            pool_.give(chunk);
            chunk = nullptr;
            --held_;
        }
    }

    ChunkPool& pool_;
    std::uint32_t written_ = 0;  // bytes pushed, wrapping at 2^32
    std::uint32_t read_ = 0;     // bytes consumed, wrapping at 2^32
    std::array<unsigned char*, kSlots> slots_{};
    std::uint32_t held_ = 0;
};

// The session's write FIFO.
// 16 MiB: with 30 % kept free for replies, stream data may fill about 11.7 MB, some 100 ms of
// a demodulator stream at the full rate in binary (70 ms as text). Beyond half of it the
// dispatcher keeps a reading client's stream back in the stream's own buffer, so that such
// a client loses nothing while it or the session is not scheduled for a few hundred
// milliseconds. Only the chunks that hold queued bytes are held.
inline constexpr std::uint32_t kSessionWriteFifoSize = 16777216;
using SessionWriteFifo = RingFifo<kSessionWriteFifoSize>;

}  // namespace trlab
