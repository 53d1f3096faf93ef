// nodegroups/demodulators/: the DEMODS group with its settings, register encodings and sample
// stream. The filter arithmetic (time-constant register, bandwidth factors) lies with the
// device engine (device/hw_time_constant.h, device/demodulator_filter.h).
//
// The DEMODS node group: one node per demodulator (at most 8) with its twelve settings and its
// sample stream, and a demodulator-frequency module per demodulator. The settings' callbacks
// are in demod_settings.h.
//
// Ownership: the nodes belong to the device's tree, the endpoint nodes to its device state,
//   the modules to the device's module list.
// Lifetime: built with each processing of the feature list; removed with the device's tree.
// Thread-safety: the create and refresh functions run on the device's loop thread under the
//   device tree's lock.
#pragma once

#include <memory>

#include "device/bringup/feature_init_map.h"
#include "device/state/ep_node.h"

namespace trlab {

// Create function of DEMODS: 0x8010 unless two ranges with twice as many sample instances as
// demodulators; otherwise 0 or the failure of entering a sample node's second instance.
QXResult_enum createDemodsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                              const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                              const std::shared_ptr<FeatureItem*[]>& items,
                              std::uint32_t rangeCount);

// Refresh function of DEMODS: once the inputs (SIGINS, AUXINS, DIOS) or the oscillators (OSCS)
// exist, brings every demodulator's input and oscillator selection within the new limits. A
// selection whose register the device has not reported yet is left alone: the builder's
// stand-in is never written, and the device's word is checked by the update callback when it
// arrives. Writes only a selection that lies outside the limits.
QXResult_enum refreshDemodsEPs(impl::DeviceCore& device, const std::shared_ptr<TreeNode>& root,
                               const std::shared_ptr<int[]>& createdKinds,
                               std::uint32_t createdCount);

// The first direct child of `parent` with that NodeKind id and an endpoint: its endpoint node,
// empty when there is none.
DeviceStateEPNodePtr DeviceStateEPNodesFindChild(DeviceStateEPNodes& nodes,
                                                 const std::shared_ptr<TreeNode>& parent,
                                                 NodeKind_enum kind);

// The descriptions of DEMODS/n/HARMONIC, TIMECONSTANT, OSCSELECT and RATE, which other groups'
// nodes of the same meaning share.
void describeHarmonicNode(TreeNode& node);
void describeTimeConstantNode(TreeNode& node);
void describeOscSelectNode(TreeNode& node);
void describeRateNode(TreeNode& node);

}  // namespace trlab
