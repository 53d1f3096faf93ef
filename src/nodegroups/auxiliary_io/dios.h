// The DIOS node group: per digital I/O port its clock source, the decimation of its input
// sampling, which of its two bytes are driven, the word it outputs, which demodulator's sync
// signal goes out on bits 0 and 1, and the stream of its input samples.
//
// Ownership: the nodes belong to the device's tree, the endpoint nodes to its device state.
// Lifetime: built with each processing of the feature list; removed with the device's tree.
// Thread-safety: the create function and every callback run on the device's loop thread
//   (the build under the device tree's lock).
#pragma once

#include "device/bringup/feature_init_map.h"
#include "device/state/ep_node.h"

namespace trlab {

// Create function of DIOS (code 10): 0x8010 unless two ranges, the second with twice the
// instances of the first.
QXResult_enum createDIOsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                            const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                            const std::shared_ptr<FeatureItem*[]>& items, std::uint32_t rangeCount);

// Register words of the settings and the client values they stand for. DRIVE's register
// bits say which bytes are NOT driven; a sync selector names a demodulator or 8 (none).
std::int64_t dioDecimationValue(std::uint32_t word);
std::uint32_t dioDecimationWord(std::int64_t value);
std::int64_t dioDriveValue(std::uint32_t word);
std::uint32_t dioDriveWord(std::int64_t value);
std::int64_t dioSyncSelectValue(std::uint32_t word, std::uint32_t demodCount);
std::uint32_t dioSyncSelectWord(std::int64_t value, std::uint32_t demodCount);

QXResult_enum DIOInputReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                               std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum DIOInputUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 const std::uint8_t* data, std::uint32_t length);

}  // namespace trlab
