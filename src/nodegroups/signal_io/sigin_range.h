// The range word of a signal input and what it stands for. Two codings, chosen by the
// device's hardware revision:
//   revision 0: bits 0-6 the gain step N (1 to 127), bit 7 the high-gain stage; the range
//     follows from a closed formula, corrected per input and code byte by the device's
//     calibration factors;
//   revisions 1 to 7: bits 0-15 the device code of an entry of a gain-range table, bits
//     16-21 its position k, bit 22 the table's coupling selector (0 AC, 1 DC), bit 23 the
//     input the table belongs to; each choice also writes the entry's float to the input's
//     table register.
// The full-scale factor of a word is 1 / its range in V; 0 means "unknown" and reads as the
// range 2.0 V. Only inputs 0 and 1 have tables: on revisions 1 to 7 every further input has
// an empty table (factor 0, range 2.0, word 0).
//
// Ownership: reads and writes the device state's signal-input block; keeps nothing itself.
// Lifetime: stateless functions.
// Thread-safety: runs on the device's loop thread, like every endpoint callback.
#pragma once

#include <cstdint>

#include "device/state/ep_node.h"

namespace trlab {

namespace impl {
class DeviceCore;
}

inline constexpr double kSigInMaxRange = 2.0;

struct SigInRangeChoice {
    std::uint32_t word = 0;
    float regValue = 0.0f;
};

// The revision-0 factor of a gain code byte before calibration.
double SigInUncalibratedFactor(std::uint32_t codeByte);
double SigInFullScaleFactor(impl::DeviceCore& device, std::uint32_t input, std::uint32_t word);
// 1 / factor when the factor is above 0, else 2.0.
double SigInPublishedRange(double factor);
// The word (and table register value) for a requested range already limited to 2.0.
SigInRangeChoice SigInChooseRange(impl::DeviceCore& device, std::uint32_t input, double range);
// Revisions 1 to 7: the word re-mapped onto the table of the input the word names and
// coupling selector `selector`: the entry at the word's position k, or the table's last
// entry when it is shorter. False when that table is empty: the word then stays as it is.
bool SigInRemapWord(impl::DeviceCore& device, std::uint32_t word, int selector,
                    SigInRangeChoice& out);
// The input's RANGE node; empty for input 2 and above or when there is none.
DeviceStateEPNodePtr SigInRangeNode(impl::DeviceCore& device, std::uint32_t input);
// The RANGE node's word, 0xFFFFFFFF without node.
std::uint32_t SigInRangeWord(impl::DeviceCore& device, std::uint32_t input);
// Revisions 1 to 7, inputs 0 and 1: writes the float to the input's table register and
// flushes at once, so that it reaches the device before the range word.
void SigInWriteTableRegister(impl::DeviceCore& device, std::uint32_t input, float regValue);
// Stores the factor of an input below 8.
void SigInStoreFactor(impl::DeviceCore& device, std::uint32_t input, double factor);

}  // namespace trlab
