// The session's write side: the 4 MiB write FIFO, the session lock and the overflow policy
// that decides what happens when a slow client lets the FIFO fill up.
//
// Priorities below 4 are important (replies, texts, value messages): the writer waits for
// room up to 10 s, then the session is terminated and the block is lost. Priorities 4 and
// above are droppable (scope waves, stream blocks): written only while at least 30 % of the
// FIFO stays free after them, else dropped, one log line per 1000 drops.
//
// Ownership: owned by its session; holds the FIFO by shared pointer (the session's reader
//   accessor uses it too) and the environment by reference (the session itself).
// Thread-safety: write() may be called from any thread at any time; writers serialise on the
//   session lock, which the session's close takes too. The reader end belongs to the
//   session's thread and takes no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "server/ring_fifo.h"

namespace trlab {

// What the write policy needs of its session; tests supply a fake with a manual clock.
class SessionWriteEnvironment {
  public:
    using Clock = std::chrono::steady_clock;

    virtual bool isRunning() = 0;
    // Asks the session to end after its current step.
    virtual void requestStop() = 0;
    virtual Clock::time_point now() = 0;
    // Waits about 1 ms for the reader to make room.
    virtual void sleepIdle() = 0;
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
    explicit SessionWriteQueue(SessionWriteEnvironment& environment);
    SessionWriteQueue(const SessionWriteQueue&) = delete;
    SessionWriteQueue& operator=(const SessionWriteQueue&) = delete;

    // Queues `length` bytes by the policy above. The caller learns nothing of the outcome.
    void write(const std::uint8_t* data, std::uint32_t length, int priority);
    // The same without waiting: an important block goes in only if it fits now, else false
    // (no grace time, no termination). Droppable blocks follow write's policy; they never
    // wait anyway. True also when nothing is to be written (empty block, session ending).
    bool tryWrite(const std::uint8_t* data, std::uint32_t length, int priority);

    // The session lock: writes hold it while they check room and copy; close holds it while
    // it tears the session down.
    std::mutex& lock() { return lock_; }

    const std::shared_ptr<SessionWriteFifo>& fifo() const { return fifo_; }
    std::uint32_t warningCounter() const { return warningCounter_; }

    // A droppable block is written only when this many bytes stay free after it
    // (the smallest count that is at least 30 % of the FIFO).
    static std::uint32_t droppableReserve();

  private:
    void writeDroppable(const std::uint8_t* data, std::uint32_t length);
    void writeImportant(const std::uint8_t* data, std::uint32_t length);
    // Copies the block in; the caller holds the lock and has checked the room.
    bool copyIn(const std::uint8_t* data, std::uint32_t length);

    SessionWriteEnvironment& environment_;
    std::mutex lock_;
    std::shared_ptr<SessionWriteFifo> fifo_;
    std::uint32_t warningCounter_ = 0;  // guarded by lock_
};

}  // namespace trlab
