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
// nothing waits in the overflow, else dropped, one log line per 1000 drops. So that a client
// that reads loses no stream data, the dispatcher asks first (holdsStreamBack) and keeps a
// stream's data back while such a client's FIFO is more than half full.
//
// The FIFO becomes resident as far as the writer has reached on its first lap; that reach,
// and the overflow, are charged to the sessions' memory budget in steps of
// kMemoryStep. Droppable data that would need a step the budget refuses is dropped;
// important data is charged past the limit, except that the overflow is not: a block that
// would need a refused overflow step ends the session as a full overflow does.
//
// Ownership: owned by its session; holds the FIFO by shared pointer (the session's reader
//   accessor uses it too) and the environment by reference (the session itself); owns the
//   overflow.
// Thread-safety: write() and tryWrite() may be called from any thread at any time; writers
//   serialise on the session lock, which the session's close takes too. The reader end and
//   moveOverflow() belong to the session's thread.
#pragma once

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

    virtual bool isRunning() = 0;
    // Asks the session to end after its current step.
    virtual void requestStop() = 0;
    virtual Clock::time_point now() = 0;
    // Shown in the termination message.
    virtual int socketValue() = 0;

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
                               SessionMemoryBudget& budget = SessionMemory());
    SessionWriteQueue(const SessionWriteQueue&) = delete;
    SessionWriteQueue& operator=(const SessionWriteQueue&) = delete;

    // Queues `length` bytes by the policy above. The caller learns nothing of the outcome.
    void write(const std::uint8_t* data, std::uint32_t length, int priority);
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

    // The session lock: writes hold it while they check room and copy; close holds it while
    // it tears the session down.
    std::mutex& lock() { return lock_; }

    const std::shared_ptr<SessionWriteFifo>& fifo() const { return fifo_; }
    std::uint32_t warningCounter() const { return warningCounter_; }
    std::size_t overflowBytes();

    // Charges the whole FIFO (and room to copy blocks that wrap) to the budget, so that it may
    // be made resident ahead of the writer; false when the budget refuses. The session's
    // thread calls it for a session that carries a stream.
    bool chargeWholeFifo();
    // What the FIFO and the overflow hold of the budget now.
    std::uint64_t chargedBytes();

    // Steps in which the FIFO's reach and the overflow are charged.
    static constexpr std::uint64_t kMemoryStep = 256u << 10;
    // The FIFO once the writer has been round it: the ring, and the bounce buffer that a
    // block which wraps is copied through.
    static constexpr std::uint64_t kWholeFifoCharge = kSessionWriteFifoSize + (4u << 20);

    // A droppable block is written only when this many bytes stay free after it
    // (the smallest count that is at least 30 % of the FIFO).
    static std::uint32_t droppableReserve();

    // Whether the writer of a stream should keep its next block back for now: true while the
    // client reads (the FIFO's reader moved within kReaderStallLimit) but the FIFO is more
    // than half full or important data waits, so that the block would likely be dropped.
    // A client that does not read holds nothing back; its stream blocks are dropped as
    // above. The dispatcher's thread calls it.
    bool holdsStreamBack();
    // Longer than a session on a busy computer may wait for a core: one that waited that
    // long must not count as a client that stopped reading.
    static constexpr std::chrono::milliseconds kReaderStallLimit{1000};

  private:
    struct WaitingBlock {
        std::vector<std::uint8_t> bytes;
        SessionWriteEnvironment::Clock::time_point since;
    };

    void writeDroppable(const std::uint8_t* data, std::uint32_t length);
    void writeImportant(const std::uint8_t* data, std::uint32_t length);
    // Copies the block in; the caller holds the lock and has checked the room. `force`
    // charges the memory the block reaches past the budget's limit; without it a block the
    // budget has no room for is not written (false).
    bool copyIn(const std::uint8_t* data, std::uint32_t length, bool force = true);
    // Charges the overflow for `bytes` waiting; false when the budget refuses.
    bool chargeOverflow(std::size_t bytes);
    // Gives back the overflow's charge beyond what waits now.
    void settleOverflowCharge();
    // Logs a dropped droppable block (once per sessionDropLogInterval drops).
    void noteDrop(std::uint32_t free, double fractionAfter, std::uint32_t length, bool noMemory);
    enum class TerminateReason { OverflowFull, NoMemory, WaitedTooLong };
    // Logs the termination (the overflow cannot take a block of `length`, the budget has no
    // room for it, or the oldest block of `length` waited too long), asks the session to end
    // and drops what waits. The caller holds the lock.
    void terminate(TerminateReason reason, std::uint32_t length);

    SessionWriteEnvironment& environment_;
    std::mutex lock_;
    std::shared_ptr<SessionWriteFifo> fifo_;
    std::uint32_t warningCounter_ = 0;     // guarded by lock_
    std::deque<WaitingBlock> overflow_;    // guarded by lock_
    std::size_t overflowBytes_ = 0;        // guarded by lock_
    // The reader's progress as holdsStreamBack last saw it; guarded by lock_.
    std::uint32_t consumedSeen_ = 0;
    std::optional<SessionWriteEnvironment::Clock::time_point> consumedMoved_;
    // How far the writer has reached on the FIFO's first lap (all of it once it has been
    // round), and the budget's charges for it and for the overflow; guarded by lock_.
    std::uint64_t reach_ = 0;
    SessionMemoryCharge fifoCharge_;
    SessionMemoryCharge overflowCharge_;
};

}  // namespace trlab
