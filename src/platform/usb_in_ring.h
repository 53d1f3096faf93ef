#pragma once
// The bytes a device file has received and no read has taken yet, in arrival order: a ring
// over address space reserved when the file opens. Nothing is allocated or mapped while data
// flows, so a stream that backs up never waits for the process's address-space lock (which a
// growing heap takes for writing, and other threads hold while they make memory resident).
// Pages become resident as far as a backlog reaches; the ring rewinds to its start whenever it
// empties, and then gives back what lies beyond the first `kept` bytes.
//
// Ownership: owns its mapping; neither copies nor moves. Thread-safety: none; the device
//   file's mutex guards it.

#include <cstddef>
#include <cstdint>

namespace trlab {

class UsbInRing {
  public:
    // Reserves `capacity` bytes of address space; keeps up to `kept` of them resident once
    // touched. Throws std::bad_alloc when the system refuses.
    UsbInRing(std::size_t capacity, std::size_t kept);
    ~UsbInRing();
    UsbInRing(const UsbInRing&) = delete;
    UsbInRing& operator=(const UsbInRing&) = delete;

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

    // Appends `length` bytes; false (and nothing appended) when they do not fit.
    bool push(const std::uint8_t* data, std::size_t length);
    // Moves the oldest `length` bytes (at most size()) to `out`.
    void pop(std::uint8_t* out, std::size_t length);
    void clear();

  private:
    // At empty: back to the start, and the pages beyond `kept_` given back.
    void rewind();

    std::uint8_t* data_ = nullptr;
    std::size_t capacity_;
    std::size_t kept_;
    std::size_t head_ = 0;     // offset of the oldest byte
    std::size_t size_ = 0;
    std::size_t touched_ = 0;  // bytes from the start that may be resident
};

}  // namespace trlab
