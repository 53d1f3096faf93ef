// The impedance analyser through real processes: the simulated instrument drives a device
// under test, its demodulators see the voltage across it and the current through the
// transimpedance amplifier on accessory port 0, and IMPS/0/SAMPLE streams the impedance the
// server computes from them. Binary subscribers get whole 80-byte records; ASCII subscribers
// get the stream's path line.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include "imps_session_fixture.h"

namespace trlab::e2e {
namespace {

using Complex = std::complex<double>;

Complex parallelRC(double r, double c, double f) {
    return 1.0 / (1.0 / r + Complex(0.0, 2.0 * std::numbers::pi * f * c));
}

bool within(double value, double want, double share) {
    return std::abs(value - want) <= share * std::abs(want);
}

using ImpsE2E = ImpsSessionE2E;

struct RcCase {
    const char* network;
    double r;
    double c;
};

TEST_F(ImpsE2E, SampleGivesMagnitudePhaseAndParallelRcOfTheDeviceUnderTest) {
    const RcCase cases[] = {
        {"R=1k||C=100n", 1e3, 100e-9},
        {"R=10k||C=1n", 10e3, 1e-9},
        {"R=100||C=1u", 100, 1e-6},
    };
    ASSERT_NO_FATAL_FAILURE(startChannel("6201", cases[0].network));
    for (const RcCase& dut : cases) {
        ASSERT_EQ(simControl(control_, "dut " + sim() + " " + dut.network), "OK\n");
        for (const double f : {1e3, 1e4, 1e5}) {
            SCOPED_TRACE(std::string(dut.network) + " at " + std::to_string(f) + " Hz");
            const Complex want = parallelRC(dut.r, dut.c, f);
            ASSERT_NO_FATAL_FAILURE(drive(f, std::abs(want)));
            const ImpedanceSample s = settled(want, f);
            const Complex z(s.realZ, s.imagZ);
            EXPECT_TRUE(within(std::abs(z), std::abs(want), 0.01)) << z;
            EXPECT_TRUE(within(std::arg(z), std::arg(want), 0.01)) << z;
            EXPECT_TRUE(within(s.param0, dut.r, 0.01)) << s.param0;
            EXPECT_TRUE(within(s.param1, dut.c, 0.01)) << s.param1;
            EXPECT_NEAR(s.frequency, f, 1e-3 * f);
        }
    }
    EXPECT_EQ(reader_->brokenMessages, 0);

    // The ASCII subscriber gets the stream's path line; a get answers the last record.
    std::string text;
    EXPECT_TRUE(readUntil(ascii_, DEV() + "/IMPS/0/SAMPLE:\r\n", text)) << text;
    sendText(binary_, binaryRequest(4, 0x5151, pathArgument(dev() + "/imps/0/sample")));
    bool answered = false;
    std::string message;
    for (int n = 0; !answered && n < 100000 && readMessage(binary_, message); ++n) {
        answered = le<std::uint16_t>(message, 0) == 15 && le<std::uint16_t>(message, 8) == 0x5151 &&
                   le<std::uint16_t>(message, 12) == QX_VALUE_TYPE_IMPEDANCE_SAMPLE &&
                   message.size() == 20 + le<std::uint16_t>(message, 18) + sizeof(ImpedanceSample);
    }
    EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace trlab::e2e
