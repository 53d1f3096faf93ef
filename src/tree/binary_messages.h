// The binary messages (type 15) in which binary sessions receive values and stream data.
//
// Layout (little-endian): u16 15 at 0, u32 total length at 4, u16 reference at 8, u16 value
// type at 12, u32 sample count at 14, u16 path length P at 18, the endpoint path from 20,
// then the value or the data. Bytes 2-3 and 10-11 are written as zero.
//
// Both builders check the output's capacity: a message that would not fit (or a path longer
// than 65535 bytes) writes nothing, leaves *outLength 0 and returns QX_ERROR_LENGTH.
//
// Thread-safety: pure functions; they run on the dispatcher's thread.
#pragma once

#include <cstdint>
#include <string>

namespace trlab {

inline constexpr std::uint16_t kBinaryValueMessageType = 15;
inline constexpr std::uint32_t kBinaryValueHeaderSize = 20;

// One value of one endpoint: the value exactly as the value record carries it; sample
// count 1. A SingleFormatter; the precision is not used.
int buildBinaryValueMessage(const std::string& path, const std::uint16_t* precision,
                            std::uint16_t reference, std::uint16_t valueType, std::uint8_t* out,
                            std::uint32_t outCapacity, std::uint32_t* outLength,
                            const std::uint8_t* value, std::uint32_t valueLength);

// A block of stream records of one endpoint, reference 0. The sample count follows the
// value type (length / 8 for 1 and 2, / 64 for 3, / 24 for 5, / 16 for 6, / 80 for 68; 1
// otherwise). For byte arrays (7) the block's chunks {u32 n, n bytes} are joined: a u32
// total byte count, then the bytes. A BlockFormatter; the precision is not used.
int buildBinaryDataMessage(const std::string& path, const std::uint16_t* precision,
                           std::uint16_t valueType, std::uint8_t* out, std::uint32_t outCapacity,
                           std::uint32_t* outLength, const std::uint8_t* data,
                           std::uint32_t length);

}  // namespace trlab
