// The endpoint callbacks of the PIDS nodes: the control word that INPUT owns and that
// INPUTCHANNEL, OUTPUT, OUTPUTCHANNEL and ENABLE share, the float gains and limits, the rate
// and tip-protection status words that PID 0 owns for every PID, the set-point selection and
// the tip-protection control word that TIPPROTECT/ENABLE owns and TIPPROTECT/PLL shares.
//
// Nodes find the owner of a shared word through EPId tables in their aux blocks (laid out by
// createPIDsEPs): the sibling table (14 EPIds, kPidSibling* below), the tip-protection pair
// {ENABLE, PLL} and the ACTIVE table (16 EPIds, -1 where there is no PID).
//
// Update callbacks refuse deliveries shorter than a word with 0x8010; a full reply FIFO ends
// a callback with 0x4002 after what it stored. The float words and the set-point selection
// have the callbacks their codec makes (encoded_word_callbacks.h).
//
// Thread-safety: run on the device's loop thread, like every endpoint callback.
#pragma once

#include <cstdint>

#include "device/state/ep_node.h"
#include "nodegroups/encoded_word_callbacks.h"
#include "nodegroups/pids/pid_encodings.h"

namespace trlab {

// Slots of the sibling table.
enum PidSibling : std::uint32_t {
    kPidSiblingInput, kPidSiblingInputChannel, kPidSiblingOutput, kPidSiblingOutputChannel,
    kPidSiblingP, kPidSiblingI, kPidSiblingD, kPidSiblingSetPoint, kPidSiblingError,
    kPidSiblingCenter, kPidSiblingRange, kPidSiblingShift, kPidSiblingEnable, kPidSiblingRate,
    kPidSiblingCount
};
inline constexpr std::uint32_t kPidActiveTableSize = 16;

#define VERODOVE_PID_READ(name)                                                         \
    QXResult_enum name(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,     \
                       std::uint16_t tagA, std::uint16_t tagB)
#define VERODOVE_PID_WRITE(name)                                                        \
    QXResult_enum name(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,     \
                       std::uint16_t tagA, std::uint16_t tagB, double value, std::int64_t integer)
#define VERODOVE_PID_UPDATE(name)                                                       \
    QXResult_enum name(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,     \
                       const std::uint8_t* data, std::uint32_t length)

// Float words (gains, limits, error, shift, tip-protection time constants and thresholds).
inline constexpr auto* PIDFloatReadData = readEncodedWord<pidFloatOfWord>;
inline constexpr auto* PIDFloatWriteData = writeEncodedWord<pidFloatOfWord, pidFloatWord>;
inline constexpr auto* PIDFloatUpdateData = updateEncodedWord<pidFloatOfWord>;

// The control word and the four nodes without a register that share it.
VERODOVE_PID_READ(PIDInputReadData);
VERODOVE_PID_WRITE(PIDInputWriteData);
VERODOVE_PID_UPDATE(PIDInputUpdateData);
VERODOVE_PID_READ(PIDInputChannelReadData);
VERODOVE_PID_WRITE(PIDInputChannelWriteData);
VERODOVE_PID_READ(PIDOutputReadData);
VERODOVE_PID_WRITE(PIDOutputWriteData);
VERODOVE_PID_READ(PIDOutputChannelReadData);
VERODOVE_PID_WRITE(PIDOutputChannelWriteData);
VERODOVE_PID_READ(PIDEnableReadData);
VERODOVE_PID_WRITE(PIDEnableWriteData);

// The rate of every PID (PID 0's node owns the rate word).
VERODOVE_PID_READ(PIDRateReadData);
VERODOVE_PID_UPDATE(PIDRateUpdateData);

// Set-point selection: 0 to 3 (a larger word reads as 3).
inline constexpr auto* Select4ReadData = readEncodedWord<pidSetPointSelection>;
inline constexpr auto* PIDSetPointSelectWriteData =
    writeEncodedWord<pidSetPointSelection, pidSetPointSelectionWord>;
inline constexpr auto* PIDSetPointSelectUpdateData = updateEncodedWord<pidSetPointSelection>;

// Tip protection.
VERODOVE_PID_READ(PIDTipProtectActiveReadData);
VERODOVE_PID_UPDATE(PIDTipProtectActiveUpdateData);
VERODOVE_PID_READ(PIDTipProtectEnableReadData);
VERODOVE_PID_WRITE(PIDTipProtectEnableWriteData);
VERODOVE_PID_UPDATE(PIDTipProtectEnableUpdateData);
VERODOVE_PID_READ(PIDTipProtectPLLReadData);
VERODOVE_PID_WRITE(PIDTipProtectPLLWriteData);

#undef VERODOVE_PID_READ
#undef VERODOVE_PID_WRITE
#undef VERODOVE_PID_UPDATE

}  // namespace trlab
