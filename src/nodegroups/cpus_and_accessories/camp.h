// The CAMP branch of an accessory port: whether a current amplifier is plugged in
// (AVAILABLE, from the port's identification word) and its four settings, the shunt resistor
// R, GAIN, DC coupling and SINGLEENDED input. The amplifier takes all four from the one
// control register of the port's block, which R owns: every change of any setting sends R's
// register with all four. The settings' siblings find each other through an aux block of
// the five EPIds (AVAILABLE, R, GAIN, DC, SINGLEENDED).
//
// Ownership: the nodes belong to the device's tree, the endpoint nodes to its device state.
// Lifetime: built with the XPORTS group; removed with the device's tree.
// Thread-safety: the builder and every callback run on the device's loop thread.
#pragma once

#include <cstdint>
#include <memory>

#include "device/state/device_state.h"
#include "device/state/feature_map.h"

namespace trlab {

// Builds the five endpoints under `camp` for `port` of the XPORTS item and asks the device for
// the identification word and the control register. Throws as DeviceStateCreateEP.
void createCAmpEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                   const std::shared_ptr<TreeNode>& camp, FeatureItem* item, std::uint32_t port);

}  // namespace trlab
