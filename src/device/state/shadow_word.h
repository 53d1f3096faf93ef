// Endpoints whose value is the first 32-bit word of their register shadow (the system
// group's switches, the CPU user registers): reading, storing and announcing that word.
//
// A shadow shorter than a word reads as 0 and ignores stores.
//
// Thread-safety: runs on the device's loop thread, like every endpoint callback.
#pragma once

#include <cstdint>

#include "device/state/ep_node.h"
#include "foundations/qx_result.h"
#include "tree/value_record.h"

namespace trlab {

namespace impl {
class DeviceCore;
}

inline std::uint32_t epIdOf(const DeviceStateEPNodePtr& node) {
    return static_cast<std::uint32_t>(node->epId);
}

inline std::uint32_t shadowWord(const DeviceStateEPNode& node) {
    return node.bytes.size() >= 4 ? readLE<std::uint32_t>(node.bytes.data()) : 0;
}

inline void storeWord(DeviceStateEPNode& node, std::uint32_t word) {
    if (node.bytes.size() >= 4) {
        writeLE<std::uint32_t>(node.bytes.data(), word);
    }
}

// A client's get: the shadow word, to the requester alone.
QXResult_enum ShadowWordReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB);

// The device reported `word`: stored and announced to the subscribers with `flag`, but only
// when it differs from the shadow.
QXResult_enum ShadowWordUpdate(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                               std::uint32_t word, QXReplyFlag_enum flag);

// A client set `word`: stored, marked changed so that the poll writes it to the device, and
// announced to the subscribers.
QXResult_enum ShadowWordSet(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                            std::uint16_t tagA, std::uint16_t tagB, std::uint32_t word);

}  // namespace trlab
