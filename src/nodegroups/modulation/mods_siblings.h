// How a MODS endpoint finds the other endpoints of its modulator: the sibling table that the
// settings endpoints carry in their aux block (25 EPIds), the raw sibling table of the three
// raw register views (3 EPIds), and the publishing of a modulator's handler values to the
// sibling endpoints whose shadows they change.
//
// Ownership: the tables hold EPIds only; a sibling is looked up in the device's endpoint
//   nodes on every use, so a missing one is simply skipped.
// Lifetime: the tables live in the endpoints' aux blocks, as long as the MODS group.
// Thread-safety: none; runs on the device's loop thread (node callbacks and the group build).
#pragma once

#include <cstdint>

#include "device/device_core.h"
#include "device/state/ep_node.h"
#include "foundations/qx_result.h"

namespace trlab {

// Slots of the sibling table; a sideband pair takes slot s for SIDEBANDS/0 and s + 1 for
// SIDEBANDS/1.
enum ModsSiblingSlot : std::uint32_t {
    kModsSlotRawMode = 0,
    kModsSlotRawFmCoeff = 1,
    kModsSlotRawSideband = 2,
    kModsSlotEnable = 3,
    kModsSlotIndex = 4,
    kModsSlotFreqDev = 5,
    kModsSlotMode = 6,
    kModsSlotSidebandMode = 7,
    kModsSlotSidebandOscSelect = 9,
    kModsSlotSidebandHarmonic = 11,
    kModsSlotSidebandInputSelect = 13,
    kModsSlotSidebandPhaseShift = 15,
    kModsSlotSidebandTimeConstant = 17,
    kModsSlotSidebandOrder = 19,
    kModsSlotSidebandAmplitude = 21,
    kModsSlotSidebandEnable = 23,
    kModsSiblingSlots = 25,
};

// Slots of the raw sibling table of RAWMODE, RAWSIDEBAND and RAWFMCOEFF. Slot 0 of either
// table leads a raw endpoint to RAWFMCOEFF and a settings endpoint to RAWMODE.
enum ModsRawSiblingSlot : std::uint32_t {
    kModsRawSlotFmCoeff = 0,
    kModsRawSlotMode = 1,
    kModsRawSlotSideband = 2,
    kModsRawSiblingSlots = 3,
};

// The endpoint named by slot 0: from a raw endpoint or from RAWMODE, the modulator's
// RAWFMCOEFF.
DeviceStateEPNodePtr findRawFMCoeffNode(impl::DeviceCore& device, const DeviceStateEPNode& node);

// Stores `value` in the sibling's shadow and notifies its subscribers (tags 0 / kNoRequester),
// unless the shadow already holds it or either is a NaN (the double form) or there is no such
// sibling. 0, or 0x4002 when the reply FIFO was full (the shadow keeps the new value).
QXResult_enum publishModsSiblingDouble(impl::DeviceCore& device, const DeviceStateEPNode& node,
                                       std::uint32_t slot, double value);
// The same for an integer; the 4-byte shadow is compared zero-extended, so a negative value
// is always notified.
QXResult_enum publishModsSiblingInteger(impl::DeviceCore& device, const DeviceStateEPNode& node,
                                        std::uint32_t slot, std::int64_t value);

// Publishes the handler's sideband settings, FREQDEV and INDEX to their endpoints where they
// changed: the two sidebands follow each other outside manual mode, and FREQDEV and INDEX
// follow each other in FM. `node` carries the sibling table and has the modulator's handler
// as its single module. 0, or 0x4003 when the handler could not be asked (logged).
QXResult_enum republishModsNodes(impl::DeviceCore& device, const DeviceStateEPNode& node);

}  // namespace trlab
