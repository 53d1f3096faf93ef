// The impedance channel's automatic functions and settings through real processes: the
// simulated instrument drives a device under test (swappable while it runs), its inputs clip
// at their ranges and report their extremes in the status push, and the server's impedance
// module steps the ranges and the amplifier, sets the demodulators' time constant from FREQ,
// and carries every IMPS setting to the device nodes behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "imps_session_fixture.h"

namespace trlab::e2e {
namespace {

// The 3 dB and noise-equivalent bandwidth factors of eight filter stages.
constexpr double kFactor3dB8 = 0.300845030979835;
constexpr double kFactorNebw8 = 0.329039104803442;

// The time constant the automatic bandwidth gives eight stages for FREQ f, MAXBANDWIDTH b
// and OMEGASUPPRESSION s dB.
double autoTimeConstant(double f, double b, double s) {
    if (f != 0.0) {
        const double e = 1.0 / std::sqrt(std::pow(10.0, s / 80.0) - 1.0);
        b = std::min(b, e * f * kFactorNebw8);
    }
    return kFactor3dB8 / (2.0 * std::numbers::pi * b);
}

bool near(const std::string& text, double want, double share) {
    if (text.empty()) {
        return false;
    }
    const double value = std::strtod(text.c_str(), nullptr);
    return std::abs(value - want) <= share * std::max(std::abs(want), 1e-12);
}

// Channel 0 enabled as it starts (automatic ranges and bandwidth), with a transimpedance
// amplifier on port 0.
class ImpsControlE2E : public ImpsSessionE2E {
  protected:
    // Waits until 20 streamed results in a row lie within `share` of the resistance `want`.
    bool settlesAt(double want, double share) {
        int inARow = 0;
        double last = 0.0;
        const bool ok = waitFor(
            [&]() {
                std::vector<ImpedanceSample> samples;
                reader_->read(samples, std::chrono::milliseconds(20));
                for (const ImpedanceSample& s : samples) {
                    const bool in = std::abs(s.realZ - want) <= share * want &&
                                    std::abs(s.imagZ) <= share * want;
                    inARow = in ? inARow + 1 : 0;
                    last = s.realZ;
                }
                return inARow >= 20;
            },
            std::chrono::seconds(40));
        if (!ok) {
            ADD_FAILURE() << "last result " << last << " Ohm, wanted " << want << "\n"
                          << server_->log();
        }
        return ok;
    }
};

TEST_F(ImpsControlE2E, AutomaticRangeFollowsTheDeviceUnderTest) {
    ASSERT_NO_FATAL_FAILURE(startEnabledChannel("5101", "R=100"));
    ASSERT_NO_FATAL_FAILURE(subscribeBinary());
    // 3 mA: the 10 mA range, amplifier at 100 V/A.
    ASSERT_TRUE(settlesAt(100.0, 0.01));
    EXPECT_EQ(get("xports/0/tamp/0/currentgain"), "100");
    EXPECT_EQ(get("xports/0/tamp/0/voltagegain"), "1");

    // 0.3 uA: step by step down to the 10 uA range (1000 V/A times 10). Each step down waits
    // 2 s of readings below 5 % of full scale.
    const auto swapped = std::chrono::steady_clock::now();
    ASSERT_EQ(simControl(control_, "dut " + sim() + " R=1M"), "OK\n");
    ASSERT_TRUE(waitFor([&]() { return get("xports/0/tamp/0/currentgain") == "1000"; },
                        std::chrono::seconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - swapped, std::chrono::seconds(2));
    ASSERT_TRUE(waitFor([&]() { return get("xports/0/tamp/0/voltagegain") == "10"; },
                        std::chrono::seconds(30)))
        << server_->log();
    EXPECT_TRUE(near(get("sigins/0/range"), 0.1, 0.1)) << get("sigins/0/range");
    EXPECT_TRUE(settlesAt(1e6, 0.01));
    EXPECT_NE(server_->log().find("Under current "), std::string::npos);
}

// A square drive through 100 nF takes current spikes at its edges that clip the 1 mA range the
// automatic ranges stepped down to for the sine before: until the range steps up, the
// results lose most of C (12.6 nF instead of 100). Every one of them carries the current
// overload, although the status block that reports the clipping comes after the samples.
TEST_F(ImpsControlE2E, ResultsOfAClippedCurrentCarryTheOverload) {
    ASSERT_NO_FATAL_FAILURE(startEnabledChannel("5105", "R=1k||C=100n", false));
    ASSERT_NO_FATAL_FAILURE(subscribeBinary());
    const Complex want = 1.0 / Complex(1e-3, 2.0 * std::numbers::pi * 1000.0 * 100e-9);
    // 0.35 mA: from 10 mA down to 1 mA (0.1 V behind the instrument's 100 V/A).
    ASSERT_TRUE(waitFor([&]() { return near(get("imps/0/current/range"), 1e-3, 1e-6); },
                        std::chrono::seconds(30)))
        << get("imps/0/current/range");
    // A second of results on that range (the amplifier has settled, and the range holds).
    const ImpedanceSample first = settled(want, 1000.0);
    std::uint64_t lastTime = first.timeStamp;
    ASSERT_TRUE(waitFor([&]() {
        std::vector<ImpedanceSample> samples;
        reader_->read(samples, std::chrono::milliseconds(20));
        for (const ImpedanceSample& s : samples) {
            lastTime = s.timeStamp;
        }
        return lastTime - first.timeStamp >= 210'000'000;
    }));

    // Until the range has stepped up and the results are right again.
    ASSERT_EQ(set("sigouts/0/waveforms/0", "1"), "1");
    int spoiled = 0;
    int unflagged = 0;
    int inARow = 0;
    ImpedanceSample last{};
    EXPECT_TRUE(waitFor(
        [&]() {
            std::vector<ImpedanceSample> samples;
            reader_->read(samples, std::chrono::milliseconds(20));
            for (const ImpedanceSample& s : samples) {
                if (std::abs(Complex(s.realZ, s.imagZ) - want) <= 0.005 * std::abs(want)) {
                    ++inARow;
                    continue;
                }
                inARow = 0;
                if (std::abs(Complex(s.realZ, s.imagZ) - want) > 0.02 * std::abs(want)) {
                    ++spoiled;
                    if ((s.flags & ImpedanceFlag::currentOverload) == 0) {
                        ++unflagged;
                        last = s;
                    }
                }
            }
            return spoiled > 0 && inARow >= 20;
        },
        std::chrono::seconds(40)))
        << spoiled << " spoiled results";
    EXPECT_EQ(unflagged, 0) << "e.g. " << Complex(last.realZ, last.imagZ) << " Ohm, C "
                            << last.param1 << " F, flags 0x" << std::hex << last.flags;
    // The range stepped up.
    EXPECT_TRUE(near(get("imps/0/current/range"), 1e-2, 1e-6)) << get("imps/0/current/range");
}

// The drive as a lab sets the channel up before enabling it, run after run on one instrument:
// the OUTPUT/AMPLITUDE written first is what the channel drives with, whatever AUTO/OUTPUT
// says, and the channel switches on a drive it finds off (as on a fresh instrument, or left by
// an earlier program) also with AUTO/OUTPUT 0: its records give the device's impedance, not
// NaN.
TEST_F(ImpsControlE2E, TheDriveTakesTheAmplitudeWrittenBeforeEnableInEitherAutoOutputMode) {
    ASSERT_NO_FATAL_FAILURE(start("5106", {"--dut", "R=1k||C=100n", "--xport", "0=tamp"}));
    ASSERT_TRUE(waitFor([&]() { return get("xports/0/tamp/available") == "1"; })) << server_->log();
    ASSERT_NO_FATAL_FAILURE(waitUntilChannelReady());
    set("imps/0/freq", "1000");
    set("imps/0/demod/rate", "200");
    ASSERT_EQ(set("imps/0/model", "0"), "0");
    ASSERT_NO_FATAL_FAILURE(subscribeBinary());
    const Complex want = 1.0 / Complex(1e-3, 2.0 * std::numbers::pi * 1000.0 * 100e-9);
    // No flag that doubts a record: overloads, underflows, an unknown overload, open terminals.
    constexpr std::uint32_t kDoubts =
        0xF0 | ImpedanceFlag::overloadUnknown | ImpedanceFlag::openDetected;
    struct Run {
        const char* autoOutput;
        const char* amplitude;
    };
    for (const Run run : {Run{"0", "0.1"}, Run{"1", "0.05"}, Run{"0", "0.2"}}) {
        SCOPED_TRACE(std::string("AUTO/OUTPUT ") + run.autoOutput + ", OUTPUT/AMPLITUDE " +
                     run.amplitude);
        const double amplitude = std::strtod(run.amplitude, nullptr);
        ASSERT_EQ(set("imps/0/enable", "0"), "0");
        ASSERT_EQ(set("sigouts/0/enables/0", "0"), "0");
        ASSERT_EQ(set("imps/0/auto/output", run.autoOutput), run.autoOutput);
        ASSERT_TRUE(near(set("imps/0/output/amplitude", run.amplitude), amplitude, 1e-6));
        ASSERT_EQ(set("imps/0/enable", "1"), "1");
        // The records of this run carry its drive amplitude, and settle on the impedance.
        ImpedanceSample first{};
        EXPECT_TRUE(waitFor(
            [&]() {
                std::vector<ImpedanceSample> samples;
                reader_->read(samples, std::chrono::milliseconds(20));
                for (const ImpedanceSample& s : samples) {
                    if (std::abs(s.drive - amplitude) <= 1e-5) {
                        first = s;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(20)))
            << "drive " << first.drive;
        const ImpedanceSample s = settled(want, 1000.0, 0.005, std::chrono::seconds(40), kDoubts);
        EXPECT_TRUE(std::isfinite(s.realZ) && std::isfinite(s.imagZ));
        EXPECT_NEAR(s.drive, amplitude, 1e-5);
        EXPECT_EQ(get("sigouts/0/enables/0"), "1");
        EXPECT_TRUE(near(get("sigouts/0/amplitudes/0"), amplitude, 1e-4));
        EXPECT_TRUE(near(get("imps/0/output/amplitude"), amplitude, 1e-4));
    }
}

TEST_F(ImpsControlE2E, AutomaticBandwidthSetsTheDemodulatorsTimeConstant) {
    ASSERT_NO_FATAL_FAILURE(startEnabledChannel("5102", "R=1k"));
    // The time constant the demodulators take is the nearest their filter register holds:
    // within 1.1 % at these values.
    for (double f : {100.0, 10000.0, 300.0}) {
        ASSERT_TRUE(near(set("imps/0/freq", std::to_string(f)), f, 1e-9));
        const double tc = autoTimeConstant(f, 100.0, 60.0);
        for (const char* node :
             {"demods/0/timeconstant", "demods/3/timeconstant", "imps/0/demod/timeconstant"}) {
            EXPECT_TRUE(waitFor([&]() { return near(get(node), tc, 0.012); }))
                << node << " at " << f << " Hz: " << get(node) << ", wanted " << tc;
        }
        EXPECT_TRUE(near(get("oscs/0/freq"), f, 1e-6));
    }
}

// An IMPS write and a device node that must read back the value given.
struct SettingRow {
    const char* imps;
    const char* value;
    const char* node;
    double expected;
    double share;  // tolerance, as a share of the expected value
};

TEST_F(ImpsControlE2E, SettingsReachTheDeviceNodes) {
    ASSERT_NO_FATAL_FAILURE(startEnabledChannel("5103", "R=1k"));
    // Enabling configured the inputs: the voltage input differential, neither at 50 Ohm.
    EXPECT_TRUE(waitFor([&]() { return get("sigins/1/diff") == "1"; }));
    EXPECT_EQ(get("sigins/1/imp50"), "0");
    EXPECT_EQ(get("sigins/0/diff"), "0");
    // ... and the demodulators and the drive: both demodulators on, no phase shift, the
    // oscillator at FREQ, the output enabled at OUTPUT/AMPLITUDE (0.3 unless written).
    for (const auto& setting :
         {std::pair{"demods/0/enable", 1.0}, std::pair{"demods/3/enable", 1.0},
          std::pair{"demods/3/phaseshift", 0.0}, std::pair{"oscs/0/freq", 1000.0},
          std::pair{"sigouts/0/enables/0", 1.0}, std::pair{"sigouts/0/amplitudes/0", 0.3}}) {
        // Plain variables: clang before 16 cannot capture a structured binding.
        const std::string node = setting.first;
        const double want = setting.second;
        EXPECT_TRUE(waitFor([&]() { return near(get(node), want, 1e-3); }))
            << node << " reads " << get(node);
    }
    const SettingRow rows[] = {
        {"demod/harmonic", "2", "demods/0/harmonic", 2, 0},
        {"demod/harmonic", "2", "demods/3/harmonic", 2, 0},
        {"demod/order", "4", "demods/0/order", 4, 0},
        {"demod/order", "4", "demods/3/order", 4, 0},
        {"demod/sinc", "1", "demods/3/sinc", 1, 0},
        // (sinc filtering snaps the oscillator to the sample rate: off again for FREQ below)
        {"demod/sinc", "0", "demods/0/sinc", 0, 0},
        {"auto/bw", "0", nullptr, 0, 0},
        // Time constant and rate as near as the filter and rate registers come.
        {"demod/timeconstant", "0.001", "demods/0/timeconstant", 0.001, 2e-3},
        {"demod/timeconstant", "0.001", "demods/3/timeconstant", 0.001, 2e-3},
        {"demod/rate", "450", "demods/3/rate", 450, 1e-2},
        {"demod/oscselect", "1", "demods/0/oscselect", 1, 0},
        {"demod/oscselect", "1", "demods/3/oscselect", 1, 0},
        {"freq", "2000", "oscs/1/freq", 2000, 1e-6},
        {"output/amplitude", "0.5", "sigouts/0/amplitudes/0", 0.5, 1e-3},
        {"output/range", "10", "sigouts/0/range", 10, 1e-3},
        {"output/on", "0", "sigouts/0/on", 0, 0},
        {"auto/output", "0", nullptr, 0, 0},
        {"output/amplitude", "0.25", "sigouts/0/amplitudes/0", 0.25, 1e-3},
        {"auto/output", "1", "sigouts/0/amplitudes/0", 0.25, 1e-3},
        {"bias/value", "0.2", nullptr, 0, 0},
        {"bias/enable", "1", "sigouts/0/offset", 0.2, 1e-2},
        {"ac", "1", "sigins/1/ac", 1, 0},
        {"auto/inputrange", "0", nullptr, 0, 0},
        {"current/range", "1", "sigins/0/range", 1, 0.1},
        {"voltage/range", "0.3", "sigins/1/range", 0.3, 0.1},
        {"voltage/inputselect", "0", "demods/3/adcselect", 0, 0},
        {"current/inputselect", "1", "demods/0/adcselect", 1, 0},
        {"application", "1", "oscs/1/freq", 0, 0},
        {"application", "1", "sigouts/0/amplitudes/0", 0, 0},
    };
    for (const SettingRow& row : rows) {
        const std::string imps = std::string("imps/0/") + row.imps;
        EXPECT_FALSE(set(imps, row.value).empty()) << imps;
        if (row.node == nullptr) {
            continue;
        }
        EXPECT_TRUE(waitFor([&]() {
            const std::string text = get(row.node);
            return row.share == 0
                       ? (!text.empty() && std::strtod(text.c_str(), nullptr) == row.expected)
                       : near(text, row.expected, row.share);
        })) << imps
            << " = " << row.value << ": " << row.node << " reads " << get(row.node);
    }
}

// The sinc filter switched on and FREQ 0 written at once: the FREQ answered is the one the
// oscillator takes (the sinc filter's snap of the oscillator as it stood does not replace it),
// and APPLICATION 0 then sets FREQ 1000 with the sinc filter off.
TEST_F(ImpsControlE2E, ApplicationZeroAfterTheSincFilterAndFreqZeroSetsFreq1000) {
    ASSERT_NO_FATAL_FAILURE(startEnabledChannel("5105", "R=1k"));
    ASSERT_FALSE(set("imps/0/freq", "1000000").empty());
    EXPECT_TRUE(waitFor([&]() { return near(get("oscs/0/freq"), 1e6, 1e-9); }));
    ASSERT_EQ(set("imps/0/demod/sinc", "1"), "1");
    ASSERT_EQ(set("imps/0/freq", "0"), "0.00000");
    EXPECT_TRUE(waitFor([&]() { return get("demods/0/sinc") == "1"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(get("imps/0/freq"), "0.00000");
    EXPECT_EQ(get("oscs/0/freq"), "0.00000");
    ASSERT_EQ(set("imps/0/application", "0"), "0");
    EXPECT_TRUE(waitFor([&]() { return get("demods/0/sinc") == "0"; }));
    EXPECT_TRUE(waitFor([&]() { return near(get("oscs/0/freq"), 1000.0, 1e-9); }))
        << get("oscs/0/freq");
    EXPECT_EQ(get("imps/0/freq"), "1000.00000");
}

TEST_F(ImpsControlE2E, BadInputSelectsAndOrdersAreAnsweredAndApplyToNothing) {
    ASSERT_NO_FATAL_FAILURE(startEnabledChannel("5104", "R=1k"));
    ASSERT_TRUE(waitFor([&]() { return get("demods/3/adcselect") == "1"; }));
    EXPECT_EQ(set("imps/0/voltage/inputselect", "7"), "7");
    EXPECT_TRUE(waitFor([&]() {
        return server_->log().find("Impedance voltage input select exceeds number of sigins.") !=
               std::string::npos;
    }));
    EXPECT_EQ(set("imps/0/current/inputselect", "-1"), "-1");
    EXPECT_EQ(set("imps/0/demod/order", "0"), "1");
    EXPECT_EQ(set("imps/0/demod/order", "12"), "8");
    // The server goes on serving, and the demodulators kept their inputs.
    EXPECT_EQ(get("demods/3/adcselect"), "1");
    EXPECT_EQ(get("demods/0/adcselect"), "0");
    EXPECT_TRUE(waitFor([&]() { return get("demods/0/order") == "8"; }));
}

}  // namespace
}  // namespace trlab::e2e
