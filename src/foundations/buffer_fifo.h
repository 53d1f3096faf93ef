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
// A FIFO whose writer reports the time now and then (followRate) goes round a lap that follows
// its traffic instead of its whole rings: the bytes and messages of kLapUs of the highest rate
// of the last kRateWindows windows, at least kLapFloorBytes and kLapFloorSlots, at most the
// rings. The lap is a soft end: a writer past it starts again at the start of both rings only
// when its reader has read every message, and otherwise goes on towards the rings' end, so the
// FIFO holds all that it would hold without a lap. Traffic that its reader keeps up with then
// makes only a lap's pages resident; once the lap has shrunk (the traffic slowed or stopped
// for the length of the windows), the pages beyond it are given back, once, wherever the
// traffic stopped, and so are the pages a writer reached beyond the lap while its reader was
// behind once its stream has stopped for the length of the windows. While the traffic goes on
// at its rate, pages a backlog reached stay for the next one.
//
// Ownership: held through std::shared_ptr<BufferFifoBase> or std::shared_ptr<QXFifo>.
// Thread-safety: one writer thread and one reader thread may work at the same time without
//   a lock. coalesce() is a reader operation, followRate() a writer one. clear() needs both
//   ends idle.

#include <algorithm>
#include <array>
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
    // Tells the FIFO the writer's time (microseconds, any steady origin): every kRateWindowUs
    // it measures what was written since, and sets the lap from it; once the lap has shrunk,
    // it gives back the pages beyond it as soon as the writer is within it and nothing unread
    // lies there. Writer side, between writes; until the first call the lap is the whole FIFO.
    virtual void followRate(std::uint64_t nowUs) = 0;
};

template <unsigned Slots, unsigned Bytes>
class BufferFifo final : public BufferFifoBase {
    static_assert(Slots > 0 && (Slots & (Slots - 1)) == 0, "Slots must be a power of two");
    static_assert(Bytes > 0, "the byte ring must not be empty");

  public:
    // How long a window of the measured traffic is, and how many the lap looks back on: a
    // stream that slows keeps its lap for 4 s.
    static constexpr std::uint64_t kRateWindowUs = 250000;
    static constexpr std::size_t kRateWindows = 16;
    // How much of the traffic the lap holds: as a whole ring of a stream buffer at the full
    // rate. By the time a writer comes back to a place, its reader has long left those lines.
    static constexpr std::uint64_t kLapUs = 280000;
    // The smallest lap: room for a device loop's pass (1 MiB) and a few thousand messages.
    static constexpr std::uint32_t kLapFloorBytes = std::min<std::uint32_t>(Bytes, 1u << 20);
    static constexpr std::uint32_t kLapFloorSlots = std::min<std::uint32_t>(Slots, 16384);
    // The part of each ring that preferLargePages() leaves in small pages, where a short lap
    // goes round.
    static constexpr std::size_t kSmallPageBytes = ZeroedPages::kLargePage;

    // The writer's lap and how far into each ring pages may be resident (bytes of the byte
    // ring, descriptors). Writer side.
    struct Lap {
        std::uint32_t bytes;
        std::uint32_t slots;
        std::size_t residentBytes;
        std::size_t residentSlots;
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
        if ((std::uint64_t{writePos_} + length >= lapBytes_ ||
             written - writerBase_ >= lapSlots_) &&
            (lapBytes_ < Bytes || lapSlots_ < Slots)) {
            startAgainIfRead(written);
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
        const std::uint32_t start = startOf(written, writerBase_);
        if (start < writePos_) {
            reachBytes_ = std::max(reachBytes_, writePos_);  // went round the ring end
        }
        writePos_ = start + published.length;
        windowBytes_ += published.length;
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
        Descriptor& oldest = descriptor(read, readerBase_);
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
        setStart(oldest, startOf(read, readerBase_) + length);
    }

    void cancelRead() override {}

    void coalesce(unsigned maxLength) override {
        std::uint32_t read = readCount_.load(std::memory_order_relaxed);
        // The write count is read afresh at every step; the reader's view keeps up with it
        // so that it never falls behind the read count moved here.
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

    // Has both rings backed in large pages beyond their first kSmallPageBytes from here on
    // (ZeroedPages::preferLargePages), for a FIFO whose traffic may go round its rings: a fast
    // lap becomes resident in a few faults instead of thousands, and a short one costs its own
    // pages only. Before the first write.
    void preferLargePages() {
        descriptorPages_.preferLargePages(kSmallPageBytes);
        ringPages_.preferLargePages(kSmallPageBytes);
    }

    // Leaves both rings out of the process's core dumps (ZeroedPages::leaveOutOfCoreDumps).
    // Before the first write.
    void leaveOutOfCoreDumps() {
        descriptorPages_.leaveOutOfCoreDumps();
        ringPages_.leaveOutOfCoreDumps();
    }

    void followRate(std::uint64_t nowUs) override {
        if (!windowStarted_) {
            windowStarted_ = true;
            windowStartUs_ = nowUs;
            windowStartCount_ = writeCount_.load(std::memory_order_relaxed);
            windowBytes_ = 0;
            return;
        }
        if (nowUs < windowStartUs_) {
            windowStartUs_ = nowUs;  // the clock went back: this window starts again
            return;
        }
        const std::uint64_t elapsed = nowUs - windowStartUs_;
        if (elapsed < kRateWindowUs) {
            return;
        }
        const std::uint32_t written = writeCount_.load(std::memory_order_relaxed);
        windows_[nextWindow_] = {windowBytes_ * kLapUs / elapsed,
                                 std::uint64_t{written - windowStartCount_} * kLapUs / elapsed};
        nextWindow_ = (nextWindow_ + 1) % kRateWindows;
        windowStartUs_ = nowUs;
        windowStartCount_ = written;
        windowBytes_ = 0;
        std::uint64_t bytes = 0;
        std::uint64_t slots = 0;
        for (const Window& w : windows_) {
            bytes = std::max(bytes, w.bytes);
            slots = std::max(slots, w.slots);
        }
        // Beyond the small pages the lap ends at a whole large page of each ring, which is
        // resident whole anyway: at the full rate, the whole rings.
        bytes = roundUpToLargePage(bytes);
        slots = roundUpToLargePage(slots * sizeof(Descriptor)) / sizeof(Descriptor);
        lapBytes_ =
            static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bytes, kLapFloorBytes, Bytes));
        lapSlots_ =
            static_cast<std::uint32_t>(std::clamp<std::uint64_t>(slots, kLapFloorSlots, Slots));
        heldLapBytes_ = std::max(heldLapBytes_, lapBytes_);
        heldLapSlots_ = std::max(heldLapSlots_, lapSlots_);
        // A lap down by a quarter or more of the largest since the last give-back, or a
        // stream stopped for the length of the windows with pages beyond its lap (a backlog
        // took the writer there while the lap stayed short): the pages beyond the lap go back
        // once the writer is within it and nothing unread lies beyond it. A writer left beyond
        // the lap (its stream stopped or slowed there) starts again at the start of both rings
        // once its reader has read all, as it would at its next write.
        const bool stopped = bytes == 0 && slots == 0;
        const bool touchedBeyond =
            std::max<std::size_t>({residentBytes_, reachBytes_, writePos_}) >
                roundUpToLargePage(lapBytes_) ||
            std::max<std::size_t>({residentSlots_, reachSlots_, written - writerBase_}) >
                roundUpToLargePage(std::uint64_t{lapSlots_} * sizeof(Descriptor)) /
                    sizeof(Descriptor);
        if (std::uint64_t{lapBytes_} * 4 <= std::uint64_t{heldLapBytes_} * 3 ||
            std::uint64_t{lapSlots_} * 4 <= std::uint64_t{heldLapSlots_} * 3 ||
            (stopped && touchedBeyond)) {
            if (writePos_ > lapBytes_ || written - writerBase_ > lapSlots_) {
                startAgainIfRead(written);
            }
            giveBackBeyondLap(written);
        }
    }

    Lap lap() const {
        const std::uint32_t written = writeCount_.load(std::memory_order_relaxed);
        return {lapBytes_, lapSlots_,
                std::max<std::size_t>({residentBytes_, reachBytes_, writePos_}),
                std::max<std::size_t>({residentSlots_, reachSlots_,
                                       std::min<std::uint32_t>(Slots, written - writerBase_)})};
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

  private:
    // `start` is an offset into the byte ring. The writer reads the oldest message's start
    // for its room test while the reader may move it forward (partial reads, coalescing),
    // so it is accessed atomically; the rest of a descriptor has one owner at a time.
    struct Descriptor {
        std::uint32_t start;
        std::uint32_t length;
    };

    // What the lap measured in one window: the bytes and messages of kLapUs at its rate.
    struct Window {
        std::uint64_t bytes = 0;
        std::uint64_t slots = 0;
    };

    // The descriptor of message `count`: entry count - base, where base is the write count at
    // which the writer last started again at the ring start. It moves only while nothing is
    // queued, so each side uses its own copy: the writer's, and the reader's taken with its
    // view of the write count.
    Descriptor& descriptor(std::uint32_t count, std::uint32_t base) const {
        return descriptors_[(count - base) & (Slots - 1)];
    }

    std::uint32_t startOf(std::uint32_t count, std::uint32_t base) const {
        return std::atomic_ref<std::uint32_t>(descriptor(count, base).start)
            .load(std::memory_order_acquire);
    }

    // The reader's view of the write count, and with it the descriptors' base: base_ is
    // stored before the next message is published.
    void refreshReaderView() {
        readerWriteCount_ = writeCount_.load(std::memory_order_acquire);
        readerBase_ = base_.load(std::memory_order_relaxed);
    }

    // Past the lap: once the reader has read every message, the next one goes to the start of
    // both rings; otherwise the writer goes on where it is.
    void startAgainIfRead(std::uint32_t written) {
        writerReadCount_ = readCount_.load(std::memory_order_acquire);
        if (writerReadCount_ != written) {
            return;
        }
        reachBytes_ = std::max(reachBytes_, writePos_);
        reachSlots_ = std::max<std::uint32_t>(
            reachSlots_, std::min<std::uint32_t>(Slots, written - writerBase_));
        writePos_ = 0;
        writerBase_ = written;
        base_.store(written, std::memory_order_relaxed);
    }

    // `bytes` of a ring up to the next whole large page beyond the small ones.
    static std::uint64_t roundUpToLargePage(std::uint64_t bytes) {
        if (bytes <= kSmallPageBytes) {
            return bytes;
        }
        return (bytes + ZeroedPages::kLargePage - 1) / ZeroedPages::kLargePage *
               ZeroedPages::kLargePage;
    }

    // Gives back the pages of both rings beyond the lap, unless the writer or unread messages
    // are there now (then a later window tries again).
    void giveBackBeyondLap(std::uint32_t written) {
        if (writePos_ > lapBytes_ || written - writerBase_ > lapSlots_) {
            return;
        }
        writerReadCount_ = readCount_.load(std::memory_order_acquire);
        if (written != writerReadCount_ && startOf(writerReadCount_, writerBase_) >= writePos_) {
            return;  // unread messages wrap round the ring end
        }
        const std::size_t touchedBytes = std::max<std::size_t>(residentBytes_, reachBytes_);
        const std::size_t touchedSlots = std::max<std::size_t>(residentSlots_, reachSlots_);
        residentBytes_ = giveBackAbove(ringPages_, lapBytes_, touchedBytes);
        residentSlots_ =
            giveBackAbove(descriptorPages_, std::size_t{lapSlots_} * sizeof(Descriptor),
                          touchedSlots * sizeof(Descriptor)) /
            sizeof(Descriptor);
        reachBytes_ = 0;
        reachSlots_ = 0;
        heldLapBytes_ = lapBytes_;
        heldLapSlots_ = lapSlots_;
    }

    // Gives back the pages of `pages` from `keep` up to `touched` and returns how far pages
    // may be resident now. Beyond the small pages the part kept ends at a whole large page,
    // so that no large page is given back in part (the system would keep it whole), and the
    // part given back ends at one too: a large page the writer reached into is resident whole.
    static std::size_t giveBackAbove(const ZeroedPages& pages, std::size_t keep,
                                     std::size_t touched) {
        keep = std::min<std::size_t>(pages.size(), roundUpToLargePage(keep));
        touched = std::min<std::size_t>(pages.size(), roundUpToLargePage(touched));
        if (keep >= touched) {
            return touched;
        }
        pages.discard(keep, touched - keep);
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
    alignas(64) std::uint32_t writePos_ = 0;  // writer's own
    std::uint32_t writerReadCount_ = 0;       // writer's last view of readCount_
    std::uint32_t writerBase_ = 0;            // writer's own copy of base_
    std::uint32_t lapBytes_ = Bytes;          // writer's own: the lap
    std::uint32_t lapSlots_ = Slots;
    std::uint64_t windowBytes_ = 0;  // writer's own: bytes published in this window
    // Writer's own: the highest point of each ring reached apart from the current round (which
    // reaches the write position), how far pages may be resident since the last give-back, and
    // the largest lap since then.
    std::uint32_t reachBytes_ = 0;
    std::uint32_t reachSlots_ = 0;
    std::size_t residentBytes_ = 0;
    std::size_t residentSlots_ = 0;
    std::uint32_t heldLapBytes_ = Bytes;
    std::uint32_t heldLapSlots_ = Slots;
    // Writer's own (followRate): the window being measured and the last kRateWindows.
    bool windowStarted_ = false;
    std::uint64_t windowStartUs_ = 0;
    std::uint32_t windowStartCount_ = 0;
    std::size_t nextWindow_ = 0;
    std::array<Window, kRateWindows> windows_{};
    alignas(64) std::uint32_t pending_ = 0;  // reader's own
    std::uint32_t readerWriteCount_ = 0;     // reader's last view of writeCount_
    std::uint32_t readerBase_ = 0;           // base_ as the reader last read it
};

}  // namespace trlab
