// The transimpedance amplifier in the impedance channel's current path, through real
// processes: a client changes the amplifier's gains while the channel measures, the simulated
// amplifier passes the device under test's current with the new gain, and IMPS/0/SAMPLE keeps
// reporting the device under test.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>

#include "imps_session_fixture.h"

namespace trlab::e2e {
namespace {

class ImpsTampE2E : public ImpsSessionE2E {};

TEST_F(ImpsTampE2E, SampleFollowsTheDeviceUnderTestThroughAmplifierGainChanges) {
    // Tens of microamps: the automatic ranges settle above the amplifier's lowest gain.
    constexpr double kR = 10e3;
    constexpr double kC = 10e-9;
    constexpr double kF = 1e3;
    const Complex want = 1.0 / (1.0 / kR + Complex(0.0, 2.0 * std::numbers::pi * kF * kC));
    ASSERT_NO_FATAL_FAILURE(startChannel("6401", "R=10k||C=10n"));
    ASSERT_NO_FATAL_FAILURE(drive(kF, std::abs(want)));
    // The results are right on the 10 mA range (gain 100) too; the step down comes after 2 s
    // of small readings. The gain node may still show the amplifier's earlier gain just after
    // the channel is enabled, so the step is told by the module's own line.
    ASSERT_TRUE(waitFor(
        [&]() {
            return server_->log().find("Under current") != std::string::npos &&
                   get("xports/0/tamp/0/currentgain") != "100";
        },
        std::chrono::seconds(30)))
        << server_->log();
    settled(want, kF);

    // The ranges from here on are the client's: the module leaves the amplifier alone.
    ASSERT_EQ(set("imps/0/auto/inputrange", "0"), "0");
    const std::string start = get("xports/0/tamp/0/currentgain");
    ASSERT_EQ(get("xports/0/tamp/0/voltagegain"), "1");
    // A tenth of the gain keeps the current input inside the range the channel measured in.
    const long lower = std::strtol(start.c_str(), nullptr, 10) / 10;
    ASSERT_GE(lower, 100) << "the channel settled on the amplifier's lowest gain, " << start;

    struct Step {
        const char* node;
        std::string value;
    };
    for (const Step& step : {Step{"xports/0/tamp/0/currentgain", std::to_string(lower)},
                             Step{"xports/0/tamp/0/voltagegain", "10"},
                             Step{"xports/0/tamp/0/voltagegain", "1"}}) {
        SCOPED_TRACE(std::string(step.node) + " " + step.value);
        ASSERT_EQ(set(step.node, step.value), step.value);
        const ImpedanceSample s = settled(want, kF);
        const Complex z(s.realZ, s.imagZ);
        EXPECT_NEAR(std::abs(z), std::abs(want), 0.01 * std::abs(want));
        EXPECT_NEAR(std::arg(z), std::arg(want), 0.01 * std::abs(std::arg(want)));
    }
    EXPECT_EQ(reader_->brokenMessages, 0);
    EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace trlab::e2e
