// nodegroups/modulation/: the MODS group: the modulators' settings, the raw views of their mode
// register, their sibling nodes and their sample results.
//
// The MODS node group: per modulator n the node MODS/n with its settings, CARRIER,
// SIDEBANDS/0 and SIDEBANDS/1, the three raw views of its mode register and its SAMPLE
// stream of modulation results, and the modulation handler that keeps the settings and
// drives the modulator's three demodulators and six mixer channels.
//
// Ownership: the tree nodes belong to the device's tree, the endpoint nodes to the device
//   state, the handlers to the device's module list (and the endpoints that follow them).
// Lifetime: built once per feature list, as long as the device's tree.
// Thread-safety: runs on the device's loop thread under the device tree's lock.
#pragma once

#include "device/bringup/feature_init_map.h"

namespace trlab {

// Create function of MODS in the feature-to-group table: 0, or 0x8010 for a record without
// exactly one register range (nothing is built). Builds at most as many modulators as the
// device state has slots for; the others are logged and left out.
QXResult_enum createModsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                            const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                            const std::shared_ptr<FeatureItem*[]>& items, std::uint32_t rangeCount);

}  // namespace trlab
