// The refresh shared by node groups with nothing to refresh: SIGOUTS and AUXOUTS stay in the
// refresh pass, which makes sure their root exists.
//
// Thread-safety: runs on the device's loop thread under the device tree's lock.
#pragma once

#include "device/bringup/feature_init_map.h"

namespace trlab {

// Refresh function of a group with nothing to refresh; always 0.
QXResult_enum refreshGroupUnchanged(impl::DeviceCore& device, const std::shared_ptr<TreeNode>& root,
                                    const std::shared_ptr<int[]>& createdKinds,
                                    std::uint32_t createdCount);

}  // namespace trlab
