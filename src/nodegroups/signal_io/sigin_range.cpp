/*
 * Translates between range words and volts in both directions, with the coding that the hardware
 * revision selects. SigInChooseRange turns a requested range into a word, SigInFullScaleFactor
 * turns a word back into a factor, and SigInPublishedRange turns that factor into volts. With
 * tables, a word can be read only while its input and selector bits match the device state, so a
 * caller that switches the selector carries the word over with SigInRemapWord.
 */
#include "nodegroups/signal_io/sigin_range.h"

#include <cmath>
#include <cstring>
#include <iterator>

#include "device/device_core.h"
#include "device/state/device_state.h"
#include "device/state/shadow_word.h"

namespace trlab {
namespace {

// Enters the factor squared: 7.079458 squared is about 50.12, so a high-gain code has about 50
// times the factor of the same step without it.
constexpr double kHighGain = 7.079458;
// One step below the double nearest to 3.3901664: the constant the device family's range
// formula is calibrated with.
constexpr double kGainConstant = 3.3901663999999996;
constexpr double kGainStep = 0.055744;

// The factor of a single step: about 0.010535 for g = 1.0 and 0.528 for kHighGain.
double gainBase(double g) {
    return ((g * g) * kGainConstant) * (kGainStep * kGainStep);
}

bool hasTables(const DeviceState& state, std::uint32_t input) {
    return state.hwRevision != 0 && input < 2;
}

const std::vector<GainRangeEntry>* activeTable(const DeviceState& state, std::uint32_t input) {
    if (!hasTables(state, input)) {
        return nullptr;
    }
    const int selector = state.sigInCouplingSelector[input] != 0 ? 1 : 0;
    return &state.gainRangeTables[input][selector];
}

// The position must stay below 64 or it runs into the selector bit. Position 5, input 1 and
// selector 1 give the code byte 5 + 128 + 64 = 0xC5; with code 0x0123 the word is 0x00C50123.
std::uint32_t tableWord(std::uint32_t position, std::uint32_t input, int selector,
                        std::uint32_t code) {
    const std::uint32_t codeByte = (position + 128 * input + 64 * static_cast<std::uint32_t>(selector)) & 0xFFu;
    return codeByte << 16 | (code & 0xFFFFu);
}

}  // namespace

// The factor grows with the square of the step count: code 10 gives 0.010535 * 100, about 1.0535,
// which is 0.949 V. Codes 0 and 128 give 0, the unknown factor.
double SigInUncalibratedFactor(std::uint32_t codeByte) {
    const double g = (codeByte & 0x80u) != 0 ? kHighGain : 1.0;
    const double n = static_cast<double>(codeByte & 0x7Fu);
    return gainBase(g) * (n * n);
}

double SigInFullScaleFactor(impl::DeviceCore& device, std::uint32_t input, std::uint32_t word) {
    const DeviceState& state = *device.deviceState;
    if (state.hwRevision == 0) {
        const std::uint32_t codeByte = word & 0xFFu;
        const double factor = SigInUncalibratedFactor(codeByte);
        return input < 2 ? factor * state.sigInCalibration[input][codeByte] : factor;
    }
    const std::vector<GainRangeEntry>* table = activeTable(state, input);
    if (table == nullptr || table->empty()) {
        return 0.0;
    }
    const std::uint32_t codeByte = (word >> 16) & 0xFFu;
    const std::uint32_t wordInput = codeByte >> 7;
    const int wordSelector = static_cast<int>((codeByte >> 6) & 1u);
    // The position in a word for the other coupling or another input would pick an unrelated entry
    // here, so the word counts as unknown.
    if (wordInput != input || wordSelector != (state.sigInCouplingSelector[input] != 0 ? 1 : 0)) {
        return 0.0;
    }
    const std::size_t k = std::min<std::size_t>(codeByte & 0x3Fu, table->size() - 1);
    const GainRangeEntry& entry = (*table)[k];
    return entry.gain / entry.value;
}

double SigInPublishedRange(double factor) {
    return factor > 0.0 ? 1.0 / factor : kSigInMaxRange;
}

SigInRangeChoice SigInChooseRange(impl::DeviceCore& device, std::uint32_t input, double range) {
    const DeviceState& state = *device.deviceState;
    if (state.hwRevision == 0) {
        double d = 1e9;
        bool highGain = true;
        // Ranges below 1/9 V take the high-gain stage. For 1.0 V steps is 9.74 + 0.5, so n is 10;
        // for 0.1 V it is 4.35 + 0.5, so n is 4 and the word 132. Zero, negative or NaN input
        // keeps d at 1e9 and ends at word 255.
        if (range > 0.0) {
            d = 1.0 / range;
            highGain = d > 9.0;
        }
        // In floating point first: a tiny range gives an infinite step count.
        const double steps = std::sqrt(d / gainBase(highGain ? kHighGain : 1.0)) + 0.5;
        std::uint32_t n = steps < 128.0 ? static_cast<std::uint32_t>(steps) : 127u;
        // Step 0 would make the factor 0, and with it the range unknown.
        if (n == 0) {
            n = 1;
        }
        return {n + (highGain ? 128u : 0u), 0.0f};
    }
    const std::vector<GainRangeEntry>* table = activeTable(state, input);
    if (table == nullptr || table->empty()) {
        return {0, 0.0f};
    }
    std::size_t chosen = table->size() - 1;
    // Relies on ascending values. The first entry above the range is weighed against the one
    // before it, and a tie goes up: between 0.5 and 1.0, a request of 0.7 picks 0.5 and 0.75 picks
    // 1.0. When no entry is above the range, the last one stays chosen.
    for (std::size_t p = 0; p < table->size(); ++p) {
        if ((*table)[p].value > range) {
            if (p == 0) {
                chosen = 0;
            } else {
                const double midpoint = ((*table)[p - 1].value + (*table)[p].value) * 0.5;
                chosen = range >= midpoint ? p : p - 1;
            }
            break;
        }
    }
    const GainRangeEntry& entry = (*table)[chosen];
    const int selector = state.sigInCouplingSelector[input] != 0 ? 1 : 0;
    return {tableWord(static_cast<std::uint32_t>(chosen), input, selector, entry.code),
            entry.regValue};
}

bool SigInRemapWord(impl::DeviceCore& device, std::uint32_t word, int selector,
                    SigInRangeChoice& out) {
    const DeviceState& state = *device.deviceState;
    const std::uint32_t codeByte = (word >> 16) & 0xFFu;
    const std::uint32_t wordInput = codeByte >> 7;
    const std::vector<GainRangeEntry>& table = state.gainRangeTables[wordInput][selector];
    if (table.empty()) {
        return false;
    }
    // The position is kept, not the voltage, so the published range can change with the table.
    const std::size_t k = std::min<std::size_t>(codeByte & 0x3Fu, table.size() - 1);
    out.word = tableWord(static_cast<std::uint32_t>(k), wordInput, selector, table[k].code);
    out.regValue = table[k].regValue;
    return true;
}

DeviceStateEPNodePtr SigInRangeNode(impl::DeviceCore& device, std::uint32_t input) {
    if (input >= 2) {
        return {};
    }
    DeviceState& state = *device.deviceState;
    return DeviceStateEPNodesGet(state.epNodes, state.sigInRangeEPIds[input]);
}

std::uint32_t SigInRangeWord(impl::DeviceCore& device, std::uint32_t input) {
    const DeviceStateEPNodePtr node = SigInRangeNode(device, input);
    return node ? shadowWord(*node) : 0xFFFFFFFFu;
}

void SigInWriteTableRegister(impl::DeviceCore& device, std::uint32_t input, float regValue) {
    const DeviceState& state = *device.deviceState;
    if (!hasTables(state, input)) {
        return;
    }
    std::uint8_t bytes[4];
    std::memcpy(bytes, &regValue, sizeof bytes);
    device.queueWriteBegin(state.sigInTableRegister[input], 4);
    device.queueWriteData(bytes, 4);
    device.flush();
}

void SigInStoreFactor(impl::DeviceCore& device, std::uint32_t input, double factor) {
    DeviceState& state = *device.deviceState;
    if (input < std::size(state.signalValues)) {
        state.signalValues[input] = factor;
    }
}

}  // namespace trlab
