// The session's write side: what is queued for the client, in the order it goes out, and the
// session lock. Answers, texts, value messages and scope waves are copied into the session's
// write ring; stream data is queued as references to pieces shared by all the stream's
// subscribers (StreamPiece). What a client that does not keep up loses, waits for or is ended
// for, and why, is told in docs/design.md ("The sessions' memory"); the comments below name
// those rules by what they say. A client takes its data when its side acknowledges what was
// sent (where the socket tells), not when its socket takes more.
//
// Guarantees: everything goes out in the order it was queued; important data (answers, texts,
//   value messages) is never lost for want of memory, only when its session ends; stream pieces
//   and scope waves may be lost, and are counted.
// Ownership: owned by its session; owns its ring and overflow and its references to stream
//   pieces; holds the environment (the session itself) by reference.
// Lifetime: as long as its session; in the sessions' registry (for giveWay and endLongestIdle)
//   from its making or join() until leave() or its destruction.
// Thread-safety: write(), tryWrite() and writePiece() from any thread, serialised on the
//   session lock; the reader side, moveOverflow(), dropAll(), writeAnswer() and
//   awaitRequestRoom() on the session's thread; giveWay() (the keeper's) and endLongestIdle()
//   from any thread holding no session lock. Lock order: the endings, the registry, then one
//   session lock at a time; no log line is written under any of them.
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
#include <utility>
#include <vector>

#include "server/memory/session_memory_budget.h"
#include "server/session/ring_fifo.h"
#include "server/session/write_priority.h"
#include "tree/stream_piece.h"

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
    // Shown in the log's lines; asked under the session lock only (the session's close
    // changes it under that lock).
    virtual int socketValue() = 0;
    // Wakes the session's thread (another thread ended it).
    virtual void wake() {}
    // Waits a little for the client to take what is queued, sending it meanwhile: until the socket
    // took some, the session was woken or a short while passed. The session's thread, while it
    // carries out its client's requests, holding no lock (requests wait for room).
    virtual void awaitRoom() = 0;
    // Bytes sent that the client's side has not acknowledged yet, or nothing when the socket
    // cannot tell (then a send's progress counts as the client taking data). A socket takes
    // seconds of data after its client stopped reading; what the client's side acknowledges
    // stops at once. The session's thread, holding no lock.
    virtual std::optional<std::uint64_t> unacknowledgedBytes() { return std::nullopt; }

  protected:
    ~SessionWriteEnvironment() = default;
};

class SessionWriteQueue {
  public:
    using Clock = SessionWriteEnvironment::Clock;

    // When a queue enters the sessions' registry: as it is made, or when join() is called.
    enum class Listing { AtOnce, OnJoin };

    explicit SessionWriteQueue(SessionWriteEnvironment& environment,
                               SessionMemoryBudget& budget = SessionMemory(),
                               ChunkPool& pool = SessionChunkPool(),
                               Listing listing = Listing::AtOnce);
    ~SessionWriteQueue();
    SessionWriteQueue(const SessionWriteQueue&) = delete;
    SessionWriteQueue& operator=(const SessionWriteQueue&) = delete;

    // Queues `length` bytes by the rules of docs/design.md. Returns false only when a droppable
    // block was dropped: nothing new for the session's thread, which need not be woken.
    bool write(const std::uint8_t* data, std::uint32_t length, int priority);
    // The same, except that an important block goes in only if it fits in the FIFO now (and
    // nothing waits before it), else false and nothing is queued. Droppable blocks follow
    // write's rules. True also when nothing is to be written (empty block, session ending).
    bool tryWrite(const std::uint8_t* data, std::uint32_t length, int priority);
    // Queues an answer the session's own thread writes while it carries out its client's request:
    // as write(), but an important block first waits (requests wait for room) while it would take
    // transient data past the answers' ceiling; it is dropped when the session ends or its client
    // goes meanwhile. The session's thread, holding no lock.
    bool writeAnswer(const std::uint8_t* data, std::uint32_t length, int priority);
    // Queues a reference to a stream piece (stream data gives way; waiting important data goes
    // first). Returns true when the session's thread should be woken: nothing else was queued
    // before it (a thread that is sending looks again before it waits).
    bool writePiece(const StreamPieceRef& piece);

    // Moves waiting blocks into the FIFO as far as they fit, in order; ends the session when
    // the oldest has waited longer than the grace time. Returns when that would happen, or
    // nothing when no block waits. The session's thread calls it every step.
    std::optional<Clock::time_point> moveOverflow();
    // Whether important data waits in the overflow.
    bool overflowing();
    // Drops what is queued and what waits (the client has gone). The session's thread only.
    void dropAll();
    // Enters the sessions' registry (a queue made Listing::OnJoin; once). A session joins on
    // its own thread as it starts: the thread that makes sessions (the listener, which greets
    // new clients) never waits for the registry, which giving way holds while it waits for
    // sessions' locks.
    void join();
    // Leaves the sessions' registry: giveWay and endLongestIdle no longer look at it. The
    // session's close, before it tears the session down; idempotent, and once left it takes
    // no lock (the queue's destructor may run on a thread that must not wait for a giver).
    void leave();

    // The reader's side, on the session's thread. sendablePieces() hands out up to `most`
    // pieces of the next `limit` queued bytes, in place, for one gathered send; they stay
    // queued (and stream pieces among them held) until consume() takes the `sent` bytes that
    // went out, which also frees the FIFO's chunks the client has passed.
    unsigned sendablePieces(RingPiece* pieces, unsigned most, std::uint32_t limit);
    void consume(std::uint64_t sent);
    // Bytes queued for the client (FIFO and stream pieces; not the overflow).
    std::uint64_t queuedBytes();
    // Looks at the client when it is time, though nothing is sent (consume(0)): while its
    // socket holds answers its side has not acknowledged, every kLookAgainAfter, so that
    // tryEndForClients sees it take them or not. Returns when to call again; nothing while
    // no answer waits unacknowledged. The session's thread, holding no lock.
    std::optional<Clock::time_point> lookAtClientWhenDue();
    // Whether the session may carry out its client's next request (requests wait for room).
    // Otherwise its requests wait in the socket until its client reads.
    bool mayReadRequests();
    // Waits until the session may carry out its client's next request, or ends, or its client has
    // gone (requests wait for room). The session's thread, before each request, holding no lock.
    void awaitRequestRoom();
    // What a session whose requests wait for room does meanwhile: ends the longest idle for what
    // transient data is past the limit. The session's thread, holding no lock.
    void makeRoomForRequests();

    // Stream data gives way: while transient, stream and spare memory together leave less than
    // `room` of `budget`'s limit (are past it, with no room asked for), lets the pool's spare
    // chunks go, then drops the oldest stream piece of the session (of `budget`) that holds the
    // most stream data, again and again, until they leave `room` and a little more, stream data is
    // down to kStreamKept or no piece can go. Run by the pool's keeper alone
    // (server/memory/memory_keeper.h), one round at a time, on a thread that holds no lock; whoever
    // takes memory of the budget asks the keeper instead.
    static void giveWay(SessionMemoryBudget& budget, ChunkPool& pool, std::uint64_t room = 0);

    // Ends the sessions (of `budget`) whose clients have taken nothing for the longest time
    // while data waited for them, kEndAfter or more at `now` only, among those that hold
    // transient data, until they held about `bytes` of it in all (sessions already ended and
    // not yet gone count). True when they held that much. Any thread holding no session lock.
    static bool endLongestIdle(std::uint64_t bytes, SessionMemoryBudget& budget,
                               Clock::time_point now);
    // Room for `clients` new clients' bases (of `budget`): each session ended and not yet gone
    // gives its base back as it goes; for the clients beyond those, the sessions endLongestIdle
    // would end first are ended, one for each, and beside them those whose socket holds
    // answers their client has not acknowledged while it took nothing for kEndAfter, as the
    // session's look within the last 2 kLookAgainAfter tells (never for stream data alone).
    // Returns for how many of the clients room is on its way (at most `clients`; fewer when no
    // more sessions may be ended); nothing, and nobody ended, when another ending is under way
    // or a queue joins or leaves the registry at this moment. For a thread that must never wait
    // (the listener), holding no session lock.
    static std::optional<std::size_t> tryEndForClients(std::size_t clients,
                                                       SessionMemoryBudget& budget,
                                                       Clock::time_point now);

    // Whether the server ended the session here: for memory, for a new client, or for answers
    // its client left unread (not its client, a stop or a failure). Any thread.
    bool endedByServer() const { return ending_.load(std::memory_order_relaxed); }

    // The session lock: writes hold it while they check room and copy; close holds it while
    // it tears the session down.
    std::mutex& lock() { return lock_; }

    // Stream pieces the client lost since the session began.
    std::uint64_t lostBlocks();
    std::size_t overflowBytes();
    // What the FIFO and the overflow hold of the budget now.
    std::uint64_t chargedBytes();
    // Stream bytes queued (referenced) for the client now, and the memory their pieces hold.
    std::uint64_t streamBytes();
    std::uint64_t streamHeld();

    // Steps in which the queue's memory is charged: the FIFO's chunks.
    static constexpr std::uint64_t kMemoryStep = ChunkPool::kChunkSize;
    // How long a client must have taken nothing, while data waited for it, before its session
    // may be ended, for memory or for a new client: longer than a client that reads, however
    // slowly, goes without its side acknowledging anything (docs/design.md, "The rules").
    static constexpr std::chrono::seconds kEndAfter{120};
    // How often a session looks at a client whose socket holds answers it has not
    // acknowledged, while nothing is queued for it.
    static constexpr std::chrono::milliseconds kLookAgainAfter{250};
    // A session's own limit of unread answers (and waiting important data) beyond which its
    // requests are not carried out.
    static constexpr std::uint64_t kReadPauseBytes = 4u << 20;

    // A droppable block is written only when this many bytes stay free after it
    // (the smallest count that is at least 30 % of the FIFO).
    static std::uint32_t droppableReserve();
    // How far below the limit giving way goes once it has begun: a few pieces, so that it
    // runs once for several new pieces rather than for each.
    static std::uint64_t giveWayMargin(std::uint64_t limit);

  private:
    struct WaitingBlock {
        std::vector<std::uint8_t> bytes;
        Clock::time_point since;
    };
    // What goes out next, in order: a stream piece, or `length` bytes of the FIFO.
    struct Entry {
        StreamPieceRef piece;  // empty: bytes of the FIFO
        std::uint32_t length;
    };
    // What a write leaves to be done once the session lock is let go: the room its important
    // data took past the limit, for which the longest idle are ended (endLongestIdle).
    struct Pressure {
        std::uint64_t transientOver = 0;
    };

    // A session endLongestIdle may end: since when its client has taken nothing, and what it
    // holds of transient data.
    struct Candidate {
        Clock::rep since;
        SessionWriteQueue* queue;
        std::uint64_t holds;
        int socket;
    };
    // What candidatesToEnd is for: memory, or room for new clients (which also ends sessions
    // whose answers lie unacknowledged in their socket).
    enum class EndingFor { Memory, Clients };
    // endLongestIdle's search and endings; the caller holds the endings and the registry.
    static bool endLongestIdleListed(std::uint64_t bytes, SessionMemoryBudget& budget,
                                     Clock::time_point now);
    // The sessions (of `budget`) that may be ended at `now`, the longest idle first, and what
    // those already ended and not yet gone hold of transient data. The caller holds the
    // registry.
    static std::vector<Candidate> candidatesToEnd(SessionMemoryBudget& budget,
                                                  Clock::time_point now, std::uint64_t& ending,
                                                  EndingFor purpose = EndingFor::Memory);
    // Ends the candidate's session with its log line, which says what it was ended for. The
    // caller holds the endings and the registry.
    static void endCandidate(const Candidate& candidate, SessionMemoryBudget& budget,
                             Clock::time_point now, EndingFor purpose);
    // True when the block was queued.
    bool writeDroppable(const std::uint8_t* data, std::uint32_t length);
    // Queues an important block, into the FIFO or the overflow. The caller holds the lock.
    void writeImportant(const std::uint8_t* data, std::uint32_t length, Pressure& pressure);
    // The charge an important block of `length` goes into where writeImportant puts it (the
    // FIFO's or the overflow's), and what that charge needs to hold with it. The caller holds
    // the lock.
    std::pair<SessionMemoryCharge*, std::uint64_t> chargeFor(std::uint32_t length);
    // Copies the block into the FIFO; the caller holds the lock and has checked the room.
    // `force` charges the memory the block needs past the budget's limit; without it a block
    // the budget has no room for is not written (false).
    bool copyIn(const std::uint8_t* data, std::uint32_t length, bool force);
    // Copies an important block in, past the limit if need be (important data is never lost for
    // want of memory). The caller holds the lock and has checked the FIFO's room.
    void copyImportant(const std::uint8_t* data, std::uint32_t length, Pressure& pressure);
    // Makes the room the write took: stream data gives way, the longest idle are ended for
    // important data past the limit. The caller holds no session lock.
    void relieve(const Pressure& pressure);
    // Asks the keeper to make stream data give way when the budget is past its limit.
    void askToGiveWay();
    // Notes that something was queued at `now` (the client has been waited for since then if
    // nothing was queued before). The caller holds the lock.
    void queued(Clock::time_point now);
    // What a look at the client found: whether it took data since the last look (what its
    // side acknowledged grew; where the socket cannot tell, the send made progress), and
    // whether the socket holds data it has not acknowledged.
    struct ClientLook {
        bool took;
        bool socketHolds;
        std::uint64_t unacknowledged;  // 0 when the socket cannot tell
    };
    // Looks at the client, `sent` more bytes having gone to the socket; nothing when it is
    // not yet time to look again. The session's thread, holding no lock.
    std::optional<ClientLook> lookAtClient(std::uint64_t sent, Clock::time_point now);
    // Drops the oldest stream piece that is neither begun nor being sent; false when there is
    // none. The caller holds the lock.
    bool dropOldestPiece();
    // Takes the front entry, a piece the client has begun, out of what can give way, once;
    // and lets it go again. The caller holds the lock.
    void pinFront();
    void unpinFront();
    // Bytes the FIFO holds of the budget's memory now (its chunks), with `extra` more queued.
    std::uint64_t heldBytes(std::uint32_t extra = 0);
    // Unread answers and waiting important data.
    std::uint64_t importantHeld();
    // Lowers the FIFO's charge to the chunks it holds. The caller holds the lock.
    void settleFifo();
    // Gives back the overflow's charge beyond what waits now.
    void settleOverflowCharge();
    // Publishes what giveWay and endLongestIdle look at without the lock. The caller holds
    // the lock.
    void publish();
    // Counts `pieces` stream pieces lost (given way, or behind waiting important data). The
    // caller holds the lock.
    void noteLost(std::uint64_t pieces);
    enum class TerminateReason { OverflowFull, WaitedTooLong };
    // Logs the termination (the overflow cannot take a block of `length`, or the oldest block
    // of `length` waited too long), asks the session to end and drops what waits. The caller
    // holds the lock.
    void terminate(TerminateReason reason, std::uint32_t length);

    SessionWriteEnvironment& environment_;
    ChunkPool& pool_;
    std::mutex lock_;
    SessionWriteFifo fifo_;
    // Guarded by lock_: what goes out, oldest first; bytes of the front entry sent already;
    // entries at the front handed out for a send that has not been consumed yet; whether the
    // front entry is a piece this session has pinned; stream bytes referenced and the memory
    // their pieces hold; pieces lost.
    std::deque<Entry> entries_;
    std::uint32_t frontSent_ = 0;
    std::size_t sending_ = 0;
    bool frontPinned_ = false;
    std::uint64_t streamQueued_ = 0;
    std::uint64_t streamHeld_ = 0;
    std::uint64_t lost_ = 0;
    std::deque<WaitingBlock> overflow_;  // guarded by lock_
    std::size_t overflowBytes_ = 0;      // guarded by lock_
    SessionMemoryCharge fifoCharge_;
    SessionMemoryCharge overflowCharge_;
    // Guarded by lock_: when the client last took bytes, and since when data waits for it
    // (unset: nothing is queued); since when data has waited for it, queued or in the socket,
    // as the looks at it tell (unset: nothing at the last look), and whether the session has
    // looked since what is queued now began to wait.
    Clock::time_point lastTook_;
    std::optional<Clock::time_point> waitingSince_;
    std::optional<Clock::time_point> owedSince_;
    bool lookedWhileWaiting_ = false;
    // Changed by the session's thread under lock_: when the session last looked at the
    // client, whether that look found answers (not stream data) its side has not acknowledged
    // (or answers went into the socket since), and since when that has held at every look.
    Clock::time_point lookedAt_{};
    bool answersUnacknowledged_ = false;
    Clock::time_point answersOwedSince_{};
    // The session's thread's own: bytes sent in all, what the client's side had acknowledged
    // of them at the last look (counted from where the session began; only a change counts),
    // and when to look next.
    std::uint64_t sentInAll_ = 0;
    // The session's thread's own: of the bytes sent in all, those up to the last answer byte.
    std::uint64_t answersSentEnd_ = 0;
    std::optional<std::uint64_t> acknowledgedSeen_;
    Clock::time_point nextLook_{};
    static constexpr std::chrono::milliseconds kLookAtClientEvery{50};
    // For giveWay and endLongestIdle, read without the lock: the stream data the session
    // holds; what it holds of transient data; since when its client has taken nothing while
    // data waited (kNothingWaits: nothing waits); the number its lines show; whether it was
    // ended here (its memory comes back when it is gone).
    std::atomic<std::uint64_t> streamShown_{0};
    std::atomic<std::uint64_t> transientShown_{0};
    static constexpr Clock::rep kNothingWaits = std::numeric_limits<Clock::rep>::max();
    std::atomic<Clock::rep> idleSince_{kNothingWaits};
    // For tryEndForClients: since when the client has taken nothing while answers lay
    // unacknowledged in its socket, as the last look, at unacknowledgedLookedAt_, told
    // (kNothingWaits: none did); stored before the look's time.
    std::atomic<Clock::rep> unacknowledgedSince_{kNothingWaits};
    std::atomic<Clock::rep> unacknowledgedLookedAt_{0};
    std::atomic<int> socketShown_{-1};
    std::atomic<bool> ending_{false};
    std::atomic<bool> listed_{false};  // in the registry (from the constructor or join to leave)
};

}  // namespace trlab
