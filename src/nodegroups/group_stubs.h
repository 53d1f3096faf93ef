// The builders shared by node groups that, for now, consist of their root alone: IMPS (the
// impedance analysers) checks its one register range and builds nothing more; SIGOUTS and AUXOUTS have
// nothing to refresh yet, but stay in the refresh pass, which makes sure their root exists.
//
// Thread-safety: runs on the device's loop thread under the device tree's lock.
#pragma once

#include "device/feature_init_map.h"

namespace trlab {

// Create function of a group whose record carries exactly one register range and that builds
// nothing below its root; 0x8010 for any other range count.
QXResult_enum createRootOnlyGroupEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                     const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                                     const std::shared_ptr<FeatureItem*[]>& items,
                                     std::uint32_t rangeCount);

// Refresh function of a group with nothing to refresh; always 0.
QXResult_enum refreshGroupUnchanged(impl::DeviceCore& device, const std::shared_ptr<TreeNode>& root,
                                    const std::shared_ptr<int[]>& createdKinds,
                                    std::uint32_t createdCount);

}  // namespace trlab
