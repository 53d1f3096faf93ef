// The session's write side: the 16 MiB write FIFO, the session lock, and the rules that decide
// what happens when a client does not take its data as fast as it comes. They look only at
// what the server holds for the client and how long it has held it: how long the oldest byte
// the client has not taken has waited (SessionClientProgress), never at what the client's
// system reports or at its socket's options.
//
// 1. A droppable block (scope wave, stream block) goes in only while 30 % of the FIFO stays
//    free after it and no important data waits; else the client loses it.
// 2. Stream data goes in while the sessions' memory budget has room outside its reserve (its
//    last eighth).
// 3. Beyond that, only a session that keeps up (its oldest untaken data has waited less than
//    kKeepsUpWithin, and it has given up no stream data since its client last took some; a
//    new one keeps up) gets stream data, within the limit; it asks the sessions holding the
//    most stream data to give up their oldest: those that do not keep up, then those that have
//    kept up for kKeepsUpWithin and hold more than it (and more than two chunks).
// 4. Past the limit, into the budget's slack, stream data goes only to a session that has kept
//    up for kKeepsUpWithin, or when those it asked hold the room: clients that have just come
//    and not shown yet whether they read cannot fill the slack before a reader.
// 5. A session gives up its oldest stream blocks, never the one its client is taking nor,
//    when it takes none, its newest: a client that reads again has something to take.
// 6. Important data (answers, texts, value messages, a new client's session) is never lost
//    or refused for want of memory: it is charged past the limit (into the slack), and once it
//    goes past the limit (stream data counted as room on its way out), the sessions whose
//    oldest untaken data has waited longest, kEndAfter at least, are ended. Stream data of
//    rule 4 that finds the slack used up does the same.
// 7. Important data that finds the FIFO full waits in the session's overflow (4 MiB); the
//    session ends when the overflow is full or its oldest block has waited 10 s.
// 8. A session reads its client's requests while it holds less than kReadPauseBytes of unread
//    answers, and while the budget is used up (beside stream data) only when it holds none.
// 9. A stream waits for a session (asksStreamWait) only while its client has kept up for
//    kKeepsUpWithin, was sent at least 70 % of what was offered to it over the last 5 s, and
//    its FIFO has been more than half full for less than kKeepUpLimit.
// 10. A session's lost stream blocks are logged as a count, at most once every 5 s.
//
// So a client that keeps up holds a block or two and never loses first, one that falls behind
// loses its own data, and one that read once and then stopped is treated as one that never
// read. Given-up stream data is skipped by the session's own thread (shedIfAsked), the only
// one that may pass its reader end over it. No writer ever waits here: the dispatcher writes
// while it holds the trees lock.
//
// Ownership: owned by its session; holds the FIFO by shared pointer (the session's reader
//   accessor uses it too) and the environment by reference (the session itself); owns the
//   overflow.
// Lifetime: as long as its session; it registers itself for endLongestWaiting when made (and
//   for reclaimStream while it holds stream data) and leaves when destroyed.
// Thread-safety: write() and tryWrite() may be called from any thread at any time; writers
//   serialise on the session lock, which the session's close takes too. The reader end,
//   moveOverflow(), sendablePieces(), afterRead() and shedIfAsked() belong to the session's
//   thread; asksStreamWait() is the dispatcher's (it takes the session lock); reclaimStream()
//   and endLongestWaiting() may be called from any thread and take no session lock. Lock
//   order: a session lock before the lock of the sessions' registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "server/ring_fifo.h"
#include "server/session_client_progress.h"
#include "server/session_drop_log.h"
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
    using Clock = SessionWriteEnvironment::Clock;

    explicit SessionWriteQueue(SessionWriteEnvironment& environment,
                               SessionMemoryBudget& budget = SessionMemory(),
                               ChunkPool& pool = SessionChunkPool());
    ~SessionWriteQueue();
    SessionWriteQueue(const SessionWriteQueue&) = delete;
    SessionWriteQueue& operator=(const SessionWriteQueue&) = delete;

    // Queues `length` bytes by the rules above. Returns false only when a droppable block was
    // dropped: nothing new for the session's thread, which need not be woken (a client that
    // does not read would otherwise be woken for every block it loses).
    bool write(const std::uint8_t* data, std::uint32_t length, int priority);
    // The same, except that an important block goes in only if it fits in the FIFO now (and
    // nothing waits before it), else false and nothing is queued. Droppable blocks follow
    // write's rules. True also when nothing is to be written (empty block, session ending).
    bool tryWrite(const std::uint8_t* data, std::uint32_t length, int priority);

    // Moves waiting blocks into the FIFO as far as they fit, in order; ends the session when
    // the oldest has waited longer than the grace time. Returns when that would happen, or
    // nothing when no block waits. The session's thread calls it every step.
    std::optional<Clock::time_point> moveOverflow();
    // Whether important data waits in the overflow.
    bool overflowing();
    // Drops what is queued and what waits (the client has gone). The session's thread only.
    void dropAll();

    // The reader's side, on the session's thread. sendablePieces() passes over stream data
    // given up at the head and hands out up to `most` pieces, in place, of the next `limit`
    // bytes the reader may take now (up to the next given-up stretch), for one gathered send;
    // the reader consumes what was sent with fifo()->skip(). sendable() is the length of the
    // first such piece (up to the current chunk's end). After the reader has consumed,
    // afterRead() notes that `sent` bytes went out to the client and lowers the charge to the
    // chunks still held.
    unsigned sendablePieces(RingPiece* pieces, unsigned most, std::uint32_t limit);
    std::uint32_t sendable();
    void afterRead(std::uint64_t sent);
    // Gives up the oldest stream data when other sessions asked for room (reclaimStream);
    // true when it gave up any. The session's thread.
    bool shedIfAsked();
    // Whether the session may go on reading its client's requests (rule 8). Then its requests
    // wait in the socket until its client reads.
    bool mayReadRequests();
    // Whether requests should be carried out a few at a time (the session nears its limit
    // or the budget is nearly used up), so that the read limit is looked at between them.
    bool nearsReadLimit();

    // Asks the sessions (of `budget`) that hold stream data to give up their oldest, `bytes`
    // in all: those that do not keep up at `now` first, the largest holders first; then, when
    // `asking` is a session (null: a new client), those that have kept up for kKeepsUpWithin
    // and hold more than two chunks and more than it does, the largest first. True when they
    // hold that much. Looks only at the sessions that hold stream data. Any thread; takes no
    // session lock.
    static bool reclaimStream(std::uint64_t bytes, const SessionWriteQueue* asking,
                              SessionMemoryBudget& budget, Clock::time_point now);
    // Ends the sessions (of `budget`) whose oldest untaken data has waited longest, those that
    // waited kEndAfter or more at `now` only, until they held `bytes` in all (sessions already
    // ended and not yet gone count). True when they held that much. Any thread; takes no
    // session lock.
    static bool endLongestWaiting(std::uint64_t bytes, SessionMemoryBudget& budget,
                                  Clock::time_point now);

    // The session lock: writes hold it while they check room and copy; close holds it while
    // it tears the session down.
    std::mutex& lock() { return lock_; }

    const std::shared_ptr<SessionWriteFifo>& fifo() const { return fifo_; }
    // Stream blocks the client lost since the session began (dropped or given up).
    std::uint64_t lostBlocks();
    std::size_t overflowBytes();
    // What the FIFO and the overflow hold of the budget now.
    std::uint64_t chargedBytes();

    // Steps in which the queue's memory is charged: the FIFO's chunks.
    static constexpr std::uint64_t kMemoryStep = ChunkPool::kChunkSize;
    // A client whose oldest untaken data has waited less keeps up with its stream: a reader
    // on a busy computer or a slow network is well within it (its own receive buffer holds
    // what it has not read yet), one that stopped reading is past it a second after.
    static constexpr std::chrono::milliseconds kKeepsUpWithin{1000};
    // How long a session's oldest untaken data must have waited before the session may be
    // ended for memory: far longer than a client that reads ever leaves its data, a fifth of
    // the overflow's grace time, so that what passes the slack meanwhile stays small.
    static constexpr std::chrono::seconds kEndAfter{2};
    // A session's own limit of unread answers (and waiting important data) beyond which its
    // requests are not read.
    static constexpr std::uint64_t kReadPauseBytes = 4u << 20;

    // A droppable block is written only when this many bytes stay free after it
    // (the smallest count that is at least 30 % of the FIFO).
    static std::uint32_t droppableReserve();

    // Whether a stream should wait for this session before its next block (rule 9): true while
    // the client reads (the FIFO's reader moved within kReaderStallLimit), has kept up for
    // kKeepsUpWithin and keeps pace (SessionClientProgress::keepsPace), its FIFO was at most
    // half full within kKeepUpLimit,
    // and the FIFO is more than half full or important data waits, so that the block would
    // likely be dropped. The dispatcher's thread calls it.
    bool asksStreamWait();
    // How long a reader's FIFO may stay more than half full while the stream waits for it: a
    // client held up that long reads slower than its stream, and waiting for it would only
    // delay the others (and lose their data once the stream's own buffer is full).
    static constexpr std::chrono::milliseconds kKeepUpLimit{200};
    // Longer than a session on a busy computer may wait for a core: one whose reader did not
    // move for that long is not waited for.
    static constexpr std::chrono::milliseconds kReaderStallLimit{1000};

  private:
    struct WaitingBlock {
        std::vector<std::uint8_t> bytes;
        Clock::time_point since;
    };
    // A stream block in the FIFO, or a stretch of them given up, by stream position.
    struct Stretch {
        std::uint64_t start;
        std::uint64_t end;
    };

    // True when the block was queued.
    bool writeDroppable(const std::uint8_t* data, std::uint32_t length);
    void writeImportant(const std::uint8_t* data, std::uint32_t length);
    // Copies the block in; the caller holds the lock and has checked the room. `force`
    // charges the memory the block needs past the budget's limit; without it a block the
    // budget has no room for is not written (false).
    bool copyIn(const std::uint8_t* data, std::uint32_t length, bool force, bool droppable);
    // Copies an important block in, past the limit if need be, making room (below). The
    // caller holds the lock and has checked the FIFO's room.
    bool copyImportant(const std::uint8_t* data, std::uint32_t length);
    // Important data of `bytes` more is about to be charged past the limit: asks for stream
    // data to be given up and, when it goes past the limit beside it, ends the sessions that
    // waited longest (rule 6). The caller holds the lock.
    void makeRoomForImportant(std::uint64_t bytes);
    // Moves the reader end over the given-up stretches that begin at it; false when the FIFO
    // would not let it (a read is pending). The session's thread, holding the lock.
    bool passGivenUp();
    // Whether the client keeps up at `now`: its oldest untaken data has waited less than
    // kKeepsUpWithin, and it has given up no stream data since it last took some. The caller
    // holds the lock.
    bool keepsUp(Clock::time_point now) const;
    // How long it has kept up without a break, at `now`, if it keeps up now. Any thread (an
    // atomic).
    Clock::duration keptUpFor(Clock::time_point now) const;
    // Stream position of the reader (all below it is consumed). The caller holds the lock.
    std::uint64_t readPosition();
    // Bytes the FIFO holds of the budget's memory now (its chunks), with `extra` more queued.
    std::uint64_t heldBytes(std::uint32_t extra = 0);
    // Unread answers and waiting important data.
    std::uint64_t importantHeld();
    // Forgets the records the reader has passed and lowers the charge to the chunks held.
    // The caller holds the lock.
    void settleRead();
    // Gives back the overflow's charge beyond what waits now.
    void settleOverflowCharge();
    // Publishes what others look at without the lock: what the queue holds of the budget and
    // since when its oldest untaken byte waits. The caller holds the lock.
    void publish();
    // Moves the stream data that could be given up by `added` - `removed`, joining or
    // leaving the sessions that hold some. The caller holds the lock.
    void changeSheddable(std::uint64_t added, std::uint64_t removed);
    // Leaves the sessions that hold stream data. The caller holds the registry's lock.
    void leaveHoldingStream();
    // Counts `blocks` stream blocks lost and logs the count when due (rule 10). The caller
    // holds the lock.
    void noteLost(std::uint64_t blocks, bool forMemory);
    enum class TerminateReason { OverflowFull, WaitedTooLong };
    // Logs the termination (the overflow cannot take a block of `length`, or the oldest block
    // of `length` waited too long), asks the session to end and drops what waits. The caller
    // holds the lock.
    void terminate(TerminateReason reason, std::uint32_t length);

    SessionWriteEnvironment& environment_;
    std::mutex lock_;
    std::shared_ptr<SessionWriteFifo> fifo_;
    std::deque<WaitingBlock> overflow_;  // guarded by lock_
    std::size_t overflowBytes_ = 0;      // guarded by lock_
    // The reader's progress as asksStreamWait last saw it, and when the FIFO was last seen at
    // most half full; guarded by lock_.
    std::uint32_t consumedSeen_ = 0;
    std::optional<Clock::time_point> consumedMoved_;
    Clock::time_point atMostHalfAt_;
    // What the client took of what was queued, and when; guarded by lock_.
    SessionClientProgress progress_;
    SessionDropLog dropLog_;  // guarded by lock_
    // Bytes handed to write() for the client, queued or dropped.
    std::atomic<std::uint64_t> offered_{0};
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
    // For reclaimStream and endLongestWaiting, read without the lock: stream bytes that could
    // be given up and what was asked of it; what it holds of the budget; since when its oldest
    // untaken byte waits (kNothingWaits: nothing does); whether it was ended here (it gives up
    // nothing more; its memory comes back when it is gone).
    std::atomic<std::uint64_t> sheddable_{0};
    std::atomic<std::uint64_t> shedWanted_{0};
    std::atomic<std::uint64_t> charged_{0};
    static constexpr Clock::rep kNothingWaits = std::numeric_limits<Clock::rep>::max();
    std::atomic<Clock::rep> waitingSince_{kNothingWaits};
    std::atomic<bool> ending_{false};
    // It gave up stream data and its client has taken nothing after it since (written under
    // lock_): it does not keep up, however young its data.
    std::atomic<bool> gaveUp_{false};
    // Since when the client has kept up without a break (since it came, at first); written
    // under lock_, read by reclaimStream without it.
    std::atomic<Clock::rep> keepingUpSince_;
    // Its place among the sessions that hold stream data; guarded by the registry's lock.
    static constexpr std::size_t kNotHolding = static_cast<std::size_t>(-1);
    std::size_t holdingAt_ = kNotHolding;
};

}  // namespace trlab
