/*
 * Derives mixer channels, the FM index and deviation, and the raw mode from a modulator's
 * settings, keeping no state between calls. modMixerPlan combines modOutputInUse with
 * modSidebandAmplitudes, so in FM the Bessel ratio passed in must already match the current index.
 * modRawUpdate turns its pair of sideband modes into a combination through modRawSidebandOfModes.
 */
#include "modules/handlers/mod_handler_arithmetic.h"

#include <cmath>
#include <limits>
#include <string>

#include "foundations/log_summary.h"
#include "modules/handlers/mod_mode_encoding.h"

namespace trlab {

// An output selection outside 1 to 3 uses neither output, and a signalOutput other than 0 counts
// as output 1.
bool modOutputInUse(std::int64_t output, int signalOutput) {
    return signalOutput == 0 ? (output == 1 || output == 3) : (output == 2 || output == 3);
}

ModSidebandAmplitudes modSidebandAmplitudes(std::int64_t mode,
                                            const std::array<double, 3>& amplitude,
                                            double besselRatio) {
    if (mode == kModModeFm) {
        const double first = amplitude[0] * besselRatio;
        // The negative sign follows from J-1(x) = -J1(x). Carrier 0.5 with ratio 0.05 gives 0.025
        // and -0.025; the sidebands' own amplitudes are not read in FM.
        return {first, -first};
    }
    if (mode == kModModeAm) {
        return {amplitude[1] * 0.5, amplitude[2] * 0.5};
    }
    return {amplitude[1], amplitude[2]};
}

ModMixerPlan modMixerPlan(const ModMixerSettings& s) {
    const ModSidebandAmplitudes sidebands = modSidebandAmplitudes(s.mode, s.amplitude,
                                                                  s.besselRatio);
    const std::array<double, 3> amplitudes{s.amplitude[0], sidebands.first, sidebands.second};
    ModMixerPlan plan{};
    for (int o = 0; o < 2; ++o) {
        if (!modOutputInUse(s.output, o)) {
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            // The carrier has no sideband mode, hence k - 1. This test applies in AM and FM too,
            // not just in manual mode.
            if (k > 0 && s.sidebandMode[k - 1] == kModSidebandOff) {
                continue;
            }
            // A channel with enable false is still marked used, which tells it apart from one to
            // leave alone. Amplitude 0.1 on range 2.0 becomes the fraction 0.05.
            plan[o][k] = {true, amplitudes[k] / s.range[o], s.enable[k]};
        }
    }
    return plan;
}

ModFmDeviation modFmDeviation(bool freqDevEnable, double freqDev, double index,
                              double modulationFrequency) {
    if (freqDevEnable) {
        // Testing for zero first keeps a deviation of 0 from giving 0 / 0, which is NaN.
        if (modulationFrequency == 0.0 || std::isnan(modulationFrequency)) {
            return {std::numeric_limits<double>::infinity(), freqDev};
        }
        // A deviation of 1000 at f = 10000 gives index 0.1; the branch below turns that index back
        // into 1000.
        return {freqDev / modulationFrequency, freqDev};
    }
    return {index, modulationFrequency * index};
}

std::optional<std::int64_t> modRawSidebandOfModes(std::int64_t a, std::int64_t b) {
    // The combinations are those of the manual rows of the mode table.
    for (const ModsModeRow& row : ModsModeTable) {
        if (row.rawMode == kModModeManual && static_cast<std::int64_t>(row.sideband1) == a &&
            static_cast<std::int64_t>(row.sideband2) == b) {
            return row.rawSideband;
        }
    }
    return std::nullopt;
}

ModRawUpdate modRawUpdate(bool enabled, std::int64_t mode,
                          const std::array<std::int64_t, 2>& sidebandMode) {
    if (!enabled) {
        return {-1, std::nullopt};
    }
    if (mode == kModModeAm || mode == kModModeFm) {
        return {mode, 1};
    }
    if (mode != kModModeManual) {
        // Both fields stay empty, so the caller keeps its raw mode and its raw sideband.
        return {};
    }
    const auto combination = modRawSidebandOfModes(sidebandMode[0], sidebandMode[1]);
    if (!combination) {
        QX_LOG_SUMMED(LogSummaryKind::ModuleSettingRefused)
            << "updateRawEPs combination " << sidebandMode[0] << ", " << sidebandMode[1]
            << " not defined.";
    }
    // The combination may be empty here: the raw mode still becomes manual while the raw sideband
    // stays as it was.
    return {kModModeManual, combination};
}

std::int64_t modHarmonicSetting(std::int64_t harmonic) { return harmonic < 2 ? 1 : harmonic; }

}  // namespace trlab
