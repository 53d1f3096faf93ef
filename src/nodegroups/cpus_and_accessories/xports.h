// The XPORTS node group: one node per accessory port on the back panel, each with a CAMP
// branch for a current amplifier and a TAMP branch for a transimpedance amplifier
// (camp.h, tamp.h). The feature record's one register range gives each
// port a register block: the current amplifier's control register at offset 0 and the
// identification word of whatever is plugged in at offset 8 (129 current amplifier, 130
// transimpedance amplifier).
//
// Ownership: the nodes belong to the device's tree, the endpoint nodes to its device state.
// Lifetime: built once with the feature list; removed with the device's tree.
// Thread-safety: the builder and every callback run on the device's loop thread.
#pragma once

#include <cstdint>
#include <memory>

#include "device/bringup/feature_init_map.h"

namespace trlab {

// Where a port's values lie in its register block.
inline constexpr int kXportControlOffset = 0;
inline constexpr int kXportIdOffset = 8;
inline constexpr std::uint32_t kXportIdCurrentAmp = 129;
inline constexpr std::uint32_t kXportIdTransimpedanceAmp = 130;

// Create function of XPORTS: 0x8010 (nothing built) unless exactly one range; otherwise the
// port nodes with both branches, and 0.
QXResult_enum createXportsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                              const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                              const std::shared_ptr<FeatureItem*[]>& items,
                              std::uint32_t rangeCount);

// Whether the AVAILABLE node `epId` says its amplifier is plugged in (shadow word non-zero);
// false for an EPId that names no node.
bool XportIsAvailable(impl::DeviceCore& device, int epId);

// Get callback of the one-word switches: (shadow word != 0) as an integer, to the requester.
QXResult_enum XportBoolReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                std::uint16_t tagA, std::uint16_t tagB);

}  // namespace trlab
