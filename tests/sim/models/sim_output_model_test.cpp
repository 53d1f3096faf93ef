// The simulated signal outputs: mixer sums in time, the sinusoids the demodulators see (a
// square wave as its odd harmonics), range, offset and the on switch.
#include "sim/models/sim_output_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace trlab {
namespace {

using std::numbers::pi;

SimSignalOutput twoChannels() {
    SimSignalOutput out;
    out.on = true;
    out.range = 10.0;
    out.offset = 0.1;
    out.channels = {{.enabled = true, .amplitude = 0.5, .frequency = 1000.0},
                    {.enabled = true, .amplitude = -0.2, .square = true, .frequency = 250.0},
                    {.enabled = false, .amplitude = 0.9, .frequency = 77.0}};
    return out;
}

TEST(SimOutputModel, VoltsAreTheEnabledChannelsTimesTheRangePlusTheOffset) {
    const SimSignalOutput out = twoChannels();
    struct Case {
        double t;
        double volts;
    };
    // At t = 0 both waves stand at their peak; at 1/4000 s the sine crosses zero while the
    // square (1/1000 s into its period... still in its first quarter) stays high.
    const Case cases[] = {
        {0.0, (0.1 + 0.5 - 0.2) * 10.0},
        {0.25e-3, (0.1 + 0.0 - 0.2) * 10.0},
        {0.5e-3, (0.1 - 0.5 - 0.2) * 10.0},
        {2.0e-3, (0.1 + 0.5 + 0.2) * 10.0},  // the square's second half
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(SimOutputVolts(out, c.t), c.volts, 1e-9) << c.t;
    }
    SimSignalOutput off = out;
    off.on = false;
    EXPECT_EQ(SimOutputVolts(off, 0.0), 0.0);
    EXPECT_TRUE(SimOutputSinusoids(off).empty());
}

TEST(SimOutputModel, SinusoidsAreTheSineAndTheSquaresOddHarmonics) {
    const std::vector<SimTestSignal> parts = SimOutputSinusoids(twoChannels());
    ASSERT_EQ(parts.size(), 1u + (kSimSquareHarmonics + 1) / 2);
    EXPECT_EQ(parts[0].amplitude, 5.0);
    EXPECT_EQ(parts[0].frequency, 1000.0);
    EXPECT_NEAR(parts[1].amplitude, -2.0 * 4.0 / pi, 1e-12);
    EXPECT_EQ(parts[1].frequency, 250.0);
    EXPECT_NEAR(parts[2].amplitude, 2.0 * 4.0 / (3.0 * pi), 1e-12);
    EXPECT_EQ(parts[2].frequency, 750.0);
    // Without the offset, the sum of the parts follows the output away from the square's edges.
    for (const double t : {0.1e-3, 0.3e-3, 1.7e-3, 2.5e-3}) {
        EXPECT_NEAR(SimSinusoidsAt(parts, t), SimOutputVolts(twoChannels(), t) - 1.0, 0.2) << t;
    }
}

}  // namespace
}  // namespace trlab
