// The connect-time checks that building the SYSTEM group starts over the device command
// channel: the device's debug status (command 19) goes to the log; then either the digest
// of the image the device runs (command 18) is compared with the embedded image's digest,
// or, when this device object uploaded the image itself, the embedded digest is stored on
// the device (command 17). A foreign or missing digest marks the device object for
// reprogramming and ends its worker with "There is an old bitstream running!"; the device
// group then recreates it with programming forced.
//
// Ownership: nothing is kept; the flags live in the device object.
// Thread-safety: everything runs on the device's loop thread. The commands wait in the
//   channel until the device's real-time kernel reports that it runs.
#pragma once

#include <cstdint>

#include "device/device_core.h"
#include "foundations/qx_result.h"

namespace trlab {

// Queues command 19, then 18 or 17. 0, or the first failing queue result.
QXResult_enum startConnectChecks(impl::DeviceCore& device);

// Logs the 8-byte debug-status packet; any other length throws QXDeviceException
// "Illegal length of debug status packet.".
void DebugStatusRequestComplete(impl::DeviceCore& device, const std::uint8_t* data,
                                std::uint32_t length, void* user);
void DebugStatusRequestTimeout(impl::DeviceCore& device, void* user);
// Accepts the 16-byte digest of the embedded image (or any 16 bytes without a valid
// embedded image); anything else calls needBitstreamReprogram.
void BitstreamHashRequestComplete(impl::DeviceCore& device, const std::uint8_t* data,
                                  std::uint32_t length, void* user);
void BitstreamHashRequestTimeout(impl::DeviceCore& device, void* user);
// Marks the device object for reprogramming and throws QXDeviceException
// "There is an old bitstream running!".
[[noreturn]] void needBitstreamReprogram(impl::DeviceCore& device);

}  // namespace trlab
