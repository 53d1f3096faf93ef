// nodegroups/signal_io/: the analog signal path: signal inputs (SIGINS), signal outputs (SIGOUTS)
// and scopes (SCOPES), with their range tables and register encodings.
//
// The SIGINS node group: per analog signal input its voltage range (RANGE), coupling (AC),
// 50 Ohm termination (IMP50) and differential mode (DIFF). The range is kept per input as a
// full-scale factor in the device state, which the demodulator samples and the auxiliary
// output scales read; every range change republishes the dependent auxiliary-output scales
// and hands the new range to the server modules attached to the node. The range word's two
// codings and the device's tables are in sigin_range.h and sigin_tables.h.
//
// Register window per input: +0 range word, +4 coupling (1 AC), +8 termination (1 50 Ohm),
// +12 single-ended mode (1 single-ended; DIFF is its inverse), +16 the input's LED,
// +24 the table register (a float, revisions 1 to 7, written only).
//
// Ownership: the nodes belong to the device's tree and endpoint nodes; the group keeps its
//   per-input state in the device state's signal-input block.
// Lifetime: as long as the device's tree; rebuilt with it after a new feature list.
// Thread-safety: runs on the device's loop thread (the create function under the device
//   tree's lock).
#pragma once

#include "device/bringup/feature_init_map.h"

namespace trlab {

// Create function of SIGINS in the feature-to-group table; 0x8010 unless exactly one
// register range is given.
QXResult_enum createSigInsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                              const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                              const std::shared_ptr<FeatureItem*[]>& items,
                              std::uint32_t rangeCount);

QXResult_enum SigInRangeReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum SigInRangeWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB, double value,
                                  std::int64_t integer);
QXResult_enum SigInRangeUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   const std::uint8_t* data, std::uint32_t length);
QXResult_enum SigInRangeSendWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint32_t address);
QXResult_enum SigInACWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                               std::uint16_t tagA, std::uint16_t tagB, double value,
                               std::int64_t integer);
QXResult_enum SigInACUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                const std::uint8_t* data, std::uint32_t length);
// Sends 1 while the termination hold after an image upload runs, else the shadow.
QXResult_enum SigInImp50SendWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint32_t address);

}  // namespace trlab
