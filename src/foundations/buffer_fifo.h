#pragma once
// The message FIFO: whole messages in a ring of `Slots` descriptors over a ring of `Bytes`
// bytes. A writer reserves one contiguous block of exactly one record, fills it in place
// and publishes it as one message; a reader takes the oldest message (or its first bytes) in
// place and consumes all or part of it. A message never wraps around the ring end: a block
// that would reach the end is placed at the ring start instead.
//
// Both rings are allocated once, zero-filled and lazily backed (pages become resident when
// traffic first reaches them); no operation allocates afterwards. In a large FIFO the writer
// starts again at the start of both rings whenever it finds every message read once it has
// gone a little way into them (kRewindBytes, kRewindSlots), so that traffic its reader keeps
// up with goes round only their first pages, whatever its rate: the resident memory follows
// what waits unread, while the whole rings stay there for a reader that is held up.
// giveBackIdlePages() returns to the system what the writer has not reached for a while.
//
// Ownership: held through std::shared_ptr<BufferFifoBase> or std::shared_ptr<QXFifo>.
// Thread-safety: one writer thread and one reader thread may work at the same time without
//   a lock. coalesce() is a reader operation, giveBackIdlePages() and reach() writer ones.
//   clear() needs both ends idle.

#include <algorithm>
#include <atomic>
#include <cstddef>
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
    // Gives back to the system the pages of both rings that the writer has not reached since
    // the last call and that hold nothing unread; they become resident again when traffic
    // reaches them. Called now and then (every two seconds), it keeps the resident memory at
    // what the last while needed: after a backlog, a faster rate or a stream that stopped, the
    // rest is given back. Writer side, between writes; it costs a system call only when
    // there is something to give back.
    virtual void giveBackIdlePages() = 0;
};

template <unsigned Slots, unsigned Bytes>
class BufferFifo final : public BufferFifoBase {
    static_assert(Slots > 0 && (Slots & (Slots - 1)) == 0, "Slots must be a power of two");
    static_assert(Bytes > 0, "the byte ring must not be empty");

  public:
    // Only rings of a mapped size start again early; smaller ones are resident whole anyway.
    static constexpr bool kRewinds = Bytes >= (1u << 20) && Slots >= 16384;
    // How far the writer goes into each ring before it looks, at every write, whether its
    // reader has read all it wrote, to start again at the ring start: 64 KiB and 1024
    // descriptors, a thousand 64-byte records. A writer whose reader drains the FIFO every few
    // milliseconds touches these and what comes in until the next drain.
    static constexpr std::uint32_t kRewindBytes = 65536;
    static constexpr std::uint32_t kRewindSlots = 1024;
    // How many messages apart the writer asks its reader again to say when it has read all.
    static constexpr std::uint32_t kAskEvery = 64;
    // The part of each ring that preferLargePages() leaves in small pages.
    static constexpr std::size_t kSmallPageBytes = ZeroedPages::kLargePage;

    // How far into each ring the writer may have made pages resident: the highest point it
    // has reached since pages were last given back, in bytes of the byte ring and of the
    // descriptor ring. Writer side.
    struct Reach {
        std::size_t ringBytes;
        std::size_t descriptorBytes;
    };

    BufferFifo() : descriptorPages_(sizeof(Descriptor) * Slots), ringPages_(Bytes) {
        descriptors_ = reinterpret_cast<Descriptor*>(descriptorPages_.data());
        ring_ = ringPages_.data();
    }
    ~BufferFifo() override = default;

    void clear() override {
        writeCount_.store(0, std::memory_order_release);
        readCount_.store(0, std::memory_order_release);
        base_.store(0, std::memory_order_release);
        drainedAt_.store(0, std::memory_order_release);
        asked_.store(0, std::memory_order_release);
        askedAt_ = 0;
        answered_ = 0;
        writePos_ = 0;
        writerReadCount_ = 0;
        writerBase_ = 0;
        pending_ = 0;
        readerWriteCount_ = 0;
        readerBase_ = 0;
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
        const std::uint32_t written = writeCount_.load(std::memory_order_relaxed);
        if constexpr (kRewinds) {
            if (writePos_ >= kRewindBytes || written - writerBase_ >= kRewindSlots) {
                startAgainIfRead(written, length);
            }
        }
        // Try with the read count seen last time first: the reader only ever frees room, so
        // an old view errs on the side of too little room and is refreshed only then.
        std::uint32_t position = 0;
        if (!findRoom(written, length, position)) {
            writerReadCount_ = readCount_.load(std::memory_order_acquire);
            if (!findRoom(written, length, position)) {
                return false;
            }
        }
        Descriptor& reserved = descriptor(written, writerBase_);
        setStart(reserved, position);
        reserved.length = length;
        *data = ring_ + position;
        return true;
    }

    void endWrite() override {
        const std::uint32_t written = writeCount_.load(std::memory_order_relaxed);
        const Descriptor& published = descriptor(written, writerBase_);
        writePos_ = startOf(written, writerBase_) + published.length;
        writeCount_.store(written + 1, std::memory_order_release);
    }

    void endWrite(unsigned length) override {
        Descriptor& reserved = descriptor(writeCount_.load(std::memory_order_relaxed), writerBase_);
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
        const Descriptor& oldest = descriptor(read, readerBase_);
        unsigned granted = *length == 0 ? oldest.length : *length;
        if (granted > oldest.length) {
            granted = oldest.length;
        }
        pending_ = granted;
        *data = ring_ + startOf(read, readerBase_);
        *length = granted;
        return true;
    }

    void endRead() override {
        const std::uint32_t read = readCount_.load(std::memory_order_relaxed);
        if (!hasMessage(read)) {
            return;  // nothing was handed out
        }
        if (pending_ == descriptor(read, readerBase_).length) {
            pending_ = 0;
            removeOldest(read);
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
        Descriptor& oldest = descriptor(read, readerBase_);
        if (length > oldest.length) {
            QX_THROW(QXUnderrunException());
        }
        pending_ = 0;
        if (length == oldest.length) {
            removeOldest(read);
            return;
        }
        // The rest of the message stays queued as the oldest one.
        oldest.length -= length;
        setStart(oldest, startOf(read, readerBase_) + length);
    }

    void cancelRead() override {}

    void coalesce(unsigned maxLength) override {
        std::uint32_t read = readCount_.load(std::memory_order_relaxed);
        // The write count is read afresh at every step; the reader's view keeps up with it
        // so that it never falls behind the read count moved here. The descriptors' base
        // stays put while messages are queued.
        refreshReaderView();
        if (readerWriteCount_ - read < 2) {
            return;
        }
        for (std::uint32_t next = read + 1; next != readerWriteCount_; ++next) {
            const Descriptor& head = descriptor(read, readerBase_);
            Descriptor& following = descriptor(next, readerBase_);
            const std::uint32_t headStart = startOf(read, readerBase_);
            if (headStart + head.length != startOf(next, readerBase_)) {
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

    // Has both rings backed in large pages beyond their first kSmallPageBytes
    // (ZeroedPages::preferLargePages): a writer whose reader keeps up goes round only the
    // first pages, which stay small so that a slow stream costs a few of them, while a
    // backlog beyond them becomes resident in a few faults instead of thousands. Before the
    // first write.
    void preferLargePages() {
        descriptorPages_.preferLargePages(kSmallPageBytes);
        ringPages_.preferLargePages(kSmallPageBytes);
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
        refreshReaderView();
        const std::uint32_t queued = readerWriteCount_ - read;
        if (queued == 0) {
            return 0.0;
        }
        const std::uint32_t newest = readerWriteCount_ - 1;
        const std::uint32_t oldestStart = startOf(read, readerBase_);
        const std::uint32_t newestEnd =
            startOf(newest, readerBase_) + descriptor(newest, readerBase_).length;
        const std::uint32_t bytes =
            newestEnd > oldestStart ? newestEnd - oldestStart : Bytes - oldestStart + newestEnd;
        const double byteShare = static_cast<double>(bytes) / Bytes;
        const double slotShare = static_cast<double>(queued) / Slots;
        return byteShare > slotShare ? byteShare : slotShare;
    }

    void giveBackIdlePages() override {
        if constexpr (kRewinds) {
            const std::uint32_t written = writeCount_.load(std::memory_order_relaxed);
            writerReadCount_ = readCount_.load(std::memory_order_acquire);
            if (written == writerReadCount_) {
                rewind(written);  // nothing unread: the next write goes to the start
            }
            // What stays: what the writer reached since the last call, and the unread
            // messages, which lie below the write position unless they wrap round the end.
            std::uint64_t keepBytes = std::max<std::uint64_t>(reachBytes_, writePos_);
            if (written != writerReadCount_ &&
                startOf(writerReadCount_, writerBase_) >= writePos_) {
                keepBytes = Bytes;
            }
            const std::uint64_t keepSlots = std::max<std::uint64_t>(
                reachSlots_, std::min<std::uint64_t>(Slots, written - writerBase_));
            touchedBytes_ = giveBackAbove(ringPages_, keepBytes, touchedBytes_);
            touchedDescriptorBytes_ = giveBackAbove(
                descriptorPages_, keepSlots * sizeof(Descriptor), touchedDescriptorBytes_);
            reachBytes_ = 0;
            reachSlots_ = 0;
        }
    }

    Reach reach() const {
        if constexpr (!kRewinds) {
            return {Bytes, Slots * sizeof(Descriptor)};
        } else {
            const std::uint32_t written = writeCount_.load(std::memory_order_relaxed);
            const std::uint64_t slots = std::max<std::uint64_t>(
                reachSlots_, std::min<std::uint64_t>(Slots, written - writerBase_));
            return {std::max<std::size_t>({touchedBytes_, reachBytes_, writePos_}),
                    std::max<std::size_t>(touchedDescriptorBytes_, slots * sizeof(Descriptor))};
        }
    }

  private:
    // `start` is an offset into the byte ring. The writer reads the oldest message's start
    // for its room test while the reader may move it forward (partial reads, coalescing),
    // so it is accessed atomically; the rest of a descriptor has one owner at a time.
    struct Descriptor {
        std::uint32_t start;
        std::uint32_t length;
    };

    // The descriptor of message `count`: entry count - base, where base is the write count
    // at which the writer last started again at the ring start. It moves only while nothing
    // is queued, so each side uses its own copy: the writer's, and the reader's taken with
    // its view of the write count.
    Descriptor& descriptor(std::uint32_t count, std::uint32_t base) const {
        if constexpr (kRewinds) {
            return descriptors_[(count - base) & (Slots - 1)];
        } else {
            return descriptors_[count & (Slots - 1)];
        }
    }

    std::uint32_t startOf(std::uint32_t count, std::uint32_t base) const {
        return std::atomic_ref<std::uint32_t>(descriptor(count, base).start)
            .load(std::memory_order_acquire);
    }

    // The reader's view of the write count, and with it the descriptors' base: a message it
    // sees was published after the base it was written with.
    void refreshReaderView() {
        readerWriteCount_ = writeCount_.load(std::memory_order_acquire);
        if constexpr (kRewinds) {
            readerBase_ = base_.load(std::memory_order_relaxed);
        }
    }

    // Past the rewind marks: once the reader has read every message, the next block goes to
    // the start of both rings. Otherwise the writer goes on where it is (a block that is about
    // to wrap round the ring end has reached as far as the write position) and asks the
    // reader, every kAskEvery messages, to say when it next reads the newest one. The reader
    // answers once per question, so the writer's look at every write costs no traffic between
    // the cores, also beside a reader that catches up after every message; the read count
    // confirms the answer (the counts wrap round at 2^32).
    void startAgainIfRead(std::uint32_t written, std::uint32_t length) {
        if (drainedAt_.load(std::memory_order_acquire) == written &&
            readCount_.load(std::memory_order_acquire) == written) {
            writerReadCount_ = written;
            rewind(written);
            return;
        }
        if (std::uint64_t{writePos_} + length >= Bytes) {
            reachBytes_ = std::max(reachBytes_, writePos_);
        }
        if (written - askedAt_ >= kAskEvery) {
            askedAt_ = written;
            asked_.store(written, std::memory_order_relaxed);
        }
    }

    // Reader side: removes the oldest message, at `read`; when that was the newest one and
    // the writer has asked since the last answer, tells it that it may start again at the
    // ring start.
    void removeOldest(std::uint32_t read) {
        readCount_.store(read + 1, std::memory_order_release);
        if constexpr (kRewinds) {
            if (read + 1 == readerWriteCount_) {
                refreshReaderView();
                const std::uint32_t asked = asked_.load(std::memory_order_relaxed);
                if (readerWriteCount_ == read + 1 && asked != answered_) {
                    answered_ = asked;
                    drainedAt_.store(read + 1, std::memory_order_release);
                }
            }
        }
    }

    // Starts again at the start of both rings; only while nothing is queued. The new base
    // reaches the reader with the next message the writer publishes.
    void rewind(std::uint32_t written) {
        reachBytes_ = std::max(reachBytes_, writePos_);
        reachSlots_ = std::max<std::uint32_t>(
            reachSlots_, std::min<std::uint32_t>(Slots, written - writerBase_));
        writePos_ = 0;
        writerBase_ = written;
        base_.store(written, std::memory_order_relaxed);
    }

    // Gives back the pages of `pages` from `keep` up to `touched` and returns how far pages
    // may be resident now. Beyond the small pages the part kept ends at a whole large page,
    // so that no large page is given back in part (the system would hold it on whole).
    static std::size_t giveBackAbove(const ZeroedPages& pages, std::size_t keep,
                                     std::size_t touched) {
        if (keep > kSmallPageBytes) {
            keep = std::min(pages.size(), (keep + ZeroedPages::kLargePage - 1) /
                                              ZeroedPages::kLargePage * ZeroedPages::kLargePage);
        }
        if (keep < touched) {
            pages.discard(keep, touched - keep);
        }
        return keep;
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
        return written == read || !overlapsUnread(position, length, startOf(read, writerBase_));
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
        refreshReaderView();
        return readerWriteCount_ != read;
    }

    ZeroedPages descriptorPages_;
    ZeroedPages ringPages_;
    Descriptor* descriptors_ = nullptr;
    unsigned char* ring_ = nullptr;
    // The two counts and each side's own fields lie on separate cache lines, so that the
    // writer and the reader do not slow each other down by sharing one.
    alignas(64) std::atomic<std::uint32_t> writeCount_{0};
    std::atomic<std::uint32_t> base_{0};  // the descriptors' base, published with writeCount_
    alignas(64) std::atomic<std::uint32_t> readCount_{0};
    // The reader's answer: the read count at which it removed the newest message after the
    // writer's last question; and the question, the write count when the writer asked.
    alignas(64) std::atomic<std::uint32_t> drainedAt_{0};
    alignas(64) std::atomic<std::uint32_t> asked_{0};
    alignas(64) std::uint32_t writePos_ = 0;  // writer's own
    std::uint32_t writerReadCount_ = 0;       // writer's last view of readCount_
    std::uint32_t writerBase_ = 0;            // writer's own copy of base_
    std::uint32_t askedAt_ = 0;               // writer's own copy of asked_
    // Writer's own: the highest point of each ring reached since the last
    // giveBackIdlePages() (in bytes and descriptors) apart from the current round, which
    // reaches the write position, and how far pages may be resident.
    std::uint32_t reachBytes_ = 0;
    std::uint32_t reachSlots_ = 0;
    std::size_t touchedBytes_ = 0;
    std::size_t touchedDescriptorBytes_ = 0;
    alignas(64) std::uint32_t pending_ = 0;  // reader's own
    std::uint32_t readerWriteCount_ = 0;     // reader's last view of writeCount_
    std::uint32_t readerBase_ = 0;           // base_ as the reader last read it
    std::uint32_t answered_ = 0;             // the question the reader last answered
};

}  // namespace trlab
