// The decoder of the real-time CPU's printf output. The user program on the device does not
// format its text: it sends the format and then one packet per argument, or a list of plain
// strings, into the printf window of the CPUS kernel range. The decoder renders each printed
// text (conversions through Boost.Format, printf-style) and hands it to its output sink.
//
// Packet: u32 the packet's own address, u32 tag, payload (little-endian words; texts packed
// four bytes to a word, first byte in the most significant byte).
//   0x10000020 string-list header  {count}
//   0x10000021 string              {length, text}
//   0x10000030 format              {argument count, length, text}
//   0x10000031 double argument     {high word, low word}
//   0x10000032 integer argument    {word}
//   0x10000033 string argument     {length, text}
//
// A pure state machine: it reads only the block it is given (every device-supplied length
// is checked against the block), logs what it prints with control characters escaped, and
// touches no FIFO or device.
//
// Ownership: owns its state and the output sink.
// Thread-safety: none; one device's loop thread uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundations/qx_result.h"

namespace trlab {

class qxRTKPrintf {
  public:
    enum Tag : std::uint32_t {
        kStringListHeader = 0x10000020,
        kString = 0x10000021,
        kFormat = 0x10000030,
        kDoubleArgument = 0x10000031,
        kIntegerArgument = 0x10000032,
        kStringArgument = 0x10000033,
    };
    enum State : std::uint32_t { kIdle = 0, kStringsPending = 1, kArgumentsPending = 2 };

    // Receives every printed text; returns 0, or 0x4002 when the text could not be delivered.
    using Output = std::function<QXResult_enum(const std::string& text)>;

    explicit qxRTKPrintf(Output output = {});

    // Handles one block that arrived at `address`: 0, 0x8010 for a format or sequence error
    // (the decoder is then idle), or the output's 0x4002.
    QXResult_enum handlePacket(std::uint32_t address, const std::uint8_t* data,
                               std::uint32_t length);

    State state() const { return state_; }
    std::uint32_t remaining() const { return remaining_; }
    const std::string& text() const { return text_; }

  private:
    QXResult_enum readFormat(const std::uint8_t* payload, std::uint32_t length);
    static std::uint32_t countConversions(const std::string& text);
    QXResult_enum applyArgument(const std::uint8_t* payload, std::uint32_t length,
                                std::uint32_t tag);
    QXResult_enum printString(const std::uint8_t* payload, std::uint32_t length);
    QXResult_enum reportFormatError(const std::string& directive);
    QXResult_enum emitOutput(const std::string& text);
    // Replaces the literal-percent and "n" directives from `from` to the end.
    void finishLiterals(std::size_t from);

    Output output_;
    State state_ = kIdle;
    std::uint32_t remaining_ = 0;
    std::string text_;
    std::size_t scan_ = 0;  // where the next argument's search starts in text_
};

}  // namespace trlab
