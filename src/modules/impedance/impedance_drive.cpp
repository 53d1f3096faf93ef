/*
 * Turns the drive's settings, kept as fractions of the output's range, into volts; 0 Hz selects
 * the offset and any other frequency the amplitude.
 */
#include "modules/impedance/impedance_drive.h"

#include <cmath>

namespace trlab {

namespace {
constexpr double kRmsFactor = 0.7071067811865476;
constexpr double kDcFactor = 1.4142135623730951;
}  // namespace

double ImpedanceDrive::peakVolts(double frequency) const {
    return std::fabs((frequency == 0.0 ? offset : amplitude) * range);
}

double ImpedanceDrive::demodulatedVolts(double frequency) const {
    // With a range of 2 V, an amplitude of 0.5 reads as 0.707 V and an offset of 0.5 as 1.414 V.
    return frequency == 0.0 ? offset * range * kDcFactor : amplitude * range * kRmsFactor;
}

double ImpedanceDrive::outputVolts(double frequency) const {
    const bool on = outputOn && (frequency == 0.0 || mixerOn);
    return on ? demodulatedVolts(frequency) : 0.0;
}

double ImpedanceDrive::setting(DriveSetting which) const {
    switch (which) {
        case DriveSetting::kAmplitude:
            return amplitude;
        case DriveSetting::kMixerOn:
            return mixerOn ? 1.0 : 0.0;
        case DriveSetting::kRange:
            return range;
        case DriveSetting::kOffset:
            return offset;
        case DriveSetting::kOutputOn:
            return outputOn ? 1.0 : 0.0;
    }
    return 0.0;
}

double driveStepShare(double from, double to) {
    // The equality test comes first because 0 to 0 would otherwise give NaN. From 1 to 2 gives
    // 0.5.
    return from == to ? 0.0 : std::abs(to - from) / std::abs(to);
}

}  // namespace trlab
