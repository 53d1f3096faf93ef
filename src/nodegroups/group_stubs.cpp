#include "nodegroups/group_stubs.h"

#include "device/device_core.h"

namespace trlab {

QXResult_enum createRootOnlyGroupEPs(impl::DeviceCore& /*device*/, DeviceStateNodeGroup* /*group*/,
                                     const std::shared_ptr<TreeNode>& /*root*/,
                                     std::uint16_t /*version*/,
                                     const std::shared_ptr<FeatureItem*[]>& /*items*/,
                                     std::uint32_t rangeCount) {
    if (rangeCount != 1) {
        return QX_ERROR_LENGTH;
    }
    return QX_SUCCESS;
}

QXResult_enum refreshGroupUnchanged(impl::DeviceCore& /*device*/,
                                    const std::shared_ptr<TreeNode>& /*root*/,
                                    const std::shared_ptr<int[]>& /*createdKinds*/,
                                    std::uint32_t /*createdCount*/) {
    return QX_SUCCESS;
}

}  // namespace trlab
