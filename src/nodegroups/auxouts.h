// The AUXOUTS node group: the auxiliary outputs. For now only the group's root exists; the records
// of feature AUXOUTS are checked for their register ranges and the counts the group keeps in the
// device state are set.
//
// Thread-safety: runs on the device's loop thread under the device tree's lock.
#pragma once

#include "device/feature_init_map.h"

namespace trlab {

// Create function of AUXOUTS in the feature-to-group table; 0x8010 for ranges that do not fit.
QXResult_enum createAuxOutsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                               const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                               const std::shared_ptr<FeatureItem*[]>& items,
                               std::uint32_t rangeCount);

}  // namespace trlab
