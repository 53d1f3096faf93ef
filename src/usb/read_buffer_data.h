// The fill state of one IN transfer buffer: its bytes, how many of them are valid and how far
// they have been consumed.
//
// The IN-packet decoder consumes from here; the bulk read buffer derives from it and adds the
// transfer machinery. Keeping the two apart lets the decoder run on bytes that never came
// through a driver (tests, fuzzing, benchmarks).
//
// Ownership: owns its bytes. Thread-safety: none; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace trlab {

class ReadBufferData {
  public:
    ReadBufferData() = default;
    ReadBufferData(const ReadBufferData&) = delete;
    ReadBufferData& operator=(const ReadBufferData&) = delete;

    const uint8_t* begin() const { return data_.data(); }
    uint64_t validBytes() const { return validBytes_; }
    uint64_t readPosition() const { return readPosition_; }
    uint64_t remaining() const { return validBytes_ - readPosition_; }
    bool empty() const { return readPosition_ >= validBytes_; }

    // Moves the read position on by `n` bytes (never past the valid bytes).
    void advance(uint64_t n);
    // Moves the read position to the end of the valid bytes.
    void skipToEnd() { readPosition_ = validBytes_; }
    // Read position back to the start; the valid bytes stay.
    void rewind() { readPosition_ = 0; }
    // Marks everything consumed: no valid bytes, read position at the start. This is the
    // signal to the owner that the buffer may be refilled.
    void consume();
    // validBytes = n, the bytes grown (new bytes zero) to hold at least n, position to start.
    void setFilled(uint64_t n);
    // Replaces the content by `bytes` (all valid, position at the start).
    void assign(std::span<const uint8_t> bytes);

  protected:
    std::vector<uint8_t> data_;
    uint64_t validBytes_ = 0;
    uint64_t readPosition_ = 0;
};

}  // namespace trlab
