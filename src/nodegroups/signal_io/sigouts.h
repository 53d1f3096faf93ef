// The SIGOUTS node group: per signal output its on/off and adder switches, its range (0.01 V
// to 10 V) and offset, and its mixer: per channel an enable state, an amplitude and a
// waveform. The enable state and the waveform share one register word; on hardware below
// revision 4 a square waveform and the 10 V range exclude each other. Every range write also
// goes to the device as command 14 and raises the pending PID update.
//
// The modules that follow the output (an impedance channel's drive) are told every value of
// it: each one written (kModuleSigOutAmplitude to kModuleSigOutOn), each one the instrument
// reports having changed itself (after kModuleSigOutReported), and, since each write of these
// nodes is read back, when the instrument holds the value last written
// (kModuleSigOutAmplitudeHeld to kModuleSigOutOnHeld).
//
// Ownership: the nodes belong to the device's tree, their endpoint nodes to the device state.
// Lifetime: built once per feature-list processing; live as long as the device's tree.
// Thread-safety: runs on the device's loop thread (create under the device tree's lock).
#pragma once

#include "device/bringup/feature_init_map.h"
#include "device/state/ep_node.h"

namespace trlab {

// Create function of SIGOUTS in the feature-to-group table; 0x8010 for ranges that do not
// fit (not two ranges, unequal counts, more than two outputs, more than 8 mixer channels).
QXResult_enum createSigOutsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                               const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                               const std::shared_ptr<FeatureItem*[]>& items,
                               std::uint32_t rangeCount);

// Time-out of device command 14: logged, nothing else.
void RangeUpdateTimeout(impl::DeviceCore& device, void* user);

}  // namespace trlab
