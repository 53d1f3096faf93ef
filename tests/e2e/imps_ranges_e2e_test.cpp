// The impedance channel's three input range modes through real processes, as a new user tries
// them: the simulated instrument drives 1 kOhm || 100 nF without an amplifier on port 0, and
// the mode is chosen before the channel is enabled. Manual ranges and ranges from
// IMPEDANCERANGE read the same impedance as the automatic ranges, sign and phase included,
// and CURRENT/RANGE and VOLTAGE/RANGE read back the ranges in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <initializer_list>
#include <numbers>
#include <string>
#include <vector>

#include "imps_session_fixture.h"

namespace trlab::e2e {
namespace {

using Complex = std::complex<double>;

constexpr double kR = 1000.0;
constexpr double kC = 100e-9;

Complex parallelRC(double f) {
    return 1.0 / (1.0 / kR + Complex(0.0, 2.0 * std::numbers::pi * f * kC));
}

bool near(const std::string& text, double want, double share) {
    return !text.empty() && std::abs(std::strtod(text.c_str(), nullptr) - want) <=
                                share * std::max(std::abs(want), 1e-12);
}

// Whether the node's text is one of `ranges` (as single-precision tables hold them).
bool oneOf(const std::string& text, std::initializer_list<double> ranges) {
    if (text.empty()) {
        return false;
    }
    const double value = std::strtod(text.c_str(), nullptr);
    for (const double r : ranges) {
        if (std::abs(value - r) <= 1e-6 * r) {
            return true;
        }
    }
    return false;
}

class ImpsRangesE2E : public ImpsSessionE2E {
  protected:
    // Whether a record flagged open circuit comes within `limit`.
    bool flagsOpenWithin(std::chrono::seconds limit) {
        return waitFor(
            [&]() {
                std::vector<ImpedanceSample> samples;
                reader_->read(samples, std::chrono::milliseconds(20));
                return std::any_of(samples.begin(), samples.end(), [](const ImpedanceSample& s) {
                    return (s.flags & ImpedanceFlag::openDetected) != 0;
                });
            },
            limit);
    }
};

TEST_F(ImpsRangesE2E, EveryInputRangeModeReadsTheDeviceUnderTestWithItsSign) {
    ASSERT_NO_FATAL_FAILURE(start("5201", {"--dut", "R=1k||C=100n"}));
    ASSERT_NO_FATAL_FAILURE(waitUntilChannelReady());
    set("imps/0/demod/rate", "200");
    ASSERT_EQ(set("imps/0/model", "0"), "0");
    ASSERT_NO_FATAL_FAILURE(subscribeBinary());

    // Manual first, on a channel never enabled before; then the ranges of a 1 kOhm impedance
    // range; then the automatic ranges.
    for (const int mode : {0, 2, 1}) {
        SCOPED_TRACE("AUTO/INPUTRANGE " + std::to_string(mode));
        ASSERT_EQ(set("imps/0/enable", "0"), "0");
        ASSERT_EQ(set("imps/0/auto/inputrange", std::to_string(mode)), std::to_string(mode));
        ASSERT_EQ(set("imps/0/impedancerange", "1"), "1");
        ASSERT_EQ(set("imps/0/enable", "1"), "1");
        if (mode == 0) {
            // 10 mA: 1 V behind the instrument's own 100 V/A.
            EXPECT_TRUE(oneOf(set("imps/0/current/range", "0.01"), {1e-2}));
        }
        for (const double f : {100.0, 1000.0, 10000.0}) {
            SCOPED_TRACE(std::to_string(f) + " Hz");
            set("imps/0/freq", std::to_string(f));
            const Complex want = parallelRC(f);
            const ImpedanceSample s =
                settled(want, f, 0.005, std::chrono::seconds(20),
                        ImpedanceFlag::voltageOverload | ImpedanceFlag::currentOverload);
            EXPECT_NEAR(std::arg(Complex(s.realZ, s.imagZ)), std::arg(want), 0.01);
            EXPECT_NEAR(s.param0, kR, 0.01 * kR);
            EXPECT_NEAR(s.param1, kC, 0.01 * kC);
            // Without an amplifier the current ranges are 1 mA and 10 mA; the automatic and
            // impedance ranges use the voltage table, the manual one the client's 1 V.
            EXPECT_TRUE(oneOf(get("imps/0/current/range"), {1e-3, 1e-2}))
                << get("imps/0/current/range");
            EXPECT_TRUE(oneOf(get("imps/0/voltage/range"), {0.05, 0.3, 1.0, 1.5}))
                << get("imps/0/voltage/range");
        }
    }
}

// The drive's amplitude and offset are fractions of the output's range, OUTPUT/RANGE: the
// channel reads with the drive in volts at every range. Current only (MODE 1), 1 kOhm and
// 1 kOhm || 100 nF read within 0.1 % of their closed form at 1 kHz, driven by the amplitude,
// and at 0 Hz, driven by the output's offset (a positive and a negative one; the channel's
// mixer channel, still on, gives nothing there), where both are 1 kOhm + j0; then, measuring
// both inputs with the ranges of a 1 kOhm impedance range, no record is taken for open
// terminals or a clipped or starved input, until the drive is switched off and the terminals
// see nothing.
TEST_F(ImpsRangesE2E, EveryOutputRangeDrivesInVolts) {
    ASSERT_NO_FATAL_FAILURE(start("5202", {"--dut", "R=1k", "--xport", "0=tamp"}));
    ASSERT_TRUE(waitFor([&]() { return get("xports/0/tamp/available") == "1"; })) << server_->log();
    ASSERT_NO_FATAL_FAILURE(waitUntilChannelReady());
    set("imps/0/demod/rate", "200");
    ASSERT_EQ(set("imps/0/model", "0"), "0");
    ASSERT_EQ(set("imps/0/mode", "1"), "1");
    ASSERT_EQ(set("imps/0/enable", "1"), "1");
    ASSERT_NO_FATAL_FAILURE(subscribeBinary());
    constexpr std::uint32_t kDoubts = 0xF0 | ImpedanceFlag::openDetected;
    struct Drive {
        const char* range;
        const char* amplitude;  // of the range: 1, 0.3, 0.1 and 0.01 V peak
        const char* offset;     // of the range: 1.25, 0.25, -0.05 and 0.00875 V
    };
    const Drive drives[] = {
        {"10", "0.1", "0.125"}, {"1", "0.3", "0.25"}, {"0.1", "1", "-0.5"}, {"0.01", "1", "0.875"}};
    for (const char* network : {"R=1k", "R=1k||C=100n"}) {
        SCOPED_TRACE(network);
        ASSERT_EQ(simControl(control_, "dut " + sim() + " " + network), "OK\n");
        for (const double f : {0.0, 1000.0}) {
            SCOPED_TRACE(std::to_string(f) + " Hz");
            ASSERT_TRUE(near(set("imps/0/freq", std::to_string(f)), f, 1e-9));
            const Complex want =
                f == 0.0 || std::string(network) == "R=1k" ? Complex(kR, 0.0) : parallelRC(f);
            for (const Drive& d : drives) {
                SCOPED_TRACE(std::string("OUTPUT/RANGE ") + d.range);
                ASSERT_FALSE(set("imps/0/output/range", d.range).empty());
                ASSERT_FALSE(set("imps/0/output/amplitude", d.amplitude).empty());
                ASSERT_FALSE(set("sigouts/0/offset", f == 0.0 ? d.offset : "0").empty());
                settled(want, f, 0.001, std::chrono::seconds(30), kDoubts);
            }
        }
    }

    // Both inputs, the ranges of a 1 kOhm impedance range.
    ASSERT_EQ(set("imps/0/mode", "0"), "0");
    ASSERT_EQ(set("imps/0/impedancerange", "1"), "1");
    ASSERT_EQ(set("imps/0/auto/inputrange", "2"), "2");
    const Complex want = parallelRC(1000.0);
    for (const Drive& d : drives) {
        SCOPED_TRACE(std::string("paired, OUTPUT/RANGE ") + d.range);
        ASSERT_FALSE(set("imps/0/output/range", d.range).empty());
        ASSERT_FALSE(set("imps/0/output/amplitude", d.amplitude).empty());
        settled(want, 1000.0, 0.005, std::chrono::seconds(30), kDoubts);
    }
    // The drive off: nothing across the terminals, nothing through them.
    ASSERT_EQ(set("imps/0/auto/output", "0"), "0");
    ASSERT_EQ(set("sigouts/0/enables/0", "0"), "0");
    EXPECT_TRUE(flagsOpenWithin(std::chrono::seconds(20)));
}

// At FREQ 0 the output's offset is the drive (the mixer channel gives nothing there), and the
// channel weighs what it measures against that: 10 mV DC on the 10 V range, the amplitude
// still at 1, is no open circuit on a connected 1 kOhm; switched off, the output leaves the
// terminals without voltage or current, which is. Then the bias of APPLICATION 1 (amplitude
// 0) drives a 1 kOhm impedance range: its ranges hold what the bias gives, both inputs measured
// and the current alone.
TEST_F(ImpsRangesE2E, AtZeroHertzTheOffsetDrives) {
    ASSERT_NO_FATAL_FAILURE(start("5203", {"--dut", "R=1k", "--xport", "0=tamp"}));
    ASSERT_TRUE(waitFor([&]() { return get("xports/0/tamp/available") == "1"; })) << server_->log();
    ASSERT_NO_FATAL_FAILURE(waitUntilChannelReady());
    set("imps/0/demod/rate", "200");
    ASSERT_EQ(set("imps/0/model", "0"), "0");
    ASSERT_TRUE(near(set("imps/0/freq", "0"), 0.0, 0.0));
    ASSERT_TRUE(near(set("imps/0/output/range", "10"), 10.0, 1e-9));
    ASSERT_TRUE(near(set("imps/0/output/amplitude", "1"), 1.0, 1e-4));
    ASSERT_TRUE(near(set("sigouts/0/offset", "0.001"), 0.001, 0.05));
    ASSERT_EQ(set("imps/0/enable", "1"), "1");
    ASSERT_NO_FATAL_FAILURE(subscribeBinary());
    constexpr std::uint32_t kDoubts = 0xF0 | ImpedanceFlag::openDetected;
    settled(Complex(kR, 0.0), 0.0, 0.01, std::chrono::seconds(30), kDoubts);

    ASSERT_EQ(set("sigouts/0/on", "0"), "0");
    EXPECT_TRUE(flagsOpenWithin(std::chrono::seconds(20)));
    ASSERT_EQ(set("sigouts/0/on", "1"), "1");

    ASSERT_EQ(set("imps/0/application", "1"), "1");
    ASSERT_TRUE(near(set("imps/0/output/range", "1"), 1.0, 1e-9));
    ASSERT_EQ(set("imps/0/impedancerange", "1"), "1");
    ASSERT_EQ(set("imps/0/auto/inputrange", "2"), "2");
    for (const char* mode : {"0", "1"}) {
        ASSERT_EQ(set("imps/0/mode", mode), mode);
        for (const char* bias : {"0.1", "0.5"}) {
            SCOPED_TRACE(std::string("MODE ") + mode + ", BIAS/VALUE " + bias);
            ASSERT_FALSE(set("imps/0/bias/value", bias).empty());
            settled(Complex(kR, 0.0), 0.0, 0.01, std::chrono::seconds(30), kDoubts);
        }
    }
}

}  // namespace
}  // namespace trlab::e2e
