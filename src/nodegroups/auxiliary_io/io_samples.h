// The sample endpoints of the auxiliary inputs and the digital I/O: each delivery of
// kIoSamplePayloadSize bytes becomes one record of the endpoint's stream and its latest value,
// which a client's get answers.
//
// Ownership: nothing held; the record goes into the endpoint's stream and shadow.
// Lifetime: n/a (function templates).
// Thread-safety: runs on the device's loop thread, like every endpoint callback.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "device/device_core.h"
#include "device/state/ep_node.h"
#include "device/state/shadow_word.h"
#include "foundations/qx_fifo.h"
#include "foundations/qx_result.h"
#include "tree/dispatch_state.h"
#include "tree/value_record.h"

namespace trlab {

// A delivery: a 64-bit timestamp and the sample's 32 bits.
inline constexpr std::uint32_t kIoSamplePayloadSize = 12;

// A client's get: the latest record (zeros before the first), to the requester alone, through
// `Reply` (ReturnParamValueAuxInSample or ReturnParamValueDIOSample).
template <class Sample, auto Reply>
QXResult_enum readLatestSample(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                               std::uint16_t tagA, std::uint16_t tagB) {
    Sample sample{};
    if (node->bytes.size() >= sizeof sample) {
        std::memcpy(&sample, node->bytes.data(), sizeof sample);
    }
    return Reply(device.outputFifo, tagA, tagB, epIdOf(node), QX_REPLY_TO_REQUESTER, &sample);
}

// A delivery: `fill(record)` writes the Sample record from `data` into the stream, and the
// record is kept as the latest. 0x8010 for a delivery of another length or a shadow too short
// for the record, 0x4003 before the endpoint has its stream, 0x4002 when the stream is full;
// nothing is written then.
template <class Sample, class Fill>
QXResult_enum streamSample(const DeviceStateEPNodePtr& node, std::uint32_t length, Fill fill) {
    if (length != kIoSamplePayloadSize || node->bytes.size() < sizeof(Sample)) {
        return QX_ERROR_LENGTH;
    }
    if (!node->stream) {
        return QX_WARNING_NOT_HANDLED;
    }
    QXFifo::DataAccessor<QXFifo::WriterPolicy> block(node->stream, sizeof(Sample));
    if (!block.isValid()) {
        return QX_WARNING_OVERFLOW;
    }
    std::uint8_t* record = block.data();
    fill(record);
    std::memcpy(node->bytes.data(), record, sizeof(Sample));
    block.commit();
    DispatcherWakeForStream();
    return QX_SUCCESS;
}

}  // namespace trlab
