// Writers of value records into a device's output FIFO: a 12-byte ParamValueHeader
// (tagA, tagB, EPId, value type, reply flag) followed by the value, one FIFO message each.
// When the FIFO has no room the record is dropped, "QX_WARNING_OVERFLOW in " followed by
// the writer's signature is logged (debug) and 0x4002 returned. A written record rings the
// dispatcher's doorbell (DispatcherWake).
//
// Thread-safety: the output FIFO has one writer end; call these on the device's loop thread.
#pragma once

#include <cstdint>
#include <memory>

#include "device/state/sample_records.h"
#include "foundations/qx_fifo.h"
#include "foundations/qx_result.h"

namespace trlab {

// The byte ring of a device's output FIFO: no record can be longer.
inline constexpr std::uint32_t kDeviceOutputFifoBytes = 1048576;
// The longest byte array one value record can carry (header and count take 16 bytes).
inline constexpr std::uint32_t kLargestByteArrayReply = kDeviceOutputFifoBytes - 16;

QXResult_enum ReturnParamValueInteger(const std::shared_ptr<QXFifo>& fifo, std::uint16_t tagA,
                                      std::uint16_t tagB, std::uint32_t epId,
                                      std::uint16_t replyFlag, std::int64_t value);
QXResult_enum ReturnParamValueDouble(const std::shared_ptr<QXFifo>& fifo, std::uint16_t tagA,
                                     std::uint16_t tagB, std::uint32_t epId,
                                     std::uint16_t replyFlag, double value);
// Writes the length as u32, then the bytes.
QXResult_enum ReturnParamValueByteArray(const std::shared_ptr<QXFifo>& fifo, std::uint16_t tagA,
                                        std::uint16_t tagB, std::uint32_t epId,
                                        std::uint16_t replyFlag, const std::uint8_t* bytes,
                                        std::uint32_t length);
QXResult_enum ReturnParamValueDemodSample(const std::shared_ptr<QXFifo>& fifo, std::uint16_t tagA,
                                          std::uint16_t tagB, std::uint32_t epId,
                                          std::uint16_t replyFlag, const QXDemodSample* sample);
// An impedance result: the 80-byte record (value type 68) copied as it is.
QXResult_enum ReturnParamValueImpedanceSample(const std::shared_ptr<QXFifo>& fifo,
                                              std::uint16_t tagA, std::uint16_t tagB,
                                              std::uint32_t epId, std::uint16_t replyFlag,
                                              const std::uint8_t* record);
QXResult_enum ReturnParamValueAuxInSample(const std::shared_ptr<QXFifo>& fifo, std::uint16_t tagA,
                                          std::uint16_t tagB, std::uint32_t epId,
                                          std::uint16_t replyFlag, const QXAuxInSample* sample);
QXResult_enum ReturnParamValueDIOSample(const std::shared_ptr<QXFifo>& fifo, std::uint16_t tagA,
                                        std::uint16_t tagB, std::uint32_t epId,
                                        std::uint16_t replyFlag, const QXDIOSample* sample);

// A scope wave to every subscriber (tags 0 and kNoRequester): the first 20 bytes of the scope's
// 24-byte wave head, the sample count, then `count` 16-bit samples copied as they are.
inline constexpr std::uint32_t kScopeWaveHeadSize = 24;
QXResult_enum ReturnParamValueScopeWave(const std::shared_ptr<QXFifo>& fifo, std::uint32_t epId,
                                        const std::uint8_t* head, const std::uint8_t* samples,
                                        std::uint32_t count);
}  // namespace trlab
