/*
 * Accepts the feature only with two ranges, the second counting twice the first (8 and 16 pass, 8
 * and 8 do not), then records demodulator count and version in the device state without building
 * nodes.
 */
#include "nodegroups/demods.h"

#include "device/device_core.h"

namespace trlab {

QXResult_enum createDemodsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* /*group*/,
                              const std::shared_ptr<TreeNode>& /*root*/, std::uint16_t version,
                              const std::shared_ptr<FeatureItem*[]>& items,
                              std::uint32_t rangeCount) {
    if (rangeCount != 2 || items[1]->count != 2 * items[0]->count) {
        return QX_ERROR_LENGTH;
    }
    device.deviceState->demodCount = FeatureInstancesToBuild("DEMODS", items[0]->count, 8);
    device.deviceState->demodVersion = version;
    return QX_SUCCESS;
}

}  // namespace trlab
