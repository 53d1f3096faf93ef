/*
 * Reports success without reading its arguments, so null pointers and a zero count are accepted,
 * and the device and its tree stay as they were.
 */
#include "nodegroups/group_stubs.h"

#include "device/device_core.h"

namespace trlab {

QXResult_enum refreshGroupUnchanged(impl::DeviceCore& /*device*/,
                                    const std::shared_ptr<TreeNode>& /*root*/,
                                    const std::shared_ptr<int[]>& /*createdKinds*/,
                                    std::uint32_t /*createdCount*/) {
    return QX_SUCCESS;
}

}  // namespace trlab
