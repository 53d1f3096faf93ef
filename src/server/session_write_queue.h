// The session's write side: the 16 MiB write FIFO, the session lock and the overflow policy
// that decides what happens when a slow client lets the FIFO fill up.
//
// No writer ever waits here: the dispatcher writes while it holds the trees lock, so a wait
// for one slow client would stall every other client. Priorities below 4 are important
// (replies, texts, value messages): what does not fit in the FIFO goes, in order, to the
// session's own bounded overflow, which the session's thread moves into the FIFO as the
// client reads. The session is ended (and what waits is lost) when a block has waited 10 s
// or the overflow cannot take a block. Priorities 4 and above are droppable (scope waves,
// stream blocks): written only while at least 30 % of the FIFO stays free after them and
// nothing waits in the overflow, else dropped (logged at the first drop after a block that
// got through, then at every 1000th drop in a row). So that a client
// that reads loses no stream data, the dispatcher asks first (asksStreamWait) and lets a
// stream's data wait while such a client's FIFO is more than half full, as long as it keeps
// up: one that has stayed more than half full for kKeepUpLimit has fallen behind and loses
// its own blocks, never the others'.
//
// Memory: what the queue holds is charged to the sessions' memory budget: the FIFO's chunks
// (kMemoryStep each, taken from the sessions' chunk pool as the writer reaches them, charged
// before the block goes in) and the overflow. As the client reads, the chunks it has passed
// go back to the pool and their charge with them (afterRead), so a client that keeps up holds
// a chunk or two whatever the FIFO's size, and writes into memory already resident.
// Important data is charged past the limit (it is never lost for want of memory; the
// session stops reading requests instead, mayReadRequests), except value updates for a
// client that does not read: those only outside the budget's reserve, else the session ends.
// When the budget has no room, stream data is dropped for the sessions that hold the most:
// a session whose client reads at its stream's pace (keepsPace) asks the sessions whose
// clients have stopped reading to give up their oldest stream data (reclaimFromIdle), which
// their own threads then skip instead of sending (shedIfAsked), and it gets its stream block
// charged past the limit while it holds at most kNearlyEmpty (before its client has shown that
// it reads, below, only while the sessions' use stays within kUnprovenOverdraft past the
// limit). A session whose client does not read (or never read) gets stream data only while
// the budget's reserve (its last eighth) stays free, and none once it gave some up until it
// reads again, so the room it gave up is not taken back. A client reads when it has taken
// something since the session began, its socket has not been found full before it had shown
// that it reads, and it has taken something within kReaderStallLimit (or has nothing to
// take). It has shown that it reads when its system has acknowledged kReadProof: what the
// sockets' buffers take of a client that never reads (megabytes on the sending side) does not
// count. Looking for room (reclaimFromIdle) costs time in proportion to the sessions that hold
// stream data, not to all sessions.
//
// Ownership: owned by its session; holds the FIFO by shared pointer (the session's reader
//   accessor uses it too) and the environment by reference (the session itself); owns the
//   overflow.
// Lifetime: as long as its session; it registers itself for endIdleClients when made (and
//   for reclaimFromIdle while it holds stream data) and leaves when destroyed.
// Thread-safety: write() and tryWrite() may be called from any thread at any time; writers
//   serialise on the session lock, which the session's close takes too. The reader end,
//   moveOverflow(), sendable(), afterRead() and shedIfAsked() belong to the
//   session's thread; asksStreamWait() is the dispatcher's (it takes the session lock);
//   reclaimFromIdle() may be called from any thread. Lock order: a session lock before the
//   lock of the sessions' registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "server/ring_fifo.h"
#include "server/session_memory_budget.h"

namespace trlab {

// What the write policy needs of its session; tests supply a fake with a manual clock.
class SessionWriteEnvironment {
  public:
    using Clock = std::chrono::steady_clock;

    // Whether what is written is still queued for the client: false once the session is
    // ending or its client has gone.
    virtual bool queuesForClient() = 0;
    // Asks the session to end after its current step.
    virtual void requestStop() = 0;
    virtual Clock::time_point now() = 0;
    // Shown in the termination message.
    virtual int socketValue() = 0;
    // Wakes the session's thread (another thread asked it to give up stream data).
    virtual void wake() {}

  protected:
    ~SessionWriteEnvironment() = default;
};

// Write priorities in use.
enum SessionWritePriority : int {
    kWriteReply = 1,      // binary replies, answers to a get
    kWriteText = 2,       // ASCII texts and greeting, the binary hello
    kWriteValue = 3,      // value messages
    kWriteDroppable = 4,  // scope waves, droppable replies
    kWriteStream = 5,     // stream blocks
};

class SessionWriteQueue {
  public:
    explicit SessionWriteQueue(SessionWriteEnvironment& environment,
                               SessionMemoryBudget& budget = SessionMemory(),
                               ChunkPool& pool = SessionChunkPool());
    ~SessionWriteQueue();
    SessionWriteQueue(const SessionWriteQueue&) = delete;
    SessionWriteQueue& operator=(const SessionWriteQueue&) = delete;

    // Queues `length` bytes by the policy above. Returns false only when a droppable block
    // was dropped: nothing new for the session's thread, which need not be woken (a client
    // that does not read would otherwise be woken for every block it loses).
    bool write(const std::uint8_t* data, std::uint32_t length, int priority);
    // The same, except that an important block goes in only if it fits in the FIFO now (and
    // nothing waits before it), else false and nothing is queued. Droppable blocks follow
    // write's policy. True also when nothing is to be written (empty block, session ending).
    bool tryWrite(const std::uint8_t* data, std::uint32_t length, int priority);

    // Moves waiting blocks into the FIFO as far as they fit, in order; ends the session when
    // the oldest has waited longer than the grace time. Returns when that would happen, or
    // nothing when no block waits. The session's thread calls it every step.
    std::optional<SessionWriteEnvironment::Clock::time_point> moveOverflow();
    // Whether important data waits in the overflow.
    bool overflowing();
    // Drops what is queued and what waits (the client has gone). The session's thread only.
    void dropAll();

    // The reader's side, on the session's thread. sendablePieces() passes over stream data
    // given up at the head and hands out up to `most` pieces, in place, of the next `limit`
    // bytes the reader may take now (up to the next given-up stretch), for one gathered send;
    // the reader consumes what was sent with fifo()->skip(). sendable() is the length of the
    // first such piece (up to the current chunk's end). After the reader has consumed,
    // afterRead() notes the client's progress (`sent` bytes went out to it; `socketFull`: the
    // socket took less than it was offered; `unacknowledged`: what its system has not yet
    // acknowledged of all that was sent) and lowers the charge to the chunks still held.
    unsigned sendablePieces(RingPiece* pieces, unsigned most, std::uint32_t limit);
    std::uint32_t sendable();
    void afterRead(std::uint64_t sent, bool socketFull, std::uint64_t unacknowledged);
    // Whether the client has shown that it reads (afterRead then needs no `unacknowledged`).
    bool hasShownItReads() const { return provenReader_.load(std::memory_order_relaxed); }
    // Gives up the oldest stream data when other sessions asked for room (reclaimFromIdle);
    // true when it gave up any. The session's thread.
    bool shedIfAsked();
    // Whether the session may go on reading its client's requests: not while its unread
    // answers reach kReadPauseBytes, nor while the budget is used up to its last eighth and
    // it holds more than kReadAllowance of them. Then its requests wait in the socket until
    // its client reads.
    bool mayReadRequests();
    // Whether requests should be carried out a few at a time (the session nears its limit
    // or the budget is nearly used up), so that the read limit is looked at between them.
    bool nearsReadLimit();

    // Asks the sessions (of `budget`) whose clients have stopped reading, those holding the most
    // stream data first, to give up their oldest stream data, `bytes` in all; `asking` (may
    // be null) is left out. True when they hold that much to give up. Looks only at the
    // sessions that hold stream data. Any thread; takes no session lock.
    static bool reclaimFromIdle(std::uint64_t bytes, const SessionWriteQueue* asking,
                                SessionMemoryBudget& budget);

    // Ends the sessions (of `budget`) whose clients have stopped reading, those holding the
    // most first, until they held `bytes` in all: a new client needs the room, and what they hold
    // (answers, values) cannot be given up otherwise. True when they held that much. Any
    // thread; passes over a session whose lock is taken.
    static bool endIdleClients(std::uint64_t bytes, SessionMemoryBudget& budget);

    // The session lock: writes hold it while they check room and copy; close holds it while
    // it tears the session down.
    std::mutex& lock() { return lock_; }

    const std::shared_ptr<SessionWriteFifo>& fifo() const { return fifo_; }
    std::uint32_t warningCounter() const { return warningCounter_; }
    std::size_t overflowBytes();
    // What the FIFO and the overflow hold of the budget now.
    std::uint64_t chargedBytes();

    // Steps in which the queue's memory is charged: the FIFO's chunks.
    static constexpr std::uint64_t kMemoryStep = ChunkPool::kChunkSize;
    // A reading session that holds at most this much gets its stream data past the limit:
    // half the FIFO, beyond which the stream waits for a reading client anyway
    // (asksStreamWait). Less made a reader that lagged 150 ms at a full-rate stream lose
    // blocks whenever others held the budget.
    static constexpr std::uint64_t kNearlyEmpty = kSessionWriteFifoSize / 2;
    // A session's own limit of unread answers (and waiting important data) beyond which its
    // requests are not read, and what it may hold of them while the budget is used up.
    static constexpr std::uint64_t kReadPauseBytes = 4u << 20;
    static constexpr std::uint64_t kReadAllowance = 256u << 10;

    // A droppable block is written only when this many bytes stay free after it
    // (the smallest count that is at least 30 % of the FIFO).
    static std::uint32_t droppableReserve();

    // Whether a stream should wait for this session before its next block: true while the
    // client reads (the FIFO's reader moved within kReaderStallLimit) and keeps up (its FIFO
    // was at most half full within kKeepUpLimit, and over the last kPaceWindow it took at
    // least half of what was offered to it, dropped blocks included) but the FIFO is more
    // than half full or important data waits, so that the block would likely be dropped. A
    // client that does not read, or reads slower than its stream, asks for no wait: its
    // stream blocks are dropped as above, and the others' data goes on. The dispatcher's
    // thread calls it.
    bool asksStreamWait();
    // How long a reader's FIFO may stay more than half full while the stream waits for it: a
    // client held up that long reads slower than its stream, and waiting for it would only
    // delay the others (and lose their data once the stream's own buffer is full).
    static constexpr std::chrono::milliseconds kKeepUpLimit{200};
    // How far back asksStreamWait compares what the client took with what was offered to
    // it. A client held up for a moment has taken most of it; one that reads slower than its
    // stream has taken a fraction, already when its FIFO first passes half (a wait for it
    // then would hold every other reader's data up to kKeepUpLimit, and the instrument's
    // transfer takes seconds to catch up on that).
    static constexpr std::chrono::milliseconds kPaceWindow{1000};
    // Longer than a session on a busy computer may wait for a core: one that waited that
    // long must not count as a client that stopped reading.
    static constexpr std::chrono::milliseconds kReaderStallLimit{1000};
    // What a client's system must have acknowledged for it to have shown that it reads:
    // more than a receive buffer takes of a client that does not read (its system's window
    // grows only as its program reads; 128 KiB to begin with by the system's defaults).
    static constexpr std::uint64_t kReadProof = 512u << 10;
    // How far past the budget's limit stream data of clients that read but have not shown
    // it yet may take the sessions' use, all together.
    static constexpr std::uint64_t kUnprovenOverdraft = 8u << 20;

  private:
    // What had been offered to the client and what it had taken, at a moment.
    struct PaceMark {
        SessionWriteEnvironment::Clock::time_point at;
        std::uint64_t offered;
        std::uint64_t read;
    };
    struct WaitingBlock {
        std::vector<std::uint8_t> bytes;
        SessionWriteEnvironment::Clock::time_point since;
    };
    // A stream block in the FIFO, or a stretch of them given up, by stream position.
    struct Stretch {
        std::uint64_t start;
        std::uint64_t end;
    };

    // True when the block was queued.
    bool writeDroppable(const std::uint8_t* data, std::uint32_t length);
    void writeImportant(const std::uint8_t* data, std::uint32_t length, int priority);
    // Copies the block in; the caller holds the lock and has checked the room. `force`
    // charges the memory the block needs past the budget's limit; without it a block the
    // budget has no room for is not written (false).
    bool copyIn(const std::uint8_t* data, std::uint32_t length, bool force, bool droppable);
    // Stream position of the reader (all below it is consumed). The caller holds the lock.
    std::uint64_t readPosition();
    // Bytes the FIFO holds of the budget's memory now (its chunks), with `extra` more queued.
    std::uint64_t heldBytes(std::uint32_t extra = 0);
    // Unread answers and waiting important data.
    std::uint64_t importantHeld();
    // Forgets the records the reader has passed and lowers the charge to the chunks held.
    // The caller holds the lock.
    void settleRead();
    // Whether the client takes nothing although data waits for it. The caller holds the lock
    // or accepts a stale answer.
    bool idle(SessionWriteEnvironment::Clock::time_point now) const;
    // Whether the client reads: it has taken something since the session began and has not
    // stopped reading.
    bool reads(SessionWriteEnvironment::Clock::time_point now) const;
    // Whether the client took, over about the last kPaceWindow, at least half of what was
    // offered to it (it reads at its stream's pace). The caller holds the lock.
    bool keepsPace(SessionWriteEnvironment::Clock::time_point now);
    // Whether the client has stopped reading: its socket filled before it had shown that it
    // reads (a subscriber that never read, whatever its socket's buffers took), or it is idle.
    bool stoppedReading(SessionWriteEnvironment::Clock::time_point now) const;
    // Gives back the overflow's charge beyond what waits now.
    void settleOverflowCharge();
    // Moves the stream data that could be given up by `added` - `removed`, joining or
    // leaving the sessions that hold some. The caller holds the lock.
    void changeSheddable(std::uint64_t added, std::uint64_t removed);
    // Leaves the sessions that hold stream data. The caller holds the registry's lock.
    void leaveHoldingStream();
    // Logs a dropped droppable block (once per sessionDropLogInterval drops).
    void noteDrop(std::uint32_t free, double fractionAfter, std::uint32_t length, bool noMemory);
    enum class TerminateReason { OverflowFull, WaitedTooLong, NoMemory };
    // Logs the termination (the overflow cannot take a block of `length`, the oldest block of
    // `length` waited too long, or a client that does not read would need memory the budget
    // has not), asks the session to end and drops what waits. The caller holds the lock.
    void terminate(TerminateReason reason, std::uint32_t length);

    SessionWriteEnvironment& environment_;
    std::mutex lock_;
    std::shared_ptr<SessionWriteFifo> fifo_;
    std::uint32_t warningCounter_ = 0;   // guarded by lock_
    std::deque<WaitingBlock> overflow_;  // guarded by lock_
    std::size_t overflowBytes_ = 0;      // guarded by lock_
    // The reader's progress as asksStreamWait last saw it, and when the FIFO was last seen at
    // most half full; guarded by lock_.
    std::uint32_t consumedSeen_ = 0;
    std::optional<SessionWriteEnvironment::Clock::time_point> consumedMoved_;
    SessionWriteEnvironment::Clock::time_point atMostHalfAt_;
    // Marks a quarter of kPaceWindow apart from the session's start on, the oldest kept
    // about kPaceWindow back; never empty; guarded by lock_. Bytes handed to write() for the
    // client, queued or dropped.
    std::deque<PaceMark> paceMarks_;
    std::atomic<std::uint64_t> offered_{0};
    // It gave up stream data for others since its client last read; guarded by lock_.
    bool shedSinceRead_ = false;
    // Bytes that went out to the client, whether a send found its socket full before it had
    // shown that it reads, and whether it has shown it (kReadProof); guarded by lock_.
    std::uint64_t sent_ = 0;
    bool foundFull_ = false;
    std::atomic<bool> provenReader_{false};  // written under lock_
    // Stream position (bytes since the start) of what was queued; guarded by lock_.
    std::uint64_t written_ = 0;
    // Stream blocks not yet read, oldest first, and their bytes; stretches given up, which
    // the reader skips, and their bytes. Guarded by lock_.
    std::deque<Stretch> streamBlocks_;
    std::uint64_t streamQueued_ = 0;
    std::deque<Stretch> givenUp_;
    std::uint64_t givenUpQueued_ = 0;
    SessionMemoryCharge fifoCharge_;
    SessionMemoryCharge overflowCharge_;
    // For reclaimFromIdle, read without the lock: stream bytes that could be given up,
    // whether the client has taken anything, whether its socket filled before it had shown
    // that it reads, when it last took something (or the queue last became non-empty), and
    // what was asked of it.
    std::atomic<std::uint64_t> sheddable_{0};
    std::atomic<bool> everRead_{false};
    std::atomic<bool> fullBeforeRead_{false};
    std::atomic<SessionWriteEnvironment::Clock::rep> progressAt_{0};
    std::atomic<std::uint64_t> shedWanted_{0};
    // Its place among the sessions that hold stream data; guarded by the registry's lock.
    static constexpr std::size_t kNotHolding = static_cast<std::size_t>(-1);
    std::size_t holdingAt_ = kNotHolding;
};

}  // namespace trlab
