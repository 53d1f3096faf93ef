// The impedance analyser through real processes, as a lab uses it: the simulated instrument
// drives a device under test from the signal output the channel sets up, its demodulators see
// the voltage across it and the current through it (behind the transimpedance amplifier on
// accessory port 0, or the instrument's own current path without one), and IMPS/0/SAMPLE
// streams the impedance the server computes from them, in both measurement modes, at every
// frequency the channel is set to. Binary subscribers get whole 80-byte records; ASCII
// subscribers get the stream's path line.
#include <gtest/gtest.h>

#include <chrono>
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

struct RcCase {
    const char* network;
    double r;
    double c;
};

// In the order of their currents at 0.3 V, so that the ranges mostly step up between cases
// (at once) rather than down (after 2 s of small readings).
constexpr RcCase kDevices[] = {
    {"R=10k||C=10n", 10e3, 10e-9},
    {"R=1k||C=100n", 1e3, 100e-9},
    {"R=100||C=1u", 100, 1e-6},
};
constexpr double kFrequencies[] = {100, 1e3, 1e4, 1e5};
// From a new FREQ (or MODE) to a steady result: the range steps it may take (0.5 s apart) and
// the samples dropped while the amplifier settles after each (up to 2.5 s), with room for a
// loaded machine.
constexpr std::chrono::seconds kSettling{20};
constexpr std::uint32_t kOverloads =
    ImpedanceFlag::voltageOverload | ImpedanceFlag::currentOverload;

// Parameter: whether a transimpedance amplifier sits on accessory port 0.
class ImpsE2E : public ImpsSessionE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(ImpsE2E, MagnitudePhaseAndParallelRcOfTheDeviceUnderTestAtEveryFrequencyInBothModes) {
    const bool amplifier = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        startChannel(amplifier ? "6201" : "6202", kDevices[0].network, amplifier));
    std::int64_t mode = 0;
    for (const RcCase& dut : kDevices) {
        if (&dut != &kDevices[0]) {
            ASSERT_EQ(simControl(control_, "dut " + sim() + " " + dut.network), "OK\n");
        }
        for (const double f : kFrequencies) {
            const Complex want = parallelRC(dut.r, dut.c, f);
            ASSERT_NO_FATAL_FAILURE(drive(f, std::abs(want)));
            // Both modes at this frequency, the one in force first.
            for (const std::int64_t m : {mode, 1 - mode}) {
                SCOPED_TRACE(std::string(dut.network) + " at " + std::to_string(f) + " Hz, MODE " +
                             std::to_string(m));
                if (m != mode) {
                    ASSERT_EQ(set("imps/0/mode", std::to_string(m)), std::to_string(m));
                    mode = m;
                }
                // (the overload flags follow the converter extremes, reported every 100 ms)
                const ImpedanceSample s = settled(want, f, 0.005, kSettling, kOverloads);
                const Complex z(s.realZ, s.imagZ);
                EXPECT_TRUE(within(std::abs(z), std::abs(want), 0.01)) << z;
                EXPECT_TRUE(within(std::arg(z), std::arg(want), 0.01)) << z;
                EXPECT_TRUE(within(s.param0, dut.r, 0.01)) << s.param0;
                EXPECT_TRUE(within(s.param1, dut.c, 0.01)) << s.param1;
                // (the output's amplitude steps are 1 V / 131071)
                EXPECT_NEAR(s.drive, ImpsSessionE2E::driveAmplitude(std::abs(want)), 1e-5);
            }
        }
    }
    EXPECT_EQ(reader_->brokenMessages, 0);

    // The channel's own 0.3 V across 1.6 Ohm: 190 mA, beyond the largest current range. The
    // input clips, and the records say so.
    ASSERT_FALSE(set("imps/0/output/amplitude", "0.3").empty());
    EXPECT_TRUE(waitFor(
        [&]() {
            std::vector<ImpedanceSample> samples;
            reader_->read(samples, std::chrono::milliseconds(20));
            for (const ImpedanceSample& s : samples) {
                if ((s.flags & ImpedanceFlag::currentOverload) != 0) {
                    return true;
                }
            }
            return false;
        },
        kSettling))
        << server_->log();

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

INSTANTIATE_TEST_SUITE_P(Port0, ImpsE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Amplifier")
                                               : std::string("NoAmplifier");
                         });

}  // namespace
}  // namespace trlab::e2e
