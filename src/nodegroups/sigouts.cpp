/*
 * Accepts or rejects the register ranges handed over for the signal outputs.
 */
#include "nodegroups/sigouts.h"

#include "device/device_core.h"

namespace trlab {

QXResult_enum createSigOutsEPs(impl::DeviceCore& /*device*/, DeviceStateNodeGroup* /*group*/,
                               const std::shared_ptr<TreeNode>& /*root*/, std::uint16_t /*version*/,
                               const std::shared_ptr<FeatureItem*[]>& items,
                               std::uint32_t rangeCount) {
    // The rangeCount test comes first because items[1] exists only with two ranges. Stride 71
    // rounds to 64 and passes.
    if (rangeCount != 2 || items[0]->count != items[1]->count || items[0]->count > 2 ||
        (items[1]->stride & ~7u) > 64) {
        return QX_ERROR_LENGTH;
    }
    return QX_SUCCESS;
}

}  // namespace trlab
