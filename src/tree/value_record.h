// Value records: what an owner (device or the server's own nodes) writes into its reply FIFO
// for the dispatcher to route, and the kinds of copies the dispatcher hands to sessions.
//
// A record is one FIFO message: a 12-byte little-endian ParamValueHeader followed by the
// value. Stream records in an endpoint's stream buffer carry no header.
//
// Ownership: plain values. Thread-safety: n/a.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/little_endian.h"

namespace trlab {

enum QXValueType_enum : std::int32_t {
    QX_VALUE_TYPE_NONE = 0,
    QX_VALUE_TYPE_DOUBLE = 1,
    QX_VALUE_TYPE_INTEGER = 2,  // signed 64-bit
    QX_VALUE_TYPE_DEMOD_SAMPLE = 3,
    QX_VALUE_TYPE_SCOPE_WAVE = 4,
    QX_VALUE_TYPE_AUXIN_SAMPLE = 5,
    QX_VALUE_TYPE_DIO_SAMPLE = 6,
    QX_VALUE_TYPE_BYTE_ARRAY = 7,  // chunks of {u32 n, n bytes}
    QX_VALUE_TYPE_DEVICE_EVENT = 16,
    QX_VALUE_TYPE_IMPEDANCE_SAMPLE = 68,
};

// Sizes of the fixed-size records, in bytes.
inline constexpr std::uint32_t kDemodSampleSize = 64;
inline constexpr std::uint32_t kAuxInSampleSize = 24;
inline constexpr std::uint32_t kDIOSampleSize = 16;
inline constexpr std::uint32_t kImpedanceSampleSize = 80;
inline constexpr std::uint32_t kDeviceEventNameSize = 32;
inline constexpr std::uint32_t kDeviceEventSize = 4 + kDeviceEventNameSize;

// Who receives a value record.
enum QXReplyFlag_enum : std::uint16_t {
    QX_REPLY_TO_SUBSCRIBERS = 0,            // every subscriber, and the requester named by tagB
    QX_REPLY_TO_REQUESTER = 1,              // only the requester named by tagB
    QX_REPLY_TO_SUBSCRIBERS_DROPPABLE = 2,  // as 0, but a full session may drop it
};

// tagB of a record that no session asked for.
inline constexpr std::uint16_t kNoRequester = 0xFFFF;

// Device event kinds (value type 16).
enum QXDeviceEvent_enum : std::uint32_t {
    QX_DEVICE_REMOVED = 0,
    QX_DEVICE_ADDED = 1,
    QX_DEVICE_CHANGED = 2,
};

// The last argument of a session's write function.
enum QXWriteKind_enum : std::int32_t {
    QX_WRITE_REQUESTER = 1,   // the requester's copy of a value record; never dropped
    QX_WRITE_SUBSCRIBER = 3,  // a subscriber's copy of a value record; never dropped
    QX_WRITE_DROPPABLE = 4,   // a scope wave or a droppable record; may be dropped
    // Stream blocks go as shared pieces (Subscriber::writePiece), never through the write
    // function.
};

struct ParamValueHeader {
    std::uint16_t tagA = 0;             // request reference
    std::uint16_t tagB = kNoRequester;  // requesting session
    std::uint32_t epId = 0;
    std::uint16_t valueType = 0;
    std::uint16_t replyFlag = 0;
};

inline constexpr std::uint32_t kParamValueHeaderSize = 12;

inline ParamValueHeader readParamValueHeader(const std::uint8_t* p) {
    ParamValueHeader h;
    h.tagA = readLE<std::uint16_t>(p + 0);
    h.tagB = readLE<std::uint16_t>(p + 2);
    h.epId = readLE<std::uint32_t>(p + 4);
    h.valueType = readLE<std::uint16_t>(p + 8);
    h.replyFlag = readLE<std::uint16_t>(p + 10);
    return h;
}

inline void writeParamValueHeader(std::uint8_t* p, const ParamValueHeader& h) {
    writeLE<std::uint16_t>(p + 0, h.tagA);
    writeLE<std::uint16_t>(p + 2, h.tagB);
    writeLE<std::uint32_t>(p + 4, h.epId);
    writeLE<std::uint16_t>(p + 8, h.valueType);
    writeLE<std::uint16_t>(p + 10, h.replyFlag);
}

}  // namespace trlab
