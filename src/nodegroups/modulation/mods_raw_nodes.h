// The three raw views of a modulator's 16-byte mode register (MODS/n/RAWMODE, RAWSIDEBAND and
// RAWFMCOEFF, whose shadow holds the register): their gets, writes and the device's
// delivery, and the rebuild of the register from the handler's raw mode and raw sideband
// after a change of the modulator's settings.
//
// Ownership: the register lives in RAWFMCOEFF's shadow.
// Lifetime: as long as the MODS group.
// Thread-safety: none; runs on the device's loop thread.
#pragma once

#include <cstdint>

#include "device/device_core.h"
#include "device/state/ep_node.h"
#include "foundations/qx_result.h"

namespace trlab {

QXResult_enum ModsRawModeReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum ModsRawSidebandReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum ModsRawFMCoeffReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     std::uint16_t tagA, std::uint16_t tagB);

// Client writes: the register is rebuilt from the row the written view selects (raw mode
// clamped to -1..2, raw sideband to 0..8; the coefficient is not kept by any row), marked for
// sending, told to the handler, echoed, and the other views that changed are notified.
// 0x4003 without RAWFMCOEFF endpoint, 0x4002 when a reply was dropped.
QXResult_enum ModsRawModeWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                   std::uint16_t tagA, std::uint16_t tagB, double value,
                                   std::int64_t integer);
QXResult_enum ModsRawSidebandWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       std::uint16_t tagA, std::uint16_t tagB, double value,
                                       std::int64_t integer);
QXResult_enum ModsRawFMCoeffWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                      std::uint16_t tagA, std::uint16_t tagB, double value,
                                      std::int64_t integer);

// The device delivered the register: taken into the shadow and the views that changed are
// notified. (An answer to a read that a register built here overtook never gets here: the
// device engine drops it.)
QXResult_enum ModsRawFMCoeffUpdateData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                       const std::uint8_t* data, std::uint32_t length);

// Rebuilds the register from the handler's raw mode and raw sideband (parameter ids 100, 102)
// after ENABLE, MODE, a sideband MODE or a sideband ENABLE changed. `node` carries the
// modulator's sibling table and has its handler as single module. Nothing changes when RAWMODE
// or RAWFMCOEFF is missing. 0, 0x4003 when the handler could not be asked (logged).
QXResult_enum recomputeModsRawNodes(impl::DeviceCore& device, const DeviceStateEPNode& node);

}  // namespace trlab
