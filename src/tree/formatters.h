// The two formatter signatures through which the dispatcher converts a value record or a
// stream block for one interface type (text for ASCII sessions, binary messages for binary
// sessions). Each formatter writes into the caller's buffer, never past outCapacity, and
// leaves the output's length in *outLength.
//
// Thread-safety: formatters keep no state; they run on the dispatcher's thread.
#pragma once

#include <cstdint>
#include <string>

namespace trlab {

// One value record: (endpoint path, endpoint precision or null, request reference (0 for a
// subscriber's copy), value type, output, output capacity, output length, the value (the
// record's bytes from offset 12), the value's length). Returns a result code.
using SingleFormatter = int (*)(const std::string& path, const std::uint16_t* precision,
                                std::uint16_t reference, std::uint16_t valueType, std::uint8_t* out,
                                std::uint32_t outCapacity, std::uint32_t* outLength,
                                const std::uint8_t* value, std::uint32_t valueLength);

// One block of stream records of one endpoint, back to back. Appends from *outLength (the
// caller sets it to 0 first). Returns a result code.
using BlockFormatter = int (*)(const std::string& path, const std::uint16_t* precision,
                               std::uint16_t valueType, std::uint8_t* out,
                               std::uint32_t outCapacity, std::uint32_t* outLength,
                               const std::uint8_t* data, std::uint32_t length);

}  // namespace trlab
