/*
 * Records the number of PLLs and the feature's version in the device state without building nodes;
 * unless given exactly one range, it returns QX_ERROR_LENGTH and changes nothing.
 */
#include "nodegroups/plls.h"

#include "device/device_core.h"

namespace trlab {

QXResult_enum createPLLsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* /*group*/,
                            const std::shared_ptr<TreeNode>& /*root*/, std::uint16_t version,
                            const std::shared_ptr<FeatureItem*[]>& items,
                            std::uint32_t rangeCount) {
    if (rangeCount != 1) {
        return QX_ERROR_LENGTH;
    }
    device.deviceState->pllCount = items[0]->count;
    device.deviceState->pllVersion = version;
    return QX_SUCCESS;
}

}  // namespace trlab
