// Framing of the device connection between the host's driver layer and an instrument.
//
// Each attached instrument is a Unix-domain stream socket. Both directions carry frames:
//   u32 little-endian length of what follows, u8 type, payload (length - 1 bytes).
// Host to device: 0x01 IOCTL {u32 LE control code, request bytes}, 0x02 OUT data.
// Device to host: 0x81 IOCTL answer {u32 LE control code, answer bytes}, 0x82 IN data.
// IOCTLs are answered in the order they were sent. A closed connection means unplugged.
//
// UsbFrameParser is a pure state machine: it is fed bytes and reports frames to a sink; it
// never touches a socket. Payload of large frames is handed on in pieces as it arrives.
//
// Ownership: the parser borrows its sink for the duration of each feed() call.
// Thread-safety: none; one parser per connection direction, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace trlab {

enum class UsbFrameType : uint8_t {
    kIoctl = 0x01,
    kOutData = 0x02,
    kIoctlAnswer = 0x81,
    kInData = 0x82,
};

// Bytes of the frame header: length word and type byte.
constexpr size_t kUsbFrameHeaderSize = 5;

// Appends one complete frame to `out`.
void UsbAppendFrame(std::vector<uint8_t>& out, UsbFrameType type, std::span<const uint8_t> payload);
// Appends an IOCTL or IOCTL-answer frame: control code, then the bytes.
void UsbAppendIoctlFrame(std::vector<uint8_t>& out, UsbFrameType type, uint32_t code,
                         std::span<const uint8_t> bytes);

// Receives what a UsbFrameParser finds.
class UsbFrameSink {
  public:
    virtual ~UsbFrameSink() = default;
    // A data frame (kOutData or kInData) begins; `length` payload bytes follow.
    virtual void onDataBegin(UsbFrameType type, size_t length) = 0;
    // A piece of the current data frame's payload.
    virtual void onData(std::span<const uint8_t> bytes) = 0;
    // The current data frame is complete.
    virtual void onDataEnd() = 0;
    // A whole IOCTL or IOCTL-answer frame.
    virtual void onIoctl(UsbFrameType type, uint32_t code, std::span<const uint8_t> bytes) = 0;
};

// Parses a stream of frames. Only the frame types in `accepted` are legal; anything else
// (an unknown type, a zero length, an IOCTL frame without its code or longer than
// `maxIoctlBytes`, a data frame longer than `maxDataBytes`) puts the parser into the failed
// state, after which it ignores all input. A failed stream cannot be resynchronised: the
// connection must be dropped.
class UsbFrameParser {
  public:
    UsbFrameParser(std::vector<UsbFrameType> accepted, size_t maxIoctlBytes, size_t maxDataBytes);

    // Consumes all of `bytes`, reporting frames to `sink`. Returns false once failed.
    bool feed(std::span<const uint8_t> bytes, UsbFrameSink& sink);

    bool failed() const { return failed_; }
    // Why the parser failed (empty while it has not).
    const std::string& failure() const { return failure_; }
    // True between frames (no header or payload half taken).
    bool atFrameBoundary() const { return state_ == State::kHeader && headerFill_ == 0; }

  private:
    enum class State { kHeader, kData, kIoctl };
    void fail(std::string why);

    std::vector<UsbFrameType> accepted_;
    size_t maxIoctlBytes_;
    size_t maxDataBytes_;
    State state_ = State::kHeader;
    uint8_t header_[kUsbFrameHeaderSize] = {};
    size_t headerFill_ = 0;
    UsbFrameType type_ = UsbFrameType::kIoctl;
    size_t remaining_ = 0;
    std::vector<uint8_t> ioctl_;
    bool failed_ = false;
    std::string failure_;
};

}  // namespace trlab
