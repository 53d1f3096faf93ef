// nodegroups/plls/: the PLLS group with its settings and register encodings, above the
// demodulators and oscillators it steers.
//
// The PLLS node group: one node per phase-locked loop with its input selection, centre
// frequency and range, controller gains and time constant, setpoint, enable and its phase-error
// stream. Feature versions 2 and 3 give each PLL its full set of settings, other versions the
// reduced one. On devices with at most 6 demodulators, demodulators 6 and 7 belong to the
// PLLs: the group maps their register blocks as the "DEMODS67" item and shows their HARMONIC
// and ORDER under PLLS/0 and PLLS/1. The settings' callbacks are in pll_settings.h.
//
// Ownership: the nodes belong to the device's tree, the endpoint nodes and the "DEMODS67" item
//   to its device state.
// Lifetime: built with each processing of the feature list (which replaces the "DEMODS67"
//   item); removed with the device's tree.
// Thread-safety: the create and refresh functions run on the device's loop thread under the
//   device tree's lock.
#pragma once

#include <memory>

#include "device/bringup/feature_init_map.h"

namespace trlab {

// Create function of PLLS: 0x8010 unless exactly one range; the failure of entering the
// "DEMODS67" item (then no PLL is built); otherwise 0.
QXResult_enum createPLLsEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                            const std::shared_ptr<TreeNode>& root, std::uint16_t version,
                            const std::shared_ptr<FeatureItem*[]>& items, std::uint32_t rangeCount);

// Refresh function of PLLS: once the inputs (SIGINS, AUXINS, DIOS) exist, writes the input
// selection of every PLL whose reported word lies beyond the last input; a selection the device
// has not reported yet is left alone. 0 or the first failing write's result.
QXResult_enum refreshPLLsEPs(impl::DeviceCore& device, const std::shared_ptr<TreeNode>& root,
                             const std::shared_ptr<int[]>& createdKinds,
                             std::uint32_t createdCount);

}  // namespace trlab
