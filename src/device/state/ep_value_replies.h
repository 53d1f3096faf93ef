// Replies an endpoint callback writes for its own node: a get's answer to the requester
// alone, and a set's or a delivery's echo to the subscribers, as an integer or a double.
// A delivery's 32-bit word is read here too, and stored in the shadow of an endpoint whose
// value it is.
//
// Ownership: nothing held; the records go into the device's output FIFO.
// Lifetime: n/a (free functions).
// Thread-safety: runs on the device's loop thread, like every endpoint callback.
#pragma once

#include <cstdint>

#include "device/device_core.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "foundations/buffer_fifo.h"
#include "foundations/qx_result.h"
#include "tree/value_record.h"

namespace trlab {

inline QXResult_enum answerInteger(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB, std::int64_t value) {
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER, value);
}
inline QXResult_enum answerDouble(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB, double value) {
    return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                  QX_REPLY_TO_REQUESTER, value);
}
inline QXResult_enum echoInteger(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB, std::int64_t value) {
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_SUBSCRIBERS, value);
}
inline QXResult_enum echoDouble(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB, double value) {
    return ReturnParamValueDouble(device.outputFifo, tagA, tagB, epIdOf(node),
                                  QX_REPLY_TO_SUBSCRIBERS, value);
}

// The first 32-bit word of a delivery; false when there is none.
inline bool deliveredWord(const std::uint8_t* data, std::uint32_t length, std::uint32_t& word) {
    if (data == nullptr || length < 4) {
        return false;
    }
    word = readLE<std::uint32_t>(data);
    return true;
}

// A delivery to an endpoint whose value is its shadow word: the word it brought, stored when it
// differs from the shadow (`stored`, with the shadow's word before in `previous`). Otherwise
// there is nothing to tell and `result` is the callback's: QX_ERROR_LENGTH for a delivery
// without a word, QX_SUCCESS for the shadow's own word.
struct ShadowWordDelivery {
    bool stored = false;
    std::uint32_t word = 0;
    std::uint32_t previous = 0;
    QXResult_enum result = QX_SUCCESS;
};

inline ShadowWordDelivery storeDeliveredWord(DeviceStateEPNode& node, const std::uint8_t* data,
                                             std::uint32_t length) {
    ShadowWordDelivery delivery;
    if (!deliveredWord(data, length, delivery.word)) {
        delivery.result = QX_ERROR_LENGTH;
        return delivery;
    }
    delivery.previous = shadowWord(node);
    if (delivery.word != delivery.previous) {
        storeWord(node, delivery.word);
        delivery.stored = true;
    }
    return delivery;
}

}  // namespace trlab
