#include "modules/impedance/impedance_drive.h"

#include <gtest/gtest.h>

#include <numbers>
#include <string>

namespace trlab {
namespace {

// Amplitude and offset are fractions of the output's range; at 0 Hz only the offset drives,
// and a demodulator reads a DC level D as sqrt(2) D, a sine of peak A as its rms A / sqrt(2).
TEST(ImpedanceDrive, InVoltsTheAmplitudeAtAFrequencyTheOffsetAtZeroHertz) {
    struct Case {
        ImpedanceDrive drive;
        double frequency;
        double peak;
        double demodulated;
    };
    constexpr double kSqrt2 = std::numbers::sqrt2;
    for (const Case& c : {
             Case{{1.0, 0.001, 10.0}, 1000.0, 10.0, 10.0 / kSqrt2},
             Case{{1.0, 0.001, 10.0}, 0.0, 0.01, 0.01 * kSqrt2},  // 10 mV DC, not 10 V
             Case{{0.0, 0.5, 1.0}, 0.0, 0.5, 0.5 * kSqrt2},       // a bias, the amplitude 0
             Case{{0.0, 0.5, 1.0}, 1000.0, 0.0, 0.0},             // the offset is no sine
             Case{{-0.3, -0.25, 0.1}, 1000.0, 0.03, -0.03 / kSqrt2},
             Case{{-0.3, -0.25, 0.1}, 0.0, 0.025, -0.025 * kSqrt2},
         }) {
        SCOPED_TRACE(std::to_string(c.frequency) + " Hz, amplitude " +
                     std::to_string(c.drive.amplitude) + ", offset " +
                     std::to_string(c.drive.offset));
        EXPECT_NEAR(c.drive.peakVolts(c.frequency), c.peak, 1e-15);
        EXPECT_NEAR(c.drive.demodulatedVolts(c.frequency), c.demodulated, 1e-15);
    }
}

}  // namespace
}  // namespace trlab
