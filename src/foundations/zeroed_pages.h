#pragma once
// A zero-filled block of memory whose pages become resident only when they are touched.
// Large FIFOs reserve address space with it, so that a FIFO of several MiB costs memory only
// for the part that traffic actually reaches.
//
// Ownership: owns the block; moves, never copies. Thread-safety: the object itself is
//   immutable after construction; what is stored in the block is the user's business.

#include <cstddef>

namespace trlab {

class ZeroedPages {
  public:
    // The size of a large page (x86-64).
    static constexpr std::size_t kLargePage = std::size_t{2} << 20;

    // Allocates `bytes` zero bytes; throws std::bad_alloc when the system refuses.
    explicit ZeroedPages(std::size_t bytes);
    ZeroedPages(ZeroedPages&& other) noexcept;
    ZeroedPages& operator=(ZeroedPages&& other) noexcept;
    ZeroedPages(const ZeroedPages&) = delete;
    ZeroedPages& operator=(const ZeroedPages&) = delete;
    ~ZeroedPages();

    unsigned char* data() const noexcept { return data_; }

    // Makes the pages of [offset, offset + length) resident without changing what they hold,
    // so that whoever writes there next takes no first-touch faults. Does nothing for a
    // block on the heap or where the system cannot. Any thread; the contents may be in use.
    void prefault(std::size_t offset, std::size_t length) const noexcept;
    // Asks the system to back the block from `offset` on in large pages from here on
    // (kLargePage: one fault instead of 512), for a part that its user fills whole once it
    // reaches it. Pages already resident stay as they are. Does nothing for a block on the
    // heap or where the system cannot. Any thread, but best when the block is made: the
    // request waits for the process's address-space lock, as does every thread that maps or
    // populates memory meanwhile (at the start of a stream, that held up the sessions and the
    // USB thread).
    void preferLargePages(std::size_t offset = 0) const noexcept;
    // Asks the system to leave the block out of the process's core dumps (and so marks its
    // mapping "dd" in /proc/PID/smaps), for a block whose contents say nothing about a fault
    // and would make every dump larger by its size. Does nothing for a block on the heap or
    // where the system cannot. As preferLargePages, best when the block is made.
    void leaveOutOfCoreDumps() const noexcept;
    // Gives the whole pages within [offset, offset + length) back to the system; they read as
    // zero afterwards and become resident again when touched. Does nothing for a block on the
    // heap. The caller makes sure nobody uses that part meanwhile.
    void discard(std::size_t offset, std::size_t length) const noexcept;
    std::size_t size() const noexcept { return size_; }

  private:
    void release() noexcept;

    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

}  // namespace trlab
