// A doorbell: what lets a thread block until the thing it waits for has arrived, instead of
// sleeping and looking again. Whoever hands the thread work (a message in a FIFO, a record,
// bytes to send, a stop request) rings; the thread takes a mark before it looks for work
// and, when it found none, waits with that mark: a ring after the mark ends the wait (or
// keeps it from starting), so no ring between the look and the wait is lost.
//
// The waiting side is an eventfd, so a thread that also waits for a socket puts fd() in its
// own poll between beginWait and endWait. A ring costs a system call only while the thread
// waits (or is about to), and then only the first ring of that wait: a producer that rings
// once per item does not pay a write for each while the thread is still waking.
//
// Ownership: shared (std::shared_ptr) between the waiting worker and whoever rings it.
// Thread-safety: ring and mark from any thread; wait, beginWait and endWait from the one
//   waiting thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace trlab {

class Doorbell {
  public:
    Doorbell();
    ~Doorbell();
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    void ring() noexcept;
    // The number of rings so far: taken before the waiting thread looks for work.
    std::uint64_t mark() const noexcept { return rings_.load(std::memory_order_seq_cst); }
    // Blocks until a ring after `mark`, or until `timeout` has passed (negative: no limit).
    // True when rung after the mark.
    bool wait(std::uint64_t mark, std::chrono::milliseconds timeout) noexcept;

    // For a thread that polls fd() beside other descriptors: false when rung after `mark`
    // already (then it must not block); otherwise it may poll fd() and calls endWait after.
    bool beginWait(std::uint64_t mark) noexcept;
    void endWait() noexcept;
    // Readable while a ring is pending for a waiting thread; -1 when the system gave no
    // eventfd (then waits time out only).
    int fd() const noexcept { return fd_; }

  private:
    int fd_ = -1;
    std::atomic<std::uint64_t> rings_{0};
    std::atomic<bool> waiting_{false};
    // Set by the ring that wrote the eventfd during this wait; cleared as the wait ends.
    std::atomic<bool> signalled_{false};
};

}  // namespace trlab
