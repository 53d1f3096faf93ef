/*
 * Builds the gain-range and calibration packets, and encodes and decodes the range words of the
 * signal inputs. The packets and the range words draw on the same range list and calibration
 * factors, so the tables a host reads agree with the voltage a word selects. Revision 0 computes
 * its range from a gain formula; the others look it up by the low byte of the device code.
 */
#include "sim/areas/sim_sigin_tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace trlab {
namespace {

// The order matters: a range's index here is the low byte of its device code, and powerOnPosition
// relies on ascending values.
constexpr float kRanges[] = {0.005f, 0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f, 0.07f,
                             0.08f,  0.09f, 0.1f,  0.2f,  0.3f,  0.4f,  0.5f,  0.6f,
                             0.7f,   0.8f,  0.9f,  1.0f,  1.1f,  1.2f,  1.3f,  1.4f,
                             1.5f,   1.6f,  1.7f,  1.8f,  1.9f,  2.0f};
constexpr double kHighGain = 7.079458;
constexpr double kGainBase = 3.3901663999999996 * (0.055744 * 0.055744);

void put(std::vector<uint8_t>& out, size_t at, const void* value, size_t length) {
    std::memcpy(out.data() + at, value, length);
}

// Position within the table for this selector, not within kRanges: 1.2 V is index 21 of the full
// list but position 20 of the table for selector 1, which leaves out the first range.
uint32_t powerOnPosition(uint32_t input, uint32_t selector) {
    const std::vector<SimGainRange> table = simGainRangeTable(input, selector);
    for (uint32_t k = 0; k < table.size(); ++k) {
        if (table[k].value >= 1.2f) {
            return k;
        }
    }
    return 0;
}

}  // namespace

std::vector<SimGainRange> simGainRangeTable(uint32_t input, uint32_t selector) {
    std::vector<SimGainRange> table;
    for (uint32_t i = selector == 1 ? 1 : 0; i < std::size(kRanges); ++i) {
        SimGainRange entry;
        entry.value = kRanges[i];
        entry.code = static_cast<uint16_t>(input << 12 | selector << 8 | i);
        entry.regValue = 2.0f / kRanges[i];
        entry.gain = 1.0f;
        table.push_back(entry);
    }
    return table;
}

std::vector<uint8_t> simGainRangePacket(uint32_t packet) {
    std::vector<uint8_t> out(kSimGainRangePacketLength, 0);
    for (uint32_t j = 0; j < 8; ++j) {
        // Packet 10 with j = 4 gives 84: input 0, selector 1, position 20, which is the 1.2 V
        // entry.
        const uint32_t global = 8 * (packet & 31u) + j;
        const std::vector<SimGainRange> table =
            simGainRangeTable(global >> 7, (global >> 6) & 1u);
        const uint32_t position = global & 63u;
        if (position >= table.size()) {
            continue;
        }
        const SimGainRange& e = table[position];
        put(out, 24 * j, &e.value, 4);
        put(out, 24 * j + 4, &e.code, 2);
        put(out, 24 * j + 8, &e.regValue, 4);
        put(out, 24 * j + 12, &e.gain, 4);
    }
    return out;
}

float simCalibrationFactor(uint32_t input, uint32_t codeByte) {
    // Within a few per mille of 1, different for each gain step.
    const int spread = static_cast<int>((codeByte * 7 + input * 3) % 5) - 2;
    return 1.0f + 0.002f * static_cast<float>(spread);
}

std::vector<uint8_t> simCalibrationPacket(uint32_t packet) {
    std::vector<uint8_t> out(kSimCalibrationPacketLength, 0);
    const uint32_t input = (packet >> 2) & 1u;
    for (uint32_t j = 0; j < 64; ++j) {
        const float factor = simCalibrationFactor(input, 64 * (packet & 3u) + j);
        put(out, 4 * j, &factor, 4);
    }
    return out;
}

uint32_t simSigInPowerOnWord(uint8_t revision, uint32_t input) {
    if (revision == 0) {
        return 9;  // gain step 9 without the high-gain stage: about 1.17 V
    }
    const uint32_t selector = 1;
    const uint32_t k = powerOnPosition(input, selector);
    const SimGainRange e = simGainRangeTable(input, selector)[k];
    // Table position in the upper half, device code in the lower: input 0 gives 20 + 64 = 0x54 and
    // code 0x115, so the word 0x00540115.
    return ((k + 128 * input + 64 * selector) & 0xFFu) << 16 | e.code;
}

double simSigInRangeVolts(uint8_t revision, uint32_t input, uint32_t word) {
    if (revision == 0) {
        const uint32_t codeByte = word & 0xFFu;
        const double g = (codeByte & 0x80u) != 0 ? kHighGain : 1.0;
        const double n = codeByte & 0x7Fu;
        const double factor = g * g * kGainBase * n * n * simCalibrationFactor(input, codeByte);
        // A step of 0 makes the factor 0, and the test avoids the division by it.
        return factor > 0.0 ? 1.0 / factor : 2.0;
    }
    // The front end acts on the device code alone; the position bits are the host's.
    (void)input;
    const uint32_t index = word & 0xFFu;
    return index < std::size(kRanges) ? kRanges[index] : 2.0;
}

// The range must not be negative, since std::clamp needs its lower bound no higher than its upper.
double simClipToRange(double volts, double range) {
    return std::clamp(volts, -range, range);
}

}  // namespace trlab
