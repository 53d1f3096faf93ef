// What a simulated instrument knows about its signal inputs: the gain-range tables it serves
// through device command 16 (hardware revisions 1 to 7), the calibration factors of command 13
// (revision 0), the range word each input holds at power-on, and the range in volts a word
// selects. Pure functions of their arguments.
//
// Gain-range tables: per input and coupling (selector 0 AC, 1 DC) the ranges 5 mV to 2 V; the
// DC tables start at 10 mV. Device code: input << 12 | selector << 8 | position in the full
// list; register value: the front-end gain 2 V / range; gain 1 (a calibrated instrument).
// Packets: 32 of 8 entries of 24 bytes; entry 8p + j belongs to input (8p + j) >> 7, selector
// ((8p + j) >> 6) & 1, position (8p + j) & 63; unused positions are all zero.
// Calibration: 8 packets of 64 floats; packet p covers input p >> 2, code bytes 64 (p & 3) on.
//
// Ownership: value types. Lifetime: no state.
// Thread-safety: none needed (no state).
#pragma once

#include <cstdint>
#include <vector>

namespace trlab {

struct SimGainRange {
    float value = 0.0f;  // V
    uint16_t code = 0;
    float regValue = 0.0f;
    float gain = 1.0f;
};

inline constexpr uint32_t kSimGainRangePacketLength = 192;
inline constexpr uint32_t kSimCalibrationPacketLength = 256;

std::vector<SimGainRange> simGainRangeTable(uint32_t input, uint32_t selector);
std::vector<uint8_t> simGainRangePacket(uint32_t packet);
float simCalibrationFactor(uint32_t input, uint32_t codeByte);
std::vector<uint8_t> simCalibrationPacket(uint32_t packet);

// The word a signal input's range register holds at power-on: 1.2 V, DC-coupled.
uint32_t simSigInPowerOnWord(uint8_t revision, uint32_t input);
// The range in volts that a range word selects: revision 0 by the gain formula with the
// calibration factor, otherwise by the device code in the low half (2.0 for an unknown code).
double simSigInRangeVolts(uint8_t revision, uint32_t input, uint32_t word);
// A voltage at an input limited to the range it is set to.
double simClipToRange(double volts, double range);

}  // namespace trlab
