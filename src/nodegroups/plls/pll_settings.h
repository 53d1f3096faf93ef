// The callbacks of a PLL's setting nodes (PLLS/n/...): they turn client values into the PLL's
// register words (pll_encodings.h) and back, keep the register shadows, mark
// registers for sending, write value records and hand the error and the enable state to the
// server modules that follow the node (the lock handler).
//
// Common behaviour: a get answers from the shadow to the requester; a write never refuses a
// number but clamps it into the register's range, marks the node (so every write sends the
// register again) and echoes the value actually set to every subscriber; a device update
// publishes only a word that differs from the shadow (ERROR publishes every delivery), and
// refuses a delivery shorter than the word it reads (0x8010, nothing changes). Every callback
// returns 0x4002 when the reply FIFO is full; a write has then still stored and marked its
// word, an update stored its word, and the modules are told all the same. A setting whose
// register is a plain encoded word has the callbacks its codec makes (encoded_word_callbacks.h).
//
// Ownership: the callbacks keep nothing; each value lives in its endpoint node's shadow.
// Lifetime: n/a (free functions and constant function pointers).
// Thread-safety: every callback runs on the device's loop thread.
#pragma once

#include <cstdint>

#include "device/state/ep_node.h"
#include "nodegroups/demodulators/demod_encodings.h"
#include "nodegroups/demodulators/demod_settings.h"
#include "nodegroups/encoded_word_callbacks.h"
#include "nodegroups/oscillators/osc_freq_word.h"
#include "nodegroups/plls/pll_encodings.h"

namespace trlab {

// Gains and the external time constant (TIMECONSTANT is read with DemodTimeConstantReadData).
inline constexpr DemodReadFunc* PLLPReadData = readEncodedWord<pllPOfWord>;
inline constexpr DemodUpdateFunc* PLLPUpdateData = updateEncodedWord<pllPOfWord>;
inline constexpr DemodWriteFunc* PLLPWriteData = writeEncodedWord<pllPOfWord, ToPGain>;
inline constexpr DemodReadFunc* PLLIReadData = readEncodedWord<FromIGain>;
inline constexpr DemodUpdateFunc* PLLIUpdateData = updateEncodedWord<FromIGain>;
inline constexpr DemodWriteFunc* PLLIWriteData = writeEncodedWord<FromIGain, ToIGain>;
inline constexpr DemodReadFunc* PLLDReadData = readEncodedWord<pllDOfWord>;
inline constexpr DemodUpdateFunc* PLLDUpdateData = updateEncodedWord<pllDOfWord>;
inline constexpr DemodWriteFunc* PLLDWriteData = writeEncodedWord<pllDOfWord, pllDWord>;
inline constexpr DemodUpdateFunc* PLLTimeConstantUpdateData = updateEncodedWord<demodRegisterToTc>;
inline constexpr DemodWriteFunc* PLLTimeConstantWriteData =
    writeEncodedWord<demodRegisterToTc, demodTcToRegister>;

// Centre frequency (read with OscFreqReadData): a write changes it only on feature versions 2
// and 3; elsewhere it echoes the current frequency and sends nothing.
inline constexpr DemodUpdateFunc* PLLFreqCenterUpdateData = updateEncodedWord<FromOscFreqWord>;
DemodWriteFunc PLLFreqCenterWriteData;
inline constexpr DemodReadFunc* PLLFreqRangeReadData = readEncodedWord<pllFreqRangeOfWord>;
inline constexpr DemodUpdateFunc* PLLFreqRangeUpdateData = updateEncodedWord<pllFreqRangeOfWord>;
inline constexpr DemodWriteFunc* PLLFreqRangeWriteData =
    writeEncodedWord<pllFreqRangeOfWord, pllFreqRangeWord>;
inline constexpr DemodReadFunc* PLLFreqDeltaReadData = readEncodedWord<pllFreqDeltaOfWord>;
inline constexpr DemodUpdateFunc* PLLFreqDeltaUpdateData = updateEncodedWord<pllFreqDeltaOfWord>;

// Phase error: every delivery is stored, published and handed to the modules (kind 126).
DemodReadFunc PLLErrorReadData;
DemodUpdateFunc PLLErrorUpdateData;

inline constexpr DemodReadFunc* PLLSetpointReadData = readEncodedWord<pllSetpointOfWord>;
inline constexpr DemodUpdateFunc* PLLSetpointUpdateData = updateEncodedWord<pllSetpointOfWord>;
inline constexpr DemodWriteFunc* PLLSetpointWriteData =
    writeEncodedWord<pllSetpointOfWord, pllSetpointWord>;

// Input selection 0 .. selectable inputs - 1. With no selectable input the register holds all
// ones and every callback reports -1 (no input). A device word beyond the last input is kept as
// the last input and written back, so node and register agree.
DemodReadFunc PLLADCSelectReadData;
DemodUpdateFunc PLLADCSelectUpdateData;
DemodWriteFunc PLLADCSelectWriteData;
// The largest selectable input index: SIGINS + 2 x (AUXINS + DIOS) instances - 1 (-1 for none).
std::int64_t pllInputLimit(impl::DeviceCore& device);
// The register word ADCSELECT keeps for a device word: the last input for a word beyond it
// (unchanged while there is no input at all).
std::uint32_t pllInputKept(impl::DeviceCore& device, std::uint32_t word);

inline constexpr DemodReadFunc* PLLADCThresholdReadData = readEncodedWord<pllThresholdOfWord>;
inline constexpr DemodUpdateFunc* PLLADCThresholdUpdateData = updateEncodedWord<pllThresholdOfWord>;
DemodWriteFunc PLLADCThresholdWriteData;

inline constexpr DemodReadFunc* PLLAuxAvgReadData = readEncodedWord<pllAuxAvgOfWord>;
inline constexpr DemodUpdateFunc* PLLAuxAvgUpdateData = updateEncodedWord<pllAuxAvgOfWord>;
inline constexpr DemodWriteFunc* PLLAuxAvgWriteData =
    writeEncodedWord<pllAuxAvgOfWord, pllAuxAvgExponent>;

// On/off (read with BoolReadData); a change is handed to the modules (kind 127).
DemodUpdateFunc PLLEnableUpdateData;
DemodWriteFunc PLLEnableWriteData;

// The fixed update rate; a write only answers it to the requester, like a get.
DemodReadFunc PLLRateReadData;
DemodWriteFunc PLLRateWriteData;

// Hands a PLL's error (kind 126, `value` in degrees) or enable state (kind 127, `flag`) to the
// modules that follow the node, with the PLL's index as sub-instance; other kinds are logged
// once per module and forwarded to none.
void updatePllModuleEPs(const DeviceStateEPNodePtr& node, int kind, std::uint64_t flag,
                        double value);

}  // namespace trlab
