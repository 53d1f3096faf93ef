/*
 * Obtains the feature control word in two steps: the create function hooks a callback onto the
 * single range and queues one read, and a later matching delivery stores the word in the device
 * object.
 */
#include "device/feature_nodes.h"

#include "device/device_core.h"
#include "tree/value_record.h"

namespace trlab {

QXResult_enum createFeaturesEPs(impl::DeviceCore& device, DeviceStateNodeGroup* /*group*/,
                                const std::shared_ptr<TreeNode>& /*root*/,
                                std::uint16_t /*version*/,
                                const std::shared_ptr<FeatureItem*[]>& items,
                                std::uint32_t rangeCount) {
    if (rangeCount != 1) {
        return QX_ERROR_LENGTH;
    }
    FeatureItem* item = items[0];
    // Set before the read is queued, so that the answer finds its handler.
    item->callback = &onFeaturesBlockData;
    device.queueRequestData(item->base, item->stride);
    return QX_SUCCESS;
}

QXResult_enum onFeaturesBlockData(impl::DeviceCore& device, FeatureItem* item,
                                  std::uint32_t address, std::uint32_t /*instance*/,
                                  const std::uint8_t* data, std::uint32_t length) {
    // The exact length also guards the read: offset 52 plus 8 bytes ends at 60.
    if (address == item->base && length == kFeaturesBlockLength) {
        device.deviceFlags = readLE<std::uint64_t>(data + kFeatureControlWordOffset);
    }
    return QX_SUCCESS;
}

}  // namespace trlab
