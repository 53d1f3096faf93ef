/*
 * Converts amplifier settings between client values and register words; requests are first snapped
 * or clamped to what a word can hold, so converting back may give a slightly different value.
 */
#include "nodegroups/cpus_and_accessories/tamp_words.h"

#include <cmath>

namespace trlab {
namespace {

// Clamps to [low, high]; a NaN takes the low end.
double clampVolts(double volts, double low, double high) {
    // NaN fails both comparisons, so without its own test it would reach the callers' cast to
    // unsigned, which is undefined for it.
    if (std::isnan(volts) || volts < low) {
        return low;
    }
    return volts > high ? high : volts;
}

}  // namespace

std::uint32_t TAmpCurrentGainWord(std::int64_t gain) {
    for (std::size_t i = 1; i < kTAmpCurrentGainTable.size(); ++i) {
        const std::int64_t midpoint =
            (std::int64_t{kTAmpCurrentGainTable[i - 1]} + kTAmpCurrentGainTable[i]) / 2;
        if (gain < midpoint) {
            return static_cast<std::uint32_t>(i - 1);
        }
    }
    // Gains from 55000000 up pass the last midpoint and take index 6.
    return static_cast<std::uint32_t>(kTAmpCurrentGainTable.size() - 1);
}

std::int64_t TAmpCurrentGain(std::uint32_t word) {
    return word < kTAmpCurrentGainTable.size() ? kTAmpCurrentGainTable[word] : 0;
}

std::uint32_t TAmpVoltageGainWord(std::int64_t gain) { return gain < 5 ? 1 : 0; }

std::int64_t TAmpVoltageGain(std::uint32_t word) { return word != 0 ? 1 : 10; }

std::uint32_t TAmpBiasOutWord(double volts) {
    const double x = clampVolts(volts, -10.0, 10.0);
    // The cast truncates: 0 V gives 32767.5, hence code 32767, which reads back as about 0.00015
    // V.
    return static_cast<std::uint32_t>((10.0 - x) * 65535.0 * 0.05);
}

double TAmpBiasOutVolts(std::uint32_t word) { return 10.0 - (word * kTAmpCodeStep) * 20.0; }

std::uint32_t TAmpOffsetWord(double volts) {
    const double x = clampVolts(volts, -0.01, 0.01);
    return static_cast<std::uint32_t>((0.01 - x) * 65535.0 * 50.0);
}

double TAmpOffsetVolts(std::uint32_t word) { return 0.01 - (word * kTAmpCodeStep) * 0.02; }

}  // namespace trlab
