// nodegroups/system/: the instrument as a whole: SYSTEM with its connect-time checks, and STATUS
// with its echo test.
//
// The SYSTEM node group: clock source, main-board revision, timestamp synchronisation over
// Tbeat, the active interface and the fixed device PROPERTIES. Building it ends with the
// connect-time checks (system_checks.h), which decide whether the device's FPGA
// image must be uploaded again.
//
// Ownership: the nodes belong to the device's tree, the endpoint nodes to its device state.
// Lifetime: built with each processing of the feature list; removed with the device's tree.
// Thread-safety: the create function and every callback run on the device's loop thread
//   (the build under the device tree's lock).
#pragma once

#include "device/bringup/feature_init_map.h"
#include "device/state/ep_node.h"

namespace trlab {

// Create function of SYSTEM (code 12): 0x8010 unless exactly one range; otherwise the
// first failing result of queueing a connect-time command, or 0.
QXResult_enum createSystemEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                              const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                              const std::shared_ptr<FeatureItem*[]>& items,
                              std::uint32_t rangeCount);

QXResult_enum SystemExtClkReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum SystemExtClkWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB, double value,
                                    std::int64_t integer);
QXResult_enum SystemExtClkUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     const std::uint8_t* data, std::uint32_t length);
QXResult_enum SystemSyncEnableWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                        std::uint16_t tagA, std::uint16_t tagB, double value,
                                        std::int64_t integer);
QXResult_enum SystemSyncEnableUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                         const std::uint8_t* data, std::uint32_t length);
QXResult_enum SystemSyncResetUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                        const std::uint8_t* data, std::uint32_t length);
QXResult_enum SystemSyncTimeReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum SystemSyncTimeWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB, double value,
                                      std::int64_t integer);
QXResult_enum SystemSyncTimeUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       const std::uint8_t* data, std::uint32_t length);
QXResult_enum SystemHWRevisionReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum SystemActiveInterfaceReadData(impl::DeviceCore& device,
                                            const DeviceStateEPNodePtr& node, std::uint16_t tagA,
                                            std::uint16_t tagB);

}  // namespace trlab
