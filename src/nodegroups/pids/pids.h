// nodegroups/pids/: the PIDS group with its settings and register encodings.
//
// The PIDS node group: per PID controller PIDS/n with its input and output selection, gains,
// limits, set-point selection, rate and the TIPPROTECT branch, built from one node table.
// Every register write of the group is followed by a write of the PID update register, which
// the builder records in the device state for the other groups too.
//
// Ownership: the nodes belong to the device's tree, the endpoint nodes to its device state.
// Lifetime: as long as the device's tree.
// Thread-safety: runs on the device's loop thread under the device tree's lock.
#pragma once

#include "device/bringup/feature_init_map.h"

namespace trlab {

// Most PIDs a device's tables have room for; further ones announced are logged and left out.
inline constexpr std::uint32_t kMaxPids = 4;

// Create function of PIDS in the feature-to-group table: 0x8010 unless given three ranges;
// nothing built (0) for a common block that is not exactly one instance or no PIDs.
QXResult_enum createPIDsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                            const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                            const std::shared_ptr<FeatureItem*[]>& items, std::uint32_t rangeCount);

}  // namespace trlab
