// The FEATURES group: FEATURES/SERIAL answers the device's serial number and
// FEATURES/DEVTYPE the name of its device type. The group's create function asks the device
// once for the group's register block; every 60-byte delivery of the block gives the 8-byte
// feature control word at offset 52, which becomes the device flags word
// (DeviceCore::deviceFlags; bits 7-6 of its first byte are the device type index) and is
// handed to DEVTYPE.
//
// Ownership: the nodes belong to the device's tree, the endpoint nodes to its device state.
// Thread-safety: runs on the device's loop thread (the build under the device tree's lock).
#pragma once

#include <cstdint>

#include "device/bringup/feature_init_map.h"
#include "device/state/ep_node.h"

namespace trlab {

inline constexpr std::uint32_t kFeaturesBlockLength = 60;
inline constexpr std::uint32_t kFeatureControlWordOffset = 52;

// Name of a 2-bit device type index: "DEFAULT", "KT5LI", "KT5IS", "UNKNOWN".
const char* deviceTypeName(std::uint32_t index);

// Create function of FEATURES (code 17): 0x8010 unless exactly one range.
QXResult_enum createFeaturesEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                                const std::shared_ptr<FeatureItem*[]>& items,
                                std::uint32_t rangeCount);

// Item callback of the FEATURES range: takes the control word from a 60-byte delivery of
// the block into the device flags and hands it to the DEVTYPE node `devTypeEPId` (none when
// negative); other deliveries change nothing.
QXResult_enum onFeaturesBlockData(impl::DeviceCore& device, FeatureItem* item,
                                  std::uint32_t address, std::uint32_t instance,
                                  const std::uint8_t* data, std::uint32_t length,
                                  int devTypeEPId = -1);

QXResult_enum FeaturesSerialReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum FeaturesDevTypeReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB);
// Takes the 8-byte control word; 0x8010 for any other length. Publishes the type name when
// the index changed.
QXResult_enum FeaturesDevTypeUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                        const std::uint8_t* data, std::uint32_t length);

}  // namespace trlab
