// The byte-stream ring in which a client session queues what it sends: RingFifo<16777216>.
//
// Any number of bytes may be written as one block and read back in any split; a read that
// crosses a chunk's end is handed out through a bounce buffer, so writers and the reader
// always see one contiguous piece. size() = write counter - read counter (u32 arithmetic).
//
// The ring holds no memory of its own: the bytes of stream positions [k * C, (k + 1) * C)
// (C = ChunkPool::kChunkSize) lie in a chunk lent by a pool, taken when the writer first
// reaches them and given back as soon as the reader has passed them. So a ring holds about
// as much as it has queued, and a ring whose reader keeps up writes into chunks that other
// rings (or itself) gave back moments ago, resident already.
//
// Ownership: owns the chunks it has taken (given back when passed, cleared or destroyed) and
//   both bounce buffers; the pool must outlive it. Normally held by std::shared_ptr (the
//   session) and used through QXFifo::DataAccessor.
// Thread-safety: one writer thread and one reader thread may work at the same time (each end
//   has its own counter; the other side only reads it, so a concurrent change makes the
//   other side under-estimate, never over-estimate); several writers serialise themselves.
//   releaseIdle() needs both ends held still by the caller.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundations/qx_exception.h"
#include "foundations/qx_fifo.h"
#include "server/memory/chunk_pool.h"

namespace trlab {

// Common base of the rings; no data, no virtual operations.
class RingFifoBase {};

// A stretch of queued bytes that lies in one chunk.
struct RingPiece {
    const unsigned char* data;
    std::uint32_t length;
};

template <std::uint32_t N>
class RingFifo final : public RingFifoBase, public QXAccessibleFifo<1, 1> {
    static constexpr std::uint32_t kChunk = static_cast<std::uint32_t>(ChunkPool::kChunkSize);
    static_assert(N > 0 && (N & (N - 1)) == 0, "the ring size must be a power of two");
    static_assert(N >= 2 * kChunk, "the ring holds at least two chunks");
    // Twice the chunks the ring can hold: the slot of a chunk the reader has just passed is
    // never the one the writer reaches next, whatever the two sides see of each other.
    static constexpr std::uint32_t kSlots = 2 * N / kChunk;

  public:
    explicit RingFifo(ChunkPool& pool = SessionChunkPool()) : pool_(pool), slots_(kSlots) {}
    RingFifo(const RingFifo&) = delete;
    RingFifo& operator=(const RingFifo&) = delete;
    ~RingFifo() { releaseAll(); }

    void clear() override {
        releaseAll();
        written_.store(0);
        read_.store(0);
        pendingWrite_ = 0;
        pendingRead_ = 0;
    }

    unsigned size() override { return written_.load() - read_.load(); }
    unsigned capacity() override { return N; }

    // Bytes that can still be written; the session's overflow policy decides on it.
    unsigned freeSpace() { return N - size(); }
    // Bytes the reader has consumed since the start, wrapping at 2^32: it moves while the
    // reader takes data. Any thread.
    std::uint32_t consumed() const { return read_.load(); }
    double freeFraction() { return static_cast<double>(freeSpace()) / N; }
    // Chunks the ring holds now. Any thread.
    std::uint32_t heldChunks() const { return held_.load(std::memory_order_relaxed); }
    // Chunks a write of `length` bytes would take besides those held. Writer side.
    std::uint32_t chunksFor(std::uint32_t length) const {
        std::uint32_t count = 0;
        const std::uint32_t start = written_.load();
        for (std::uint64_t at = start; at < std::uint64_t{start} + length;
             at = (at / kChunk + 1) * kChunk) {
            count += slot(static_cast<std::uint32_t>(at)).load() == nullptr ? 1 : 0;
        }
        return count;
    }

    bool beginWrite(unsigned char** data, unsigned length) override {
        if (pendingWrite_ != 0 || length > N - size()) {
            return false;
        }
        const std::uint32_t at = written_.load();
        unsigned char* chunk = at % kChunk + length <= kChunk ? chunkAt(at) : nullptr;
        if (chunk != nullptr) {
            *data = chunk + at % kChunk;
            writeBounced_ = false;
        } else {
            if (writeBounce_.size() < length) {
                writeBounce_.resize(length);
            }
            *data = writeBounce_.data();
            writeBounced_ = true;
        }
        pendingWrite_ = length;
        return true;
    }

    void endWrite() override {
        if (writeBounced_ && !copyIn(writeBounce_.data(), pendingWrite_)) {
            // No memory for the block: it is lost, as a refused write would be.
            cancelWrite();
            return;
        }
        written_.store(written_.load() + pendingWrite_);
        writeBounced_ = false;
        pendingWrite_ = 0;
    }

    void endWrite(unsigned length) override {
        if (length > pendingWrite_) {
            QX_THROW(QXOverflowException());
        }
        pendingWrite_ = length;
        endWrite();
    }

    void cancelWrite() override {
        writeBounced_ = false;
        pendingWrite_ = 0;
    }

    bool beginRead(unsigned char** data, unsigned* length) override {
        if (pendingRead_ != 0) {
            return false;
        }
        std::uint32_t amount = *length == 0 ? N : *length;
        const std::uint32_t queued = size();
        if (amount > queued) {
            amount = queued;
        }
        if (amount == 0) {
            return false;
        }
        const std::uint32_t at = read_.load();
        unsigned char* chunk = slot(at).load();
        if (at % kChunk + amount <= kChunk && chunk != nullptr) {
            *data = chunk + at % kChunk;
        } else {
            if (readBounce_.size() < amount) {
                readBounce_.resize(amount);
            }
            copyOut(at, amount, readBounce_.data());
            *data = readBounce_.data();
        }
        *length = amount;
        pendingRead_ = amount;
        return true;
    }

    void endRead() override {
        advanceReader(pendingRead_);
        pendingRead_ = 0;
    }

    void endRead(unsigned length) override {
        if (length > pendingRead_) {
            QX_THROW(QXUnderrunException());
        }
        pendingRead_ = length;
        endRead();
    }

    void cancelRead() override { pendingRead_ = 0; }

    // The queued bytes that lie in the reader's current chunk: a read of this length is handed
    // out in place, without a copy through the bounce buffer. Reader side.
    unsigned readableInPlace() {
        const std::uint32_t toEnd = kChunk - read_.load() % kChunk;
        const std::uint32_t queued = size();
        return queued < toEnd ? queued : toEnd;
    }

    // Reader side: the next `length` queued bytes (at most size()) as up to `most` pieces in
    // place, each within one chunk, in order; returns the number of pieces. They stay queued
    // until consumed (skip).
    unsigned queuedPieces(std::uint32_t length, RingPiece* pieces, unsigned most) {
        unsigned count = 0;
        std::uint32_t at = read_.load();
        length = std::min<std::uint32_t>(length, size());
        while (length > 0 && count < most) {
            unsigned char* chunk = slot(at).load();
            if (chunk == nullptr) {
                break;
            }
            const std::uint32_t piece = std::min<std::uint32_t>(length, kChunk - at % kChunk);
            pieces[count++] = RingPiece{chunk + at % kChunk, piece};
            at += piece;
            length -= piece;
        }
        return count;
    }

    // Reader side: consumes `length` queued bytes (at most size()) without looking at them.
    // False when a read is pending or fewer are queued.
    bool skip(std::uint32_t length) {
        if (pendingRead_ != 0 || length > size()) {
            return false;
        }
        advanceReader(length);
        return true;
    }

    // Writer side: copies `length` bytes in at the write position and publishes them. False,
    // and nothing written, when they do not fit, a write through an accessor is open, or no
    // chunk could be had for them.
    bool push(const std::uint8_t* data, std::uint32_t length) {
        if (pendingWrite_ != 0 || length > N - size()) {
            return false;
        }
        if (!copyIn(data, length)) {
            return false;
        }
        written_.store(written_.load() + length);
        return true;
    }

    // Gives back the chunk the writer has begun, when nothing is queued: an idle ring holds
    // nothing. The caller holds both ends still.
    void releaseIdle() {
        if (size() == 0) {
            release(slot(written_.load()));
        }
    }

  private:
    std::atomic<unsigned char*>& slot(std::uint32_t position) {
        return slots_[(position / kChunk) % kSlots];
    }
    const std::atomic<unsigned char*>& slot(std::uint32_t position) const {
        return slots_[(position / kChunk) % kSlots];
    }
    // The chunk of `position`, taken from the pool when the writer first reaches it; null when
    // the pool has none. Writer side.
    unsigned char* chunkAt(std::uint32_t position) {
        std::atomic<unsigned char*>& s = slot(position);
        unsigned char* chunk = s.load();
        if (chunk == nullptr) {
            chunk = pool_.take();
            if (chunk != nullptr) {
                s.store(chunk);
                held_.fetch_add(1, std::memory_order_relaxed);
            }
        }
        return chunk;
    }
    void release(std::atomic<unsigned char*>& s) {
        if (unsigned char* chunk = s.exchange(nullptr)) {
            held_.fetch_sub(1, std::memory_order_relaxed);
            pool_.give(chunk);
        }
    }
    // Copies into the chunks from the write position on; publishes nothing.
    bool copyIn(const std::uint8_t* data, std::uint32_t length) {
        std::uint32_t at = written_.load();
        while (length > 0) {
            unsigned char* chunk = chunkAt(at);
            if (chunk == nullptr) {
                return false;
            }
            const std::uint32_t piece = std::min(length, kChunk - at % kChunk);
            std::memcpy(chunk + at % kChunk, data, piece);
            data += piece;
            length -= piece;
            at += piece;
        }
        return true;
    }
    // Copies `length` queued bytes from `at` on (queued bytes always lie in a chunk).
    void copyOut(std::uint32_t at, std::uint32_t length, unsigned char* out) {
        while (length > 0) {
            const std::uint32_t piece = std::min(length, kChunk - at % kChunk);
            if (const unsigned char* chunk = slot(at).load()) {
                std::memcpy(out, chunk + at % kChunk, piece);
            } else {
                std::memset(out, 0, piece);
            }
            out += piece;
            length -= piece;
            at += piece;
        }
    }
    // Consumes `length` bytes; the chunks passed go back before the writer can see the room.
    void advanceReader(std::uint32_t length) {
        const std::uint32_t from = read_.load();
        const std::uint32_t to = from + length;
        for (std::uint32_t done = 0; done < length;) {
            const std::uint32_t at = from + done;
            const std::uint32_t piece = std::min(length - done, kChunk - at % kChunk);
            done += piece;
            if ((at + piece) % kChunk == 0) {
                release(slot(at));
            }
        }
        read_.store(to);
    }
    void releaseAll() {
        for (auto& s : slots_) {
            release(s);
        }
    }

    ChunkPool& pool_;
    std::atomic<std::uint32_t> written_{0};  // bytes published, wrapping at 2^32
    std::atomic<std::uint32_t> read_{0};     // bytes consumed, wrapping at 2^32
    std::vector<std::atomic<unsigned char*>> slots_;
    std::atomic<std::uint32_t> held_{0};
    std::uint32_t pendingWrite_ = 0;
    std::uint32_t pendingRead_ = 0;
    bool writeBounced_ = false;
    std::vector<unsigned char> writeBounce_;  // grows to the largest block written across chunks
    std::vector<unsigned char> readBounce_;   // grows to the largest block read across chunks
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
