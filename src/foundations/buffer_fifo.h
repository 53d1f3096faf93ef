#pragma once
// The message FIFO: whole messages in a ring of `Slots` descriptors over a ring of `Bytes`
// bytes. A writer reserves one contiguous block of exactly one record, fills it in place
// and publishes it as one message; a reader takes the oldest message (or its first bytes) in
// place and consumes all or part of it. A message never wraps around the ring end: a block
// that would reach the end is placed at the ring start instead.
//
// Both rings are allocated once, zero-filled and lazily backed (pages become resident when
// traffic first reaches them); no operation allocates afterwards.
//
// Ownership: held through std::shared_ptr<BufferFifoBase> or std::shared_ptr<QXFifo>.
// Thread-safety: one writer thread and one reader thread may work at the same time without
//   a lock. coalesce() is a reader operation. clear() needs both ends idle.

#include <atomic>
#include <cstdint>

#include "foundations/qx_fifo.h"
#include "foundations/zeroed_pages.h"

namespace trlab {

class BufferFifoBase : public QXAccessibleFifo<1, 1> {
  public:
    virtual ~BufferFifoBase() = default;
    // Merges queued messages that lie back to back in the ring into one, as long as the
    // merged length stays below `maxLength` (0 = no limit). Runs on the reader's thread,
    // not while a read is open.
    virtual void coalesce(unsigned maxLength) = 0;
    // How full the FIFO is, from 0 to 1: the larger of the share of descriptors in use and
    // the share of the byte ring that lies between the oldest message's start and the newest
    // message's end. Reader side.
    virtual double usedFraction() = 0;
    // Whether `count` more messages, one of them `length` bytes long, would fit now. Writer
    // side; it writes nothing.
    virtual bool hasRoomFor(unsigned length, unsigned count) = 0;
};

template <unsigned Slots, unsigned Bytes>
class BufferFifo final : public BufferFifoBase {
    static_assert(Slots > 0 && (Slots & (Slots - 1)) == 0, "Slots must be a power of two");
    static_assert(Bytes > 0, "the byte ring must not be empty");

  public:
    BufferFifo() : descriptorPages_(sizeof(Descriptor) * Slots), ringPages_(Bytes) {
        descriptors_ = reinterpret_cast<Descriptor*>(descriptorPages_.data());
        ring_ = ringPages_.data();
    }
    ~BufferFifo() override = default;

    void clear() override {
        writeCount_.store(0, std::memory_order_release);
        readCount_.store(0, std::memory_order_release);
        writePos_ = 0;
        writerReadCount_ = 0;
        pending_ = 0;
        readerWriteCount_ = 0;
    }

    unsigned size() override {
        const std::uint32_t read = readCount_.load(std::memory_order_acquire);
        return writeCount_.load(std::memory_order_acquire) - read;
    }

    unsigned capacity() override { return Slots; }

    bool beginWrite(unsigned char** data, unsigned length) override {
        if (length > Bytes) {
            return false;
        }
        // Try with the read count seen last time first: the reader only ever frees room, so
        // an old view errs on the side of too little room and is refreshed only then.
        const std::uint32_t written = writeCount_.load(std::memory_order_relaxed);
        std::uint32_t position = 0;
        if (!findRoom(written, length, position)) {
            writerReadCount_ = readCount_.load(std::memory_order_acquire);
            if (!findRoom(written, length, position)) {
                return false;
            }
        }
        Descriptor& reserved = descriptor(written);
        setStart(reserved, position);
        reserved.length = length;
        *data = ring_ + position;
        return true;
    }

    void endWrite() override {
        const std::uint32_t written = writeCount_.load(std::memory_order_relaxed);
        const Descriptor& published = descriptor(written);
        writePos_ = startOf(written) + published.length;
        writeCount_.store(written + 1, std::memory_order_release);
    }

    void endWrite(unsigned length) override {
        Descriptor& reserved = descriptor(writeCount_.load(std::memory_order_relaxed));
        if (length > reserved.length) {
            QX_THROW(QXOverflowException());
        }
        reserved.length = length;
        endWrite();
    }

    void cancelWrite() override {}

    bool beginRead(unsigned char** data, unsigned* length) override {
        const std::uint32_t read = readCount_.load(std::memory_order_relaxed);
        if (!hasMessage(read)) {
            return false;
        }
        const Descriptor& oldest = descriptor(read);
        unsigned granted = *length == 0 ? oldest.length : *length;
        if (granted > oldest.length) {
            granted = oldest.length;
        }
        pending_ = granted;
        *data = ring_ + startOf(read);
        *length = granted;
        return true;
    }

    void endRead() override {
        const std::uint32_t read = readCount_.load(std::memory_order_relaxed);
        if (!hasMessage(read)) {
            return;  // nothing was handed out
        }
        if (pending_ == descriptor(read).length) {
            pending_ = 0;
            readCount_.store(read + 1, std::memory_order_release);
        } else {
            endRead(pending_);
        }
    }

    void endRead(unsigned length) override {
        const std::uint32_t read = readCount_.load(std::memory_order_relaxed);
        if (!hasMessage(read)) {
            if (length > 0) {
                QX_THROW(QXUnderrunException());
            }
            return;
        }
        Descriptor& oldest = descriptor(read);
        if (length > oldest.length) {
            QX_THROW(QXUnderrunException());
        }
        pending_ = 0;
        if (length == oldest.length) {
            readCount_.store(read + 1, std::memory_order_release);
            return;
        }
        // The rest of the message stays queued as the oldest one.
        oldest.length -= length;
        setStart(oldest, startOf(read) + length);
    }

    void cancelRead() override {}

    void coalesce(unsigned maxLength) override {
        std::uint32_t read = readCount_.load(std::memory_order_relaxed);
        // The write count is read afresh at every step; the reader's view keeps up with it
        // so that it never falls behind the read count moved here.
        readerWriteCount_ = writeCount_.load(std::memory_order_acquire);
        if (readerWriteCount_ - read < 2) {
            return;
        }
        for (std::uint32_t next = read + 1; next != readerWriteCount_; ++next) {
            const Descriptor& head = descriptor(read);
            Descriptor& following = descriptor(next);
            const std::uint32_t headStart = startOf(read);
            if (headStart + head.length != startOf(next)) {
                break;  // not back to back, e.g. the later one wrapped to the ring start
            }
            if (maxLength != 0 && head.length + following.length >= maxLength) {
                break;
            }
            following.length += head.length;
            setStart(following, headStart);
            read = next;
            readCount_.store(read, std::memory_order_release);
            readerWriteCount_ = writeCount_.load(std::memory_order_acquire);
        }
    }

    // Has both rings backed in large pages from here on (ZeroedPages::preferLargePages), for
    // a FIFO whose traffic soon goes round its rings: they then become resident whole in a few
    // faults instead of thousands. Before the first write.
    void preferLargePages() {
        descriptorPages_.preferLargePages();
        ringPages_.preferLargePages();
    }

    // Leaves both rings out of the process's core dumps (ZeroedPages::leaveOutOfCoreDumps).
    // Before the first write.
    void leaveOutOfCoreDumps() {
        descriptorPages_.leaveOutOfCoreDumps();
        ringPages_.leaveOutOfCoreDumps();
    }

    bool hasRoomFor(unsigned length, unsigned count) override {
        if (length > Bytes || count > Slots) {
            return false;
        }
        writerReadCount_ = readCount_.load(std::memory_order_acquire);
        const std::uint32_t written = writeCount_.load(std::memory_order_relaxed);
        if (written - writerReadCount_ > Slots - count) {
            return false;
        }
        std::uint32_t position = 0;
        return findRoom(written, length, position);
    }

    double usedFraction() override {
        const std::uint32_t read = readCount_.load(std::memory_order_relaxed);
        readerWriteCount_ = writeCount_.load(std::memory_order_acquire);
        const std::uint32_t queued = readerWriteCount_ - read;
        if (queued == 0) {
            return 0.0;
        }
        const std::uint32_t newest = readerWriteCount_ - 1;
        const std::uint32_t oldestStart = startOf(read);
        const std::uint32_t newestEnd = startOf(newest) + descriptor(newest).length;
        const std::uint32_t bytes =
            newestEnd > oldestStart ? newestEnd - oldestStart : Bytes - oldestStart + newestEnd;
        const double byteShare = static_cast<double>(bytes) / Bytes;
        const double slotShare = static_cast<double>(queued) / Slots;
        return byteShare > slotShare ? byteShare : slotShare;
    }

  private:
    // `start` is an offset into the byte ring. The writer reads the oldest message's start
    // for its room test while the reader may move it forward (partial reads, coalescing),
    // so it is accessed atomically; the rest of a descriptor has one owner at a time.
    struct Descriptor {
        std::uint32_t start;
        std::uint32_t length;
    };

    Descriptor& descriptor(std::uint32_t count) const { return descriptors_[count & (Slots - 1)]; }

    std::uint32_t startOf(std::uint32_t count) const {
        return std::atomic_ref<std::uint32_t>(descriptor(count).start)
            .load(std::memory_order_acquire);
    }

    static void setStart(Descriptor& d, std::uint32_t start) {
        std::atomic_ref<std::uint32_t>(d.start).store(start, std::memory_order_release);
    }

    // Finds the place for a block of `length` bytes against the writer's view of the read
    // count: behind the last block, or at the ring start when it would reach the ring end.
    bool findRoom(std::uint32_t written, std::uint32_t length, std::uint32_t& position) const {
        const std::uint32_t read = writerReadCount_;
        if (written - read >= Slots) {
            return false;  // every descriptor in use
        }
        position = writePos_;
        if (std::uint64_t{position} + length >= Bytes) {
            position = 0;
        }
        return written == read || !overlapsUnread(position, length, startOf(read));
    }

    // Whether [position, position + length) touches the unread bytes, which run from the
    // oldest message's start up to the write position and wrap round the ring end when the
    // write position lies at or below that start.
    bool overlapsUnread(std::uint32_t position, std::uint32_t length,
                        std::uint32_t oldestStart) const {
        const std::uint64_t blockEnd = std::uint64_t{position} + length;
        if (oldestStart < writePos_) {
            return position < writePos_ && blockEnd > oldestStart;
        }
        return blockEnd > oldestStart || position < writePos_;
    }

    // Whether a message is queued at `read`, refreshing the reader's view of the write
    // count only when the old view says there is none.
    bool hasMessage(std::uint32_t read) {
        if (readerWriteCount_ != read) {
            return true;
        }
        readerWriteCount_ = writeCount_.load(std::memory_order_acquire);
        return readerWriteCount_ != read;
    }

    ZeroedPages descriptorPages_;
    ZeroedPages ringPages_;
    Descriptor* descriptors_ = nullptr;
    unsigned char* ring_ = nullptr;
    // The two counts and each side's own fields lie on separate cache lines, so that the
    // writer and the reader do not slow each other down by sharing one.
    alignas(64) std::atomic<std::uint32_t> writeCount_{0};
    alignas(64) std::atomic<std::uint32_t> readCount_{0};
    alignas(64) std::uint32_t writePos_ = 0;  // writer's own
    std::uint32_t writerReadCount_ = 0;       // writer's last view of readCount_
    alignas(64) std::uint32_t pending_ = 0;   // reader's own
    std::uint32_t readerWriteCount_ = 0;      // reader's last view of writeCount_
};

}  // namespace trlab
