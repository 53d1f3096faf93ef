// The SCOPES node group: per scope its eight settings (input channel, time scale, bandwidth
// limit, trigger channel, enable, trigger edge, level and hold-off) and the WAVE stream. The
// scope has no enable register: the device's trigger-channel register holds 0x80000000 while
// the scope is off, and ENABLE and TRIGCHANNEL keep each other consistent. The settings that
// describe a wave keep the scope's wave header (WAVE's aux block) current.
//
// Ownership: the nodes belong to the device's tree, their endpoint nodes to the device state.
// Lifetime: built once per feature-list processing; live as long as the device's tree.
// Thread-safety: runs on the device's loop thread (create under the device tree's lock).
#pragma once

#include "device/bringup/feature_init_map.h"
#include "device/state/ep_node.h"

namespace trlab {

// Create function of SCOPES in the feature-to-group table; 0x8010 unless the record has two
// ranges with one instance per scope each.
QXResult_enum createScopesEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                              const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                              const std::shared_ptr<FeatureItem*[]>& items,
                              std::uint32_t rangeCount);

}  // namespace trlab
