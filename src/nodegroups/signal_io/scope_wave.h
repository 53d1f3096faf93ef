// The scope wave stream: a window of the device's scope memory, delivered whole, becomes one
// ScopeWave value record in the device's reply FIFO: the value header, a copy of the scope's
// wave header with this wave's sample count, and the window's 16-bit samples as they came.
//
// Ownership: keeps nothing; writes into the device's reply FIFO.
// Lifetime: stateless.
// Thread-safety: runs on the device's loop thread, like the settings that change the header.
#pragma once

#include <cstdint>

#include "device/state/ep_node.h"

namespace trlab {

// Update callback of every SCOPES/n/WAVE node; 0x4002 (wave dropped) when the reply FIFO has
// no room for the whole record (logged at debug), 0x4003 when the node has no wave header.
QXResult_enum ScopeWaveUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  const std::uint8_t* data, std::uint32_t length);

}  // namespace trlab
