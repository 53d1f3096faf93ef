// The TAMP branch of an accessory port: whether a transimpedance amplifier is plugged in
// (AVAILABLE, from the port's identification word), its bias output and external-bias switch,
// and per channel (TAMP/0, TAMP/1) the current gain, DC mode, voltage gain and offset. The
// settings live in registers inside the amplifier, reached through the command channel's
// accessory requests: each setting is read once when the branch is built, written whenever a
// client changes it while the amplifier is plugged in, and every write and every plug-in is
// followed by the device poll's amplifier update cycle. Modules attached to AVAILABLE and to
// the gains and offsets (the impedance module binds them) are told of every change.
//
// Ownership: the nodes belong to the device's tree, the endpoint nodes to its device state.
// Lifetime: built with the XPORTS group; removed with the device's tree. Requests in flight
//   name their node by EPId only, so an answer after the tree was dropped finds nothing.
// Thread-safety: the builder and every callback run on the device's loop thread.
#pragma once

#include <cstdint>
#include <memory>

#include "device/state/device_state.h"
#include "device/state/feature_map.h"

namespace trlab {

// Accessory registers of the amplifier, by setting (channel settings: channel 0 / channel 1).
inline constexpr std::uint32_t kTAmpRegExtBias = 0;
inline constexpr std::uint32_t kTAmpRegBiasOut = 1;
inline constexpr std::uint32_t kTAmpRegCurrentGain[2] = {2, 6};
inline constexpr std::uint32_t kTAmpRegVoltageGain[2] = {3, 7};
inline constexpr std::uint32_t kTAmpRegDC[2] = {4, 8};
inline constexpr std::uint32_t kTAmpRegOffset[2] = {5, 9};

// Builds the branch under `tamp` for `port` of the XPORTS item and queues one accessory read
// per setting. Throws as DeviceStateCreateEP.
void createTAmpEPs(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                   const std::shared_ptr<TreeNode>& tamp, FeatureItem* item, std::uint32_t port);

// Completion and time-out of a setting's accessory read; `user` names the setting's node.
// An answer of fewer than two words, or with a zero status word, is a failed read.
// An answer to a read whose setting was written while it was pending is dropped: the
// write follows the read to the amplifier, so the answer is older than the written value.
void TAmpReadComplete(impl::DeviceCore& device, const std::uint8_t* data, std::uint32_t length,
                      void* user);
void TAmpReadTimeout(impl::DeviceCore& device, void* user);

}  // namespace trlab
