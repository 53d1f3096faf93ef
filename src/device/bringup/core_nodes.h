// The nodes every device tree carries whatever its feature list announces: CLOCKBASE, the
// statistics group STATS (USB traffic, loop rates, supplies and temperature) and the hidden
// group RAW for direct register access, with their endpoint callbacks.
//
// The builders run when the device state is created, right after the device's dispatcher
// tree; each takes the tree's lock itself.
// Ownership: the nodes belong to the device's tree, the endpoint nodes to its device state.
// Lifetime: built once when the device state is created; removed with the device's tree.
// Thread-safety: builders and callbacks run on the device's loop thread only.
#pragma once

#include <cstdint>

#include "device/device_core.h"
#include "device/state/device_poll.h"
#include "device/state/ep_node.h"
#include "foundations/qx_result.h"

namespace trlab {

// Largest RAW/READ/REQUEST length: one answer must fit the device loop's read buffer.
inline constexpr std::uint32_t kRawReadMaxLength = 0x80000;

// The builders; 0 on success. Errors of endpoint creation are thrown.
QXResult_enum createStatsEPs(impl::DeviceCore& device);
QXResult_enum createRawEPs(impl::DeviceCore& device);
QXResult_enum createClockBaseEPs(impl::DeviceCore& device);
// The three in their order, stopping at the first non-zero result: what a device object's
// buildCoreNodes does.
QXResult_enum createCoreEPs(impl::DeviceCore& device);

// Callbacks (public for the tests and for groups that share them).
QXResult_enum ClockBaseReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum StatsBytesUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   const std::uint8_t* data, std::uint32_t length);
QXResult_enum StatsUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                              const std::uint8_t* data, std::uint32_t length);
QXResult_enum StatsReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                            std::uint16_t tagA, std::uint16_t tagB);
// Answers the first 8 shadow bytes as a double; shared with other groups' double nodes.
QXResult_enum DoubleReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                             std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum RawReadAddressReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum RawReadAddressWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB, double value,
                                      std::int64_t integer);
// Refuses (0x8010, nothing requested) a length beyond kRawReadMaxLength.
QXResult_enum RawReadRequestWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB, double value,
                                      std::int64_t integer);
QXResult_enum RawReadDataUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    const std::uint8_t* data, std::uint32_t length);
// Bytes 0-3 the register address (little-endian), the rest the data. Refuses (0x8010,
// nothing written) arrays under 4 bytes and data whose length is not whole 32-bit words.
QXResult_enum RawWriteWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB, const std::uint8_t* bytes,
                                std::uint32_t length);
// Snaps the value to the nearest filter time constant, keeps and echoes it; NaN is refused
// (0x8010, nothing kept).
QXResult_enum RawPropsTimeConstantWriteData(impl::DeviceCore& device,
                                            const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                            std::uint16_t tagB, double value, std::int64_t integer);

}  // namespace trlab
