/*
 * Checks the shape of the PIDS feature, three ranges with a count of one in the first, and records
 * how many PIDs the second range gives, with 4 as the limit.
 */
#include "nodegroups/pids.h"

#include "device/device_core.h"

namespace trlab {

QXResult_enum createPIDsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* /*group*/,
                            const std::shared_ptr<TreeNode>& /*root*/, std::uint16_t /*version*/,
                            const std::shared_ptr<FeatureItem*[]>& items,
                            std::uint32_t rangeCount) {
    if (rangeCount != 3 || items[0]->count != 1) {
        return QX_ERROR_LENGTH;
    }
    device.deviceState->pidCount = FeatureInstancesToBuild("PIDS", items[1]->count, 4);
    return QX_SUCCESS;
}

}  // namespace trlab
