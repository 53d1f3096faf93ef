// The callbacks of a demodulator's setting nodes (DEMODS/n/...): they turn client values into
// the demodulator's register words and back, keep the register shadows, mark registers for
// sending, write value records and hand changes to the server modules.
//
// Common behaviour: a get answers from the shadow; a write never refuses a number but clamps it
// into the register's range, marks the node (so every write sends the register again) and
// echoes the value actually set; a device update publishes only a word that differs from the
// shadow, and refuses a delivery shorter than the word it reads (0x8010, nothing changes).
// An ADCSELECT or OSCSELECT word from the device that names no valid selection is stored as
// the selection a write would keep and the register is written with it, so that node, register
// and the device state's input index agree.
// RATE, TRIGGER and ENABLE share one register word and find each other through their aux block
// {RATE, TRIGGER, ENABLE EPId}; without it (a partial build) their callbacks return 0x4003.
// Every callback returns 0x4002 when the reply FIFO is full: the records after the full one are
// dropped, but what it stored stays stored and marked, and the modules (and an oscillator the
// sinc filter snaps) follow it all the same. A setting whose register is a plain encoded word
// has the callbacks its codec makes (encoded_word_callbacks.h).
//
// Thread-safety: every callback runs on the device's loop thread.
#pragma once

#include <cstdint>
#include <vector>

#include "device/state/ep_node.h"
#include "device/state/feature_map.h"
#include "modules/module_param_ids.h"
#include "nodegroups/demodulators/demod_encodings.h"
#include "nodegroups/encoded_word_callbacks.h"

namespace trlab {

using DemodReadFunc = QXResult_enum(impl::DeviceCore&, const DeviceStateEPNodePtr&, std::uint16_t,
                                    std::uint16_t);
using DemodUpdateFunc = QXResult_enum(impl::DeviceCore&, const DeviceStateEPNodePtr&,
                                      const std::uint8_t*, std::uint32_t);
using DemodWriteFunc = QXResult_enum(impl::DeviceCore&, const DeviceStateEPNodePtr&, std::uint16_t,
                                     std::uint16_t, double, std::int64_t);

// Hands a demodulator setting of module kind 92..99 to every module of the device, when the
// node has attached modules and an instance; other kinds are logged once per module.
void UpdateDemodModuleEPs(impl::DeviceCore& device, const DeviceStateEPNodePtr& node, int kind,
                          double value, std::int64_t integer);

// UpdateDemodModuleEPs for the module kind `Kind`: how the settings made from their register's
// codec (encoded_word_callbacks.h) hand a new value on once its echo is out.
template <int Kind>
void toDemodModules(impl::DeviceCore& device, const DeviceStateEPNodePtr& node, double value,
                    std::int64_t integer) {
    UpdateDemodModuleEPs(device, node, Kind, value, integer);
}

// Input selection, feature version 2 and above: 0 .. selectable inputs - 1.
DemodReadFunc DemodADCSelectReadData;
DemodUpdateFunc DemodADCSelectUpdateData;
DemodWriteFunc DemodADCSelectWriteData;
// Feature version 0 or 1: the input is fixed by the demodulator (1 for 3, 4, 5, 7; else 0).
// The update is ADCSELECT's: on these versions the input it keeps is the fixed one.
DemodReadFunc DemodADCSelectFixedReadData;
inline constexpr DemodUpdateFunc* DemodADCSelectFixedUpdateData = DemodADCSelectUpdateData;
DemodWriteFunc DemodADCSelectFixedWriteData;

// Filter order 1..8 (the register holds order - 1).
inline constexpr DemodReadFunc* DemodOrderReadData = readEncodedWord<demodOrderOfWord>;
inline constexpr DemodUpdateFunc* DemodOrderUpdateData =
    updateEncodedWord<demodOrderOfWord, toDemodModules<kModuleDemodOrder>>;
inline constexpr DemodWriteFunc* DemodOrderWriteData =
    writeEncodedWord<demodOrderOfWord, demodOrderWord, toDemodModules<kModuleDemodOrder>>;

// Harmonic 1..1023 (register harmonic x 128); the 67 write allows 1..2 only.
inline constexpr DemodReadFunc* DemodHarmonicReadData = readEncodedWord<demodHarmonicOfWord>;
inline constexpr DemodUpdateFunc* DemodHarmonicUpdateData =
    updateEncodedWord<demodHarmonicOfWord, toDemodModules<kModuleDemodHarmonic>>;
inline constexpr DemodWriteFunc* DemodHarmonicWriteData =
    writeEncodedWord<demodHarmonicOfWord, demodHarmonicWord, toDemodModules<kModuleDemodHarmonic>>;
DemodWriteFunc DemodHarmonic67WriteData;

// The register word zero-extended.
DemodReadFunc UInt32ReadData;

// Oscillator selection, clamped to the oscillators there are; selecting an oscillator while
// the sinc filter is on snaps its frequency. 67: the demodulator's own index; TwoOsc: 0..1.
DemodUpdateFunc DemodOscSelectUpdateData;
DemodWriteFunc DemodOscSelectWriteData;
DemodWriteFunc DemodOscSelect67WriteData;
DemodWriteFunc DemodOscSelectTwoOscWriteData;

// Stream on/off; the first enable gives a demodulator without a rate about 225 Sa/s.
DemodWriteFunc DemodEnableWriteData;

// The frequency the demodulator's frequency handler computes; a write only re-publishes it.
DemodReadFunc DemodFreqReadData;
DemodWriteFunc DemodFreqWriteData;

// Phase shift in degrees, wrapped into one turn.
inline constexpr DemodReadFunc* DemodPhaseShiftReadData = readEncodedWord<demodPhaseOfWord>;
inline constexpr DemodUpdateFunc* DemodPhaseShiftUpdateData =
    updateEncodedWord<demodPhaseOfWord, toDemodModules<kModuleDemodPhaseShift>>;
inline constexpr DemodWriteFunc* DemodPhaseShiftWriteData =
    writeEncodedWord<demodPhaseOfWord, demodPhaseWord, toDemodModules<kModuleDemodPhaseShift>>;

// Time constant of one filter stage in seconds.
inline constexpr DemodReadFunc* DemodTimeConstantReadData = readEncodedWord<demodRegisterToTc>;
inline constexpr DemodUpdateFunc* DemodTimeConstantUpdateData =
    updateEncodedWord<demodRegisterToTc, toDemodModules<kModuleDemodTimeConstant>>;
inline constexpr DemodWriteFunc* DemodTimeConstantWriteData =
    writeEncodedWord<demodRegisterToTc, demodTcToRegister,
                     toDemodModules<kModuleDemodTimeConstant>>;

// Samples per second: the nearest power-of-two divider; 0 or less stops the stream.
DemodReadFunc DemodRateReadData;
DemodUpdateFunc DemodRateUpdateData;
DemodWriteFunc DemodRateWriteData;
// Composes the RATE word from RATE, TRIGGER and ENABLE (DemodRateComposeWrite) and queues it
// at `address`.
bool DemodRateComposeWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                           std::vector<std::uint8_t>& bytes);
QXResult_enum DemodRateSendWrite(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint32_t address);

// Trigger byte 0..255.
DemodReadFunc DemodTriggerReadData;
DemodWriteFunc DemodTriggerWriteData;

// Sinc filter on/off; switching it on snaps the selected oscillator.
DemodUpdateFunc DemodSincUpdateData;
DemodWriteFunc DemodSincWriteData;

// The largest selectable input index: SIGINS + 2 x (AUXINS + DIOS) instances - 1, at least 0.
std::int64_t demodInputLimit(impl::DeviceCore& device);

// Records demodulator n's input index (clamped to the selectable inputs) for the sample
// conversion and the aux outputs, and republishes the auxiliary-output scales that now read
// differently (0x4002 when the reply FIFO is full).
QXResult_enum setDemodInputIndex(impl::DeviceCore& device, std::uint32_t demod,
                                 std::uint32_t input);

// The input demodulator node's ADCSELECT keeps for a register word or client value: the value
// itself while it names a selectable input, else the nearest one that does; on feature
// versions 0 and 1 always the demodulator's fixed input.
std::int64_t demodInputKept(impl::DeviceCore& device, const DeviceStateEPNode& node,
                            std::int64_t value);

// The oscillator index an OSCSELECT node keeps for a register word or client value, as its
// write callback stores it (feature version 3 demodulators 6 and 7 their own index, versions 0
// and 1 oscillator 0 or 1, otherwise 0 .. oscillators - 1).
std::uint32_t demodOscKept(impl::DeviceCore& device, const DeviceStateEPNode& node,
                           std::int64_t value);

// Item hook of the demodulator register range: keeps the input index in step with the
// ADCSELECT register of each block the device delivers, with the value the ADCSELECT node
// keeps; an answer that the node drops as stale (written while its read was out) is ignored.
QXResult_enum DemodADCSelectItemHook(impl::DeviceCore& device, FeatureItem* item,
                                     std::uint32_t address, std::uint32_t instance,
                                     const std::uint8_t* data, std::uint32_t remaining);

}  // namespace trlab
