/*
 * Answers reads of a node's shadow word, and turns changes to it into a store followed by a value
 * record in the output FIFO. The store comes first, so a record lost to a full FIFO still leaves
 * the new word readable.
 */
#include "device/state/shadow_word.h"

#include "device/device_core.h"
#include "device/state/device_state.h"
#include "device/state/value_reply.h"

namespace trlab {

QXResult_enum ShadowWordReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB) {
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_REQUESTER, shadowWord(*node));
}

QXResult_enum ShadowWordUpdate(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                               std::uint32_t word, QXReplyFlag_enum flag) {
    // A repeated word ends here, before it costs any FIFO space.
    if (word == shadowWord(*node)) {
        return QX_SUCCESS;
    }
    storeWord(*node, word);
    return ReturnParamValueInteger(device.outputFifo, 0, kNoRequester, epIdOf(node), flag, word);
}

QXResult_enum ShadowWordSet(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                            std::uint16_t tagA, std::uint16_t tagB, std::uint32_t word) {
    storeWord(*node, word);
    // Reached even when the word equals the shadow, so repeating a set marks the node again.
    DeviceStateEPNodeSetChanged(device.deviceState->epNodes, node);
    return ReturnParamValueInteger(device.outputFifo, tagA, tagB, epIdOf(node),
                                   QX_REPLY_TO_SUBSCRIBERS, word);
}

}  // namespace trlab
