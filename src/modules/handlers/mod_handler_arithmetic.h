// The arithmetic of a modulator: from its settings, the amplitudes and enables of the six
// mixer channels (carrier, sideband 0 and sideband 1 on each of the two signal outputs), the
// FM frequency deviation and index, and the raw mode and sideband combination from which the
// modulator's register block is chosen. Element k of a three-element array: 0 carrier, 1
// sideband 0, 2 sideband 1.
//
// Ownership: n/a (values in, values out). Thread-safety: pure functions; modRawUpdate logs
// through the thread-safe logger.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace trlab {

// Modulator modes (MODS/n/MODE) and sideband modes (SIDEBANDS/m/MODE).
inline constexpr std::int64_t kModModeAm = 0;
inline constexpr std::int64_t kModModeFm = 1;
inline constexpr std::int64_t kModModeManual = 2;
inline constexpr std::int64_t kModSidebandOff = 0;
// The last sideband mode (C - M); 1 is C + M.
inline constexpr std::int64_t kModSidebandLast = 2;

// Whether OUTPUT (1 output 0, 2 output 1, 3 both) uses signal output 0 or 1.
bool modOutputInUse(std::int64_t output, int signalOutput);

// The sideband amplitudes: in FM carrier x Bessel ratio and its negative; otherwise the
// sidebands' own amplitudes, halved in AM (each sideband carries half of the modulation).
struct ModSidebandAmplitudes {
    double first;
    double second;
};
ModSidebandAmplitudes modSidebandAmplitudes(std::int64_t mode,
                                            const std::array<double, 3>& amplitude,
                                            double besselRatio);

// One mixer channel as the modulator wants it; `used` false leaves the channel alone (an
// unused output, or a sideband that is off).
struct ModMixerChannel {
    bool used = false;
    double amplitude = 0.0;  // fraction of the output's range
    bool enable = false;
};
using ModMixerPlan = std::array<std::array<ModMixerChannel, 3>, 2>;

struct ModMixerSettings {
    std::int64_t output;
    std::int64_t mode;
    std::array<std::int64_t, 2> sidebandMode;
    std::array<double, 3> amplitude;
    std::array<bool, 3> enable;
    double besselRatio;
    std::array<double, 2> range;  // SIGOUTS/o/RANGE
};
ModMixerPlan modMixerPlan(const ModMixerSettings& settings);

// FM index and frequency deviation for the modulation frequency f: with FREQDEV given the
// index follows (+infinity for f 0 or NaN), otherwise the deviation is f x index.
struct ModFmDeviation {
    double index;
    double freqDev;
};
ModFmDeviation modFmDeviation(bool freqDevEnable, double freqDev, double index,
                              double modulationFrequency);

// The manual sideband combination 0..8 of the sideband modes (a, b); none for a pair that
// no mode row has.
std::optional<std::int64_t> modRawSidebandOfModes(std::int64_t a, std::int64_t b);

// The raw mode and raw sideband a modulator's state selects; an empty field stays as it was.
// Disabled: mode -1. AM and FM: combination 1. Manual: the combination of the sideband modes;
// an undefined pair logs a warning and keeps the sideband. Another mode changes nothing.
struct ModRawUpdate {
    std::optional<std::int64_t> rawMode;
    std::optional<std::int64_t> rawSideband;
};
ModRawUpdate modRawUpdate(bool enabled, std::int64_t mode,
                          const std::array<std::int64_t, 2>& sidebandMode);

// A harmonic setting as stored: values below 2 are taken as 1.
std::int64_t modHarmonicSetting(std::int64_t harmonic);

}  // namespace trlab
