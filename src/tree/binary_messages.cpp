/*
 * Builds the binary value and data messages in a caller's buffer. Both builders work out the full
 * size first, refuse before touching the buffer if it does not fit, then write the shared header,
 * the path and the payload. Byte-array blocks are walked twice by the same chunk walker, once to
 * size the message and once to copy, so both passes agree on where a damaged chunk is cut.
 */
#include "tree/binary_messages.h"

#include <cstring>

#include "foundations/qx_result.h"
#include "tree/value_record.h"

namespace trlab {

namespace {

constexpr std::uint64_t kMaxPathLength = 0xFFFF;

// Checks nothing itself: the builders must already have compared the total with the capacity and
// the path length with kMaxPathLength, or the 16-bit cast would cut the length field.
void writeHeader(std::uint8_t* out, std::uint32_t total, std::uint16_t reference,
                 std::uint16_t valueType, std::uint32_t sampleCount, const std::string& path) {
    std::memset(out, 0, kBinaryValueHeaderSize);
    writeLE<std::uint16_t>(out + 0, kBinaryValueMessageType);
    writeLE<std::uint32_t>(out + 4, total);
    writeLE<std::uint16_t>(out + 8, reference);
    writeLE<std::uint16_t>(out + 12, valueType);
    writeLE<std::uint32_t>(out + 14, sampleCount);
    writeLE<std::uint16_t>(out + 18, static_cast<std::uint16_t>(path.size()));
    if (!path.empty()) {
        std::memcpy(out + kBinaryValueHeaderSize, path.data(), path.size());
    }
}

// Division drops an incomplete last record: 20 bytes of doubles count as 2. Byte arrays take the
// default and count as 1, however many chunks are joined.
std::uint32_t sampleCountOf(std::uint16_t valueType, std::uint32_t length) {
    switch (valueType) {
        case QX_VALUE_TYPE_DOUBLE:
        case QX_VALUE_TYPE_INTEGER:
            return length / 8;
        case QX_VALUE_TYPE_DEMOD_SAMPLE:
            return length / kDemodSampleSize;
        case QX_VALUE_TYPE_AUXIN_SAMPLE:
            return length / kAuxInSampleSize;
        case QX_VALUE_TYPE_DIO_SAMPLE:
            return length / kDIOSampleSize;
        case QX_VALUE_TYPE_IMPEDANCE_SAMPLE:
            return length / kImpedanceSampleSize;
        default:
            return 1;
    }
}

// Walks the chunks {u32 n, n bytes} of a byte-array block; a chunk is cut at the data's end.
template <class F>
void forEachChunk(const std::uint8_t* data, std::uint32_t length, F visit) {
    std::uint32_t offset = 0;
    // offset stays at or below length, so the subtraction cannot wrap. A tail of fewer than 4
    // bytes holds no chunk length and is skipped.
    while (length - offset >= 4) {
        std::uint32_t n = readLE<std::uint32_t>(data + offset);
        offset += 4;
        // With length 10 and a first n of 9, 6 bytes are left after the length field, so n becomes
        // 6 and the walk ends.
        if (n > length - offset) {
            n = length - offset;
        }
        visit(data + offset, n);
        offset += n;
    }
}

}  // namespace

int buildBinaryValueMessage(const std::string& path, const std::uint16_t* precision,
                            std::uint16_t reference, std::uint16_t valueType, std::uint8_t* out,
                            std::uint32_t outCapacity, std::uint32_t* outLength,
                            const std::uint8_t* value, std::uint32_t valueLength) {
    *outLength = 0;
    // Summed in 64 bits, so a huge length cannot wrap round to a small total and pass the capacity
    // check.
    const std::uint64_t total = kBinaryValueHeaderSize + std::uint64_t{path.size()} + valueLength;
    if (path.size() > kMaxPathLength || total > outCapacity) {
        return QX_ERROR_LENGTH;
    }
    writeHeader(out, static_cast<std::uint32_t>(total), reference, valueType, 1, path);
    if (valueLength > 0) {
        std::memcpy(out + kBinaryValueHeaderSize + path.size(), value, valueLength);
    }
    *outLength = static_cast<std::uint32_t>(total);
    return QX_SUCCESS;
}

int buildBinaryDataMessage(const std::string& path, const std::uint16_t* precision,
                           std::uint16_t valueType, std::uint8_t* out, std::uint32_t outCapacity,
                           std::uint32_t* outLength, const std::uint8_t* data,
                           std::uint32_t length) {
    *outLength = 0;
    if (data == nullptr) {
        length = 0;
    }
    const bool byteArray = valueType == QX_VALUE_TYPE_BYTE_ARRAY;
    std::uint64_t payload = length;
    if (byteArray) {
        std::uint64_t joined = 0;
        // Chunks of 2 and 3 bytes fill a 13-byte block; joined becomes 5 and the payload 9, the
        // new total count included.
        forEachChunk(data, length, [&](const std::uint8_t*, std::uint32_t n) { joined += n; });
        payload = 4 + joined;
    }
    const std::uint64_t total = kBinaryValueHeaderSize + std::uint64_t{path.size()} + payload;
    if (path.size() > kMaxPathLength || total > outCapacity) {
        return QX_ERROR_LENGTH;
    }
    writeHeader(out, static_cast<std::uint32_t>(total), 0, valueType,
                sampleCountOf(valueType, length), path);
    std::uint8_t* p = out + kBinaryValueHeaderSize + path.size();
    if (byteArray) {
        writeLE<std::uint32_t>(p, static_cast<std::uint32_t>(payload - 4));
        p += 4;
        forEachChunk(data, length, [&](const std::uint8_t* chunk, std::uint32_t n) {
            if (n > 0) {
                std::memcpy(p, chunk, n);
                p += n;
            }
        });
    } else if (length > 0) {
        std::memcpy(p, data, length);
    }
    *outLength = static_cast<std::uint32_t>(total);
    return QX_SUCCESS;
}

}  // namespace trlab
