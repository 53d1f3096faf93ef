// The generic callbacks of one-bit settings, for node groups to wire into their endpoints:
// the setting lives in the first 32-bit word of the node's register shadow and is reported to
// clients as an int64 0 or 1; the inverted forms report and set the opposite of the stored
// bit.
//
// Thread-safety: everything runs on the device's loop thread.
#pragma once

#include <cstdint>

#include "device/state/ep_node.h"
#include "foundations/qx_result.h"

namespace trlab {

namespace impl {
class DeviceCore;
}

// One-bit settings kept in the first 32-bit word of the shadow, reported as int64 0 or 1.
QXResult_enum BoolReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                           std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum InvertedBoolReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum BoolUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                             const std::uint8_t* data, std::uint32_t length);
QXResult_enum InvertedBoolUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     const std::uint8_t* data, std::uint32_t length);
QXResult_enum BoolWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                            std::uint16_t tagA, std::uint16_t tagB, double value,
                            std::int64_t integer);
QXResult_enum InvertedBoolWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB, double value,
                                    std::int64_t integer);

}  // namespace trlab
