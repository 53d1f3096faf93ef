/*
 * Builds each value record in place in the output FIFO. The public functions differ in value type,
 * length and a small callable that fills in the value; writeRecord does the rest: it checks the
 * size, claims a block, writes the header, calls the filler, commits and wakes the dispatcher. The
 * filler runs before writeRecord returns, so the pointers it captures need to stay valid just for
 * the call.
 */
#include "device/state/value_reply.h"

#include <cstring>
#include <limits>
#include <string>

#include "device/device_log.h"
#include "tree/dispatch_state.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// Writes one record of header + `length` value bytes produced by `fill`; on no room logs the
// overflow line naming `writer`.
template <class Fill>
QXResult_enum writeRecord(const std::shared_ptr<QXFifo>& fifo, std::uint16_t tagA,
                          std::uint16_t tagB, std::uint32_t epId, QXValueType_enum valueType,
                          std::uint16_t replyFlag, std::uint64_t length, const char* writer,
                          Fill fill) {
    // Summed in 64 bits so that a large length cannot wrap. A byte array of 4294967295 bytes gives
    // 12 + 4 + 4294967295 = 4294967311, which the next check refuses; a 32-bit sum would come out
    // as 15 and claim far too small a block.
    const std::uint64_t total = kParamValueHeaderSize + length;
    if (total > std::numeric_limits<unsigned>::max()) {
        deviceLog(logging::debug, std::string("QX_WARNING_OVERFLOW in ") + writer);
        return QX_WARNING_OVERFLOW;
    }
    // Header and value share one block, so they reach the reader as one message. The cast loses
    // nothing after the check above.
    QXFifo::DataAccessor<QXFifo::WriterPolicy> block(fifo, static_cast<unsigned>(total));
    if (!block.isValid()) {
        deviceLog(logging::debug, std::string("QX_WARNING_OVERFLOW in ") + writer);
        return QX_WARNING_OVERFLOW;
    }
    ParamValueHeader header;
    header.tagA = tagA;
    header.tagB = tagB;
    header.epId = epId;
    header.valueType = static_cast<std::uint16_t>(valueType);
    header.replyFlag = replyFlag;
    std::uint8_t* p = block.data();
    writeParamValueHeader(p, header);
    fill(p + kParamValueHeaderSize);
    // The commit follows the last byte written, and the wake follows the commit; the other way
    // round, the dispatcher could wake, find no record and go back to sleep.
    block.commit();
    DispatcherWake();
    return QX_SUCCESS;
}

}  // namespace

QXResult_enum ReturnParamValueInteger(const std::shared_ptr<QXFifo>& fifo, std::uint16_t tagA,
                                      std::uint16_t tagB, std::uint32_t epId,
                                      std::uint16_t replyFlag, std::int64_t value) {
    // The value takes eight bytes whatever the width at the caller. An unsigned 32-bit word is
    // widened without sign, so 0xFFFFFFFF from a shadow word is written as 4294967295, not -1.
    return writeRecord(fifo, tagA, tagB, epId, QX_VALUE_TYPE_INTEGER, replyFlag, 8,
                       __PRETTY_FUNCTION__,
                       [value](std::uint8_t* p) { writeLE<std::int64_t>(p, value); });
}

QXResult_enum ReturnParamValueDouble(const std::shared_ptr<QXFifo>& fifo, std::uint16_t tagA,
                                     std::uint16_t tagB, std::uint32_t epId,
                                     std::uint16_t replyFlag, double value) {
    return writeRecord(fifo, tagA, tagB, epId, QX_VALUE_TYPE_DOUBLE, replyFlag, 8,
                       __PRETTY_FUNCTION__,
                       [value](std::uint8_t* p) { writeLE<double>(p, value); });
}

QXResult_enum ReturnParamValueByteArray(const std::shared_ptr<QXFifo>& fifo, std::uint16_t tagA,
                                        std::uint16_t tagB, std::uint32_t epId,
                                        std::uint16_t replyFlag, const std::uint8_t* bytes,
                                        std::uint32_t length) {
    // The value is a 4-byte count plus the bytes: 10 bytes give a length of 14 and, with the
    // header, a 26-byte record. The 64-bit 4 keeps this sum from wrapping before writeRecord sees
    // it.
    return writeRecord(fifo, tagA, tagB, epId, QX_VALUE_TYPE_BYTE_ARRAY, replyFlag,
                       std::uint64_t{4} + length, __PRETTY_FUNCTION__,
                       [bytes, length](std::uint8_t* p) {
                           writeLE<std::uint32_t>(p, length);
                           // An empty array still makes a record, with a count of 0. The copy is
                           // then skipped, because memcpy must not be given a null pointer even
                           // for zero bytes.
                           if (length > 0 && bytes != nullptr) {
                               std::memcpy(p + 4, bytes, length);
                           }
                       });
}

QXResult_enum ReturnParamValueDemodSample(const std::shared_ptr<QXFifo>& fifo, std::uint16_t tagA,
                                          std::uint16_t tagB, std::uint32_t epId,
                                          std::uint16_t replyFlag, const QXDemodSample* sample) {
    // The struct's memory image is the value, in the host's byte order, so reordering or resizing
    // its fields changes what readers receive.
    return writeRecord(fifo, tagA, tagB, epId, QX_VALUE_TYPE_DEMOD_SAMPLE, replyFlag,
                       sizeof(QXDemodSample), __PRETTY_FUNCTION__,
                       [sample](std::uint8_t* p) { std::memcpy(p, sample, sizeof(*sample)); });
}

QXResult_enum ReturnParamValueImpedanceSample(const std::shared_ptr<QXFifo>& fifo,
                                              std::uint16_t tagA, std::uint16_t tagB,
                                              std::uint32_t epId, std::uint16_t replyFlag,
                                              const std::uint8_t* record) {
    // The record arrives as plain bytes, so no type vouches for its size: the caller must supply
    // kImpedanceSampleSize readable bytes.
    return writeRecord(fifo, tagA, tagB, epId, QX_VALUE_TYPE_IMPEDANCE_SAMPLE, replyFlag,
                       kImpedanceSampleSize, __PRETTY_FUNCTION__,
                       [record](std::uint8_t* p) { std::memcpy(p, record, kImpedanceSampleSize); });
}

QXResult_enum ReturnParamValueAuxInSample(const std::shared_ptr<QXFifo>& fifo, std::uint16_t tagA,
                                          std::uint16_t tagB, std::uint32_t epId,
                                          std::uint16_t replyFlag, const QXAuxInSample* sample) {
    return writeRecord(fifo, tagA, tagB, epId, QX_VALUE_TYPE_AUXIN_SAMPLE, replyFlag,
                       sizeof(QXAuxInSample), __PRETTY_FUNCTION__,
                       [sample](std::uint8_t* p) { std::memcpy(p, sample, sizeof(*sample)); });
}

QXResult_enum ReturnParamValueDIOSample(const std::shared_ptr<QXFifo>& fifo, std::uint16_t tagA,
                                        std::uint16_t tagB, std::uint32_t epId,
                                        std::uint16_t replyFlag, const QXDIOSample* sample) {
    // All 16 bytes are copied, so `reserved` goes out as the caller left it.
    return writeRecord(fifo, tagA, tagB, epId, QX_VALUE_TYPE_DIO_SAMPLE, replyFlag,
                       sizeof(QXDIOSample), __PRETTY_FUNCTION__,
                       [sample](std::uint8_t* p) { std::memcpy(p, sample, sizeof(*sample)); });
}

QXResult_enum ReturnParamValueScopeWave(const std::shared_ptr<QXFifo>& fifo, std::uint32_t epId,
                                        const std::uint8_t* head, const std::uint8_t* samples,
                                        std::uint32_t count) {
    // Two bytes per sample, multiplied in 64 bits: 4096 samples give 24 + 8192 = 8216 value bytes,
    // while in 32 bits a count of 2147483648 would wrap to 0.
    return writeRecord(fifo, 0, kNoRequester, epId, QX_VALUE_TYPE_SCOPE_WAVE,
                       QX_REPLY_TO_SUBSCRIBERS, kScopeWaveHeadSize + 2 * std::uint64_t{count},
                       __PRETTY_FUNCTION__, [=](std::uint8_t* p) {
                           // The last four bytes of the caller's head are left out and the count
                           // is written there, at offset 20, so the count in the record agrees
                           // with the samples copied behind it.
                           std::memcpy(p, head, kScopeWaveHeadSize - 4);
                           writeLE<std::uint32_t>(p + kScopeWaveHeadSize - 4, count);
                           std::memcpy(p + kScopeWaveHeadSize, samples, 2 * std::size_t{count});
                       });
}

}  // namespace trlab
