// The byte-stream ring in which a client session queues what it sends: RingFifo<16777216>.
//
// Any number of bytes may be written as one block and read back in any split; a block that
// crosses the ring's end is handed out through a bounce buffer, so writers and the reader
// always see one contiguous piece. size() = write counter - read counter (u32 arithmetic);
// the byte of stream position p lies at ring offset p % N.
//
// Ownership: owns the ring and both bounce buffers. Normally held by std::shared_ptr (the
//   session) and used through QXFifo::DataAccessor.
// Thread-safety: one writer thread and one reader thread may work at the same time (each end
//   has its own counter; the other side only reads it, so a concurrent change makes the
//   other side under-estimate, never over-estimate); several writers serialise themselves.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundations/qx_exception.h"
#include "foundations/qx_fifo.h"
#include "foundations/zeroed_pages.h"

namespace trlab {

// Common base of the rings; no data, no virtual operations.
class RingFifoBase {};

template <std::uint32_t N>
class RingFifo final : public RingFifoBase, public QXAccessibleFifo<1, 1> {
    static_assert(N > 0 && (N & (N - 1)) == 0, "the ring size must be a power of two");

  public:
    RingFifo() : ring_(N), writeBounce_(N) {}
    RingFifo(const RingFifo&) = delete;
    RingFifo& operator=(const RingFifo&) = delete;
    ~RingFifo() = default;

    void clear() override {
        written_.store(0);
        read_.store(0);
        pendingWrite_ = 0;
        pendingRead_ = 0;
        writeBounced_ = false;
    }

    unsigned size() override { return written_.load() - read_.load(); }
    unsigned capacity() override { return N; }

    // Bytes that can still be written; the session's overflow policy decides on it.
    unsigned freeSpace() { return N - size(); }
    // Bytes the reader has consumed since the start, wrapping at 2^32: it moves while the
    // reader takes data. Any thread.
    std::uint32_t consumed() const { return read_.load(); }
    double freeFraction() { return static_cast<double>(freeSpace()) / N; }

    bool beginWrite(unsigned char** data, unsigned length) override {
        if (pendingWrite_ != 0 || length > N - size()) {
            return false;
        }
        const std::uint32_t offset = written_.load() % N;
        if (static_cast<std::uint64_t>(offset) + length <= N) {
            *data = ring_.data() + offset;
        } else {
            *data = writeBounce_.data();
            writeBounced_ = true;
        }
        pendingWrite_ = length;
        return true;
    }

    void endWrite() override {
        const std::uint32_t offset = written_.load() % N;
        if (writeBounced_) {
            const std::uint32_t first = N - offset;
            std::memcpy(ring_.data() + offset, writeBounce_.data(), first);
            std::memcpy(ring_.data(), writeBounce_.data() + first, pendingWrite_ - first);
            writeBounced_ = false;
        }
        written_.store(written_.load() + pendingWrite_);
        pendingWrite_ = 0;
    }

    void endWrite(unsigned length) override {
        if (length > pendingWrite_) {
            QX_THROW(QXOverflowException());
        }
        pendingWrite_ = length;
        if (writeBounced_ && (written_.load() % N) + static_cast<std::uint64_t>(length) <= N) {
            // The shortened block no longer wraps: it still sits in the bounce buffer.
            std::memcpy(ring_.data() + written_.load() % N, writeBounce_.data(), length);
            writeBounced_ = false;
        }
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
        const std::uint32_t offset = read_.load() % N;
        if (static_cast<std::uint64_t>(offset) + amount <= N) {
            *data = ring_.data() + offset;
        } else {
            if (readBounce_.size() < amount) {
                readBounce_.resize(amount);
            }
            const std::uint32_t first = N - offset;
            std::memcpy(readBounce_.data(), ring_.data() + offset, first);
            std::memcpy(readBounce_.data() + first, ring_.data(), amount - first);
            *data = readBounce_.data();
        }
        *length = amount;
        pendingRead_ = amount;
        return true;
    }

    void endRead() override {
        read_.store(read_.load() + pendingRead_);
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

    // The queued bytes that lie before the ring's end: a read of this length is handed out in
    // place, without a copy through the bounce buffer. Reader side.
    unsigned readableInPlace() {
        const std::uint32_t toEnd = N - read_.load() % N;
        const std::uint32_t queued = size();
        return queued < toEnd ? queued : toEnd;
    }

    // Writer side: copies `length` bytes in at the write position, in two pieces when they
    // cross the ring's end (no bounce buffer), and publishes them. False, and nothing
    // written, when they do not fit or a write through an accessor is open.
    bool push(const std::uint8_t* data, std::uint32_t length) {
        if (pendingWrite_ != 0 || length > N - size()) {
            return false;
        }
        const std::uint32_t offset = written_.load() % N;
        const std::uint32_t first = std::min<std::uint32_t>(length, N - offset);
        std::memcpy(ring_.data() + offset, data, first);
        std::memcpy(ring_.data(), data + first, length - first);
        written_.store(written_.load() + length);
        return true;
    }

    // The pages that lie wholly within the stream positions [from, to) (to - from at most N)
    // are given back to the system (discard) or made resident (prefault); each stream
    // position p lies at ring offset p % N. The caller makes sure that no byte still to be
    // read lies in a discarded page and that no writer writes there meanwhile.
    void discard(std::uint64_t from, std::uint64_t to) { forPieces(from, to, false); }
    void prefault(std::uint64_t from, std::uint64_t to) { forPieces(from, to, true); }

  private:
    void forPieces(std::uint64_t from, std::uint64_t to, bool populate) {
        if (to <= from) {
            return;
        }
        const std::uint64_t length = std::min<std::uint64_t>(to - from, N);
        const std::size_t offset = static_cast<std::size_t>(from % N);
        const std::size_t first =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, N - offset));
        const std::size_t second = static_cast<std::size_t>(length - first);
        if (populate) {
            ring_.prefault(offset, first);
            ring_.prefault(0, second);
        } else {
            ring_.discard(offset, first);
            ring_.discard(0, second);
        }
    }

    std::atomic<std::uint32_t> written_{0};  // bytes published, wrapping at 2^32
    std::atomic<std::uint32_t> read_{0};     // bytes consumed, wrapping at 2^32
    ZeroedPages ring_;
    std::uint32_t pendingWrite_ = 0;
    std::uint32_t pendingRead_ = 0;
    bool writeBounced_ = false;
    // Room for the largest block written through an accessor, backed only as far as wrapped
    // blocks reach (push needs none).
    ZeroedPages writeBounce_;
    std::vector<unsigned char> readBounce_;  // grows to the largest wrapped read block
};

// The session's write FIFO.
// 16 MiB: with 30 % kept free for replies, stream data may fill about 11.7 MB, some 100 ms of
// a demodulator stream at the full rate in binary (70 ms as text). Beyond half of it the
// dispatcher keeps a reading client's stream back in the stream's own buffer, so that such
// a client loses nothing while it or the session is not scheduled for a few hundred
// milliseconds. Only the pages that hold queued bytes are resident: the session gives the
// pages its client has read back to the system (SessionWriteQueue).
inline constexpr std::uint32_t kSessionWriteFifoSize = 16777216;
using SessionWriteFifo = RingFifo<kSessionWriteFifoSize>;

}  // namespace trlab
