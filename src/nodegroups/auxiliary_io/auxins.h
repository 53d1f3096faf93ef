// The AUXINS node group: per auxiliary-input instance the averaging of its samples, the
// stream of its samples (two channels, in volts, with the device's widened timestamp) and
// two single-value nodes that show each channel's latest voltage, refreshed at most every
// 100 ms per instance.
//
// Ownership: the nodes belong to the device's tree, the endpoint nodes to its device state;
//   each SAMPLE node owns the refresh deadline of its instance's value nodes.
// Lifetime: built with each processing of the feature list; removed with the device's tree.
// Thread-safety: the create function and every callback run on the device's loop thread
//   (the build under the device tree's lock).
#pragma once

#include <chrono>

#include "device/bringup/feature_init_map.h"
#include "device/state/ep_node.h"

namespace trlab {

// Create function of AUXINS (code 9): 0x8010 unless two ranges, the second with twice the
// instances of the first.
QXResult_enum createAuxInsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                              const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                              const std::shared_ptr<FeatureItem*[]>& items,
                              std::uint32_t rangeCount);

// The averaging register holds a base-2 exponent; clients see 2 to that power, at most 2^15.
std::uint32_t auxInAveragingExponent(std::int64_t samples);
std::int64_t auxInAveragingSamples(std::uint32_t exponent);
// A raw 16-bit reading in volts (full scale +-10 V).
double auxInVolts(std::int16_t raw);

// How often an instance's VALUES nodes follow its samples at most.
inline constexpr std::chrono::milliseconds kAuxInValuesInterval{100};

QXResult_enum AuxInAveragingReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum AuxInAveragingWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB, double value,
                                      std::int64_t integer);
QXResult_enum AuxInAveragingUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       const std::uint8_t* data, std::uint32_t length);
QXResult_enum AuxInSampleReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum AuxInSampleUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    const std::uint8_t* data, std::uint32_t length);
QXResult_enum AuxInValueSetData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB, double value,
                                std::int64_t integer);

}  // namespace trlab
