// The FEATURES group: the device's feature control word. The group's create function asks
// the device once for the group's register block; every 60-byte delivery of the block gives
// the 8-byte feature control word at offset 52, which becomes the device flags word
// (DeviceCore::deviceFlags; bits 7-6 of its first byte are the device type index).
//
// Thread-safety: runs on the device's loop thread (the build under the device tree's lock).
#pragma once

#include <cstdint>

#include "device/feature_init_map.h"

namespace trlab {

inline constexpr std::uint32_t kFeaturesBlockLength = 60;
inline constexpr std::uint32_t kFeatureControlWordOffset = 52;

// Create function of FEATURES (code 17): 0x8010 unless exactly one range.
QXResult_enum createFeaturesEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                                const std::shared_ptr<FeatureItem*[]>& items,
                                std::uint32_t rangeCount);

// Item callback of the FEATURES range: takes the control word from a 60-byte delivery of
// the block; other deliveries change nothing. Always 0.
QXResult_enum onFeaturesBlockData(impl::DeviceCore& device, FeatureItem* item,
                                  std::uint32_t address, std::uint32_t instance,
                                  const std::uint8_t* data, std::uint32_t length);

}  // namespace trlab
