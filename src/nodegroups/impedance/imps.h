// nodegroups/impedance/: the IMPS group: the impedance channels' nodes, their calibration rows and
// their bridge to the impedance modules.
//
// The IMPS node group: one instance IMPS/n per impedance channel the device announces, each
// with its own impedance module. No node maps to a device register: the nodes show the
// module's parameters, a client's write goes to the module (imps_callbacks.h), and
// the module's results stream from IMPS/n/SAMPLE (imps_sample_target.h).
//
// Ownership: the nodes belong to the device's tree, the endpoint nodes to its device state,
//   the modules to the device's module list (one per instance, replaced when the group is
//   built again).
// Lifetime: built with the feature list; removed with the device's tree.
// Thread-safety: the builder and every callback run on the device's loop thread, the builder
//   under the device tree's lock.
#pragma once

#include <cstdint>
#include <memory>

#include "device/bringup/feature_init_map.h"

namespace trlab {

// Create function of IMPS (feature 20): 0x8010 (nothing built) unless exactly one register
// range; otherwise, for every channel, its module and then its nodes, and 0. The channel count
// is the smaller of the range's instance count and the IAS record's; a difference is logged.
// A rebuild first takes every impedance module of an earlier build out of the device's list,
// so that each channel has exactly one.
QXResult_enum createImpsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                            const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                            const std::shared_ptr<FeatureItem*[]>& items,
                            std::uint32_t rangeCount);

class ServerModuleImpedance;

// Builds IMPS/n (the instance node and its subtree) below the group root `imps`, binds the
// leaves to `module`, which must already stand in the device's module list so that the new
// endpoints attach it, seeds them with its values and makes it deliver into IMPS/n/SAMPLE.
void createImpsInstanceEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                           const std::shared_ptr<TreeNode>& imps, int instance,
                           const std::shared_ptr<ServerModuleImpedance>& module);

}  // namespace trlab
