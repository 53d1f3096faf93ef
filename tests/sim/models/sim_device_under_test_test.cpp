#include "sim/models/sim_device_under_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "sim/models/sim_converter_model.h"
#include "sim/models/sim_io_model.h"

namespace trlab {
namespace {

using Complex = std::complex<double>;
constexpr double kPi = std::numbers::pi;

Complex zOf(const std::string& text, double f) {
    std::string error;
    auto dut = SimDeviceUnderTest::parse(text, error);
    EXPECT_TRUE(dut.has_value()) << text << ": " << error;
    return dut ? dut->impedance(f) : Complex(NAN, NAN);
}

TEST(SimDeviceUnderTest, NetworksAndTheirImpedance) {
    const double f = 1000;
    const double w = 2 * kPi * f;
    const Complex rParallelC = 1000.0 / Complex(1, w * 1000 * 100e-9);
    struct Case { const char* text; Complex expected; };
    const Case cases[] = {
        {"R=1k", {1000, 0}},
        {"R=1k||C=100n", rParallelC},
        {" r = 1e3 || c=0.1u ", rParallelC},
        {"R=10+L=1m", {10, w * 1e-3}},
        {"R=100+C=1u", {100, -1 / (w * 1e-6)}},
        {"R=1k||R=1k+R=10", {510, 0}},      // "||" binds tighter than "+"
        {"R=1k||(R=1k+R=10)", {1000.0 * 1010 / 2010, 0}},
        {"L=1m||C=1u", 1.0 / (1.0 / Complex(0, w * 1e-3) + Complex(0, w * 1e-6))},
        {"R=2.2M", {2.2e6, 0}},
    };
    for (const Case& c : cases) {
        Complex z = zOf(c.text, f);
        EXPECT_NEAR(z.real(), c.expected.real(), 1e-9 * std::abs(c.expected)) << c.text;
        EXPECT_NEAR(z.imag(), c.expected.imag(), 1e-9 * std::abs(c.expected)) << c.text;
    }
    // At 0 Hz a capacitor is open and an inductor a short.
    EXPECT_EQ(zOf("R=1k||C=100n", 0), Complex(1000, 0));
    EXPECT_EQ(zOf("R=1k||L=1m", 0), Complex(0, 0));
    EXPECT_TRUE(std::isinf(zOf("R=1k+C=1u", 0).real()));
}

TEST(SimDeviceUnderTest, BadTextIsRefusedWithAReason) {
    const std::vector<std::string> texts = {"", "R", "R=", "R=abc", "X=1k", "R=1k||", "R=1k)", "(R=1k",
                             "R=-5", "R=0", "R=1e999", "R=1k C=1n",
                             std::string(300, 'R'), std::string(40, '(') + "R=1" +
                                                        std::string(40, ')')};
    for (const std::string& text : texts) {
        std::string error;
        EXPECT_FALSE(SimDeviceUnderTest::parse(text, error).has_value()) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(SimDeviceUnderTest, ChannelSignalsFollowOhmsLaw) {
    std::string error;
    auto dut = SimDeviceUnderTest::parse("R=1k||C=100n", error);
    ASSERT_TRUE(dut);
    const double f = 10000;
    SimImpedanceSignals s = SimImpedanceChannelSignals(*dut, 0.3, f, 1000);
    const Complex z = s.voltageInput / (s.currentInput / 1000.0);
    EXPECT_NEAR(std::abs(z - dut->impedance(f)), 0, 1e-9);
    // Both inputs read inverted, so their ratio is still Z while each alone is minus the
    // voltage and minus the current (what an impedance channel's default inversions undo).
    EXPECT_EQ(s.voltageInput, Complex(-0.3, 0));
    EXPECT_NEAR(std::abs(s.currentInput + 0.3 / dut->impedance(f) * 1000.0), 0, 1e-12);
    auto open = SimDeviceUnderTest::parse("C=1n", error);
    EXPECT_EQ(SimImpedanceChannelSignals(*open, 0.3, 0, 1000).currentInput, Complex(0, 0));
}

TEST(SimDeviceUnderTest, WiredInputsSeeVoltageAndAmplifiedCurrent) {
    std::string error;
    auto dut = SimDeviceUnderTest::parse("R=1k||C=100n", error);
    ASSERT_TRUE(dut);
    SimTestSignal drive;
    drive.amplitude = 0.5;
    drive.frequency = 1000;
    drive.phase = 0.25;
    drive.noise = 1e-6;
    const Complex z = dut->impedance(1000);
    const SimTestSignal voltage = SimImpedanceInputSignal(*dut, drive, kSimDutVoltageInput, 1000);
    const SimTestSignal current = SimImpedanceInputSignal(*dut, drive, kSimDutCurrentInput, 1000);
    const auto phasor = [](const SimTestSignal& s) { return std::polar(s.amplitude, s.phase); };
    const Complex driven = std::polar(0.5, 0.25);
    EXPECT_NEAR(std::abs(phasor(voltage) + driven), 0, 1e-12);
    EXPECT_NEAR(std::abs(phasor(current) + driven / z * 1000.0), 0, 1e-12);
    EXPECT_EQ(current.frequency, 1000);
    EXPECT_EQ(current.noise, 1e-6);
    EXPECT_EQ(SimImpedanceInputSignal(*dut, drive, 2, 1000).amplitude, 0.5);
}

TEST(SimDeviceUnderTest, ADriveOfSeveralSinusoidsPassesEachAtItsFrequency) {
    std::string error;
    auto dut = SimDeviceUnderTest::parse("R=1k||C=100n", error);
    ASSERT_TRUE(dut);
    // A negative amplitude is a sinusoid half a turn on.
    const std::vector<SimTestSignal> drive{{.amplitude = 0.3, .frequency = 1000},
                                           {.amplitude = -0.1, .frequency = 3000}};
    const auto current = SimImpedanceInputSignals(*dut, drive, kSimDutCurrentInput, 100);
    ASSERT_EQ(current.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        const Complex want = -drive[k].amplitude / dut->impedance(drive[k].frequency) * 100.0;
        EXPECT_NEAR(std::abs(std::polar(current[k].amplitude, current[k].phase) - want), 0,
                    1e-12);
        EXPECT_EQ(current[k].frequency, drive[k].frequency);
    }
    EXPECT_NEAR(SimPeakOf(SimImpedanceInputSignals(*dut, drive, kSimDutVoltageInput, 100)), 0.4,
                1e-12);
    EXPECT_EQ(SimPeakOf({}), 0.0);
}

TEST(SimDeviceUnderTest, ASquareDriveReachesTheInputsAsTheNetworksStepResponse) {
    // The wave each input sees in time against the network's own answer to the square wave's
    // edges, in steady state (d: how much of a step is left half a period later): across R the
    // square itself; through R + C the tilted square of a high-pass; through R + L the rounded
    // square of a low-pass, which never reaches the level A / R.
    const double gain = 100.0;
    struct Case {
        const char* network;
        double frequency, amplitude;
        double corner;  // Hz
        bool highPass;  // else low-pass (or, at corner 0, R alone)
        double resistance;
    };
    const Case cases[] = {
        {"R=1k", 1000, 0.85, 0, true, 1000},
        {"R=1k", 37, 0.95, 0, true, 1000},
        {"R=100+C=1u", 500, 0.5, 1 / (2 * kPi * 100 * 1e-6), true, 100},
        {"R=100+C=1u", 2000, 0.5, 1 / (2 * kPi * 100 * 1e-6), true, 100},
        {"R=100+C=1u", 20000, 0.5, 1 / (2 * kPi * 100 * 1e-6), true, 100},
        {"R=10+L=1m", 100, 0.5, 10 / (2 * kPi * 1e-3), false, 10},
        {"R=10+L=1m", 1000, 0.5, 10 / (2 * kPi * 1e-3), false, 10},
        {"R=10+L=1m", 10000, 0.5, 10 / (2 * kPi * 1e-3), false, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.network << " at " << c.frequency << " Hz");
        std::string error;
        const auto dut = SimDeviceUnderTest::parse(c.network, error);
        ASSERT_TRUE(dut) << error;
        const std::vector<SimTestSignal> drive{
            {.amplitude = c.amplitude, .frequency = c.frequency, .phase = 0.4, .square = true}};
        const double level = c.amplitude / c.resistance * gain;
        const double d = c.corner > 0 ? std::exp(-kPi * c.corner / c.frequency) : 0.0;
        const double peak = c.corner == 0 ? level
                            : c.highPass  ? 2 * level / (1 + d)
                                          : level * (1 - d) / (1 + d);
        const auto current = SimImpedanceInputSignals(*dut, drive, kSimDutCurrentInput, gain);
        const auto voltage = SimImpedanceInputSignals(*dut, drive, kSimDutVoltageInput, gain);
        // The voltage input sees the drive's square wave, inverted, as it is.
        ASSERT_EQ(voltage.size(), 1u);
        EXPECT_TRUE(voltage[0].square);
        EXPECT_EQ(voltage[0].amplitude, -c.amplitude);
        double highest = 0.0, lowest = 0.0;
        for (double x = 0.0; x < 1.0; x += 1e-4) {
            const double v = SimSinusoidsAt(current, x / c.frequency);
            highest = std::max(highest, v);
            lowest = std::min(lowest, v);
        }
        EXPECT_NEAR(highest, peak, 0.02 * peak);
        EXPECT_NEAR(lowest, -peak, 0.02 * peak);
        // A demodulator sees the fundamental the network gives it.
        const Complex want = -4 / kPi * c.amplitude / dut->impedance(c.frequency) * gain;
        Complex fundamental = 0.0;
        for (const SimTestSignal& line : SimSinusoidsOf(current)) {
            if (std::fabs(line.frequency - c.frequency) < 1e-9) {
                fundamental += std::polar(line.amplitude, line.phase - 0.4);
            }
        }
        EXPECT_NEAR(std::abs(fundamental - want), 0.0, 1e-9 * std::abs(want));
    }
    // Across R alone the current is the square wave too.
    std::string error;
    const auto r = SimDeviceUnderTest::parse("R=1k", error);
    const auto current = SimImpedanceInputSignals(
        *r, {{.amplitude = 0.85, .frequency = 1000, .square = true}}, kSimDutCurrentInput, gain);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_TRUE(current[0].square);
    EXPECT_NEAR(current[0].amplitude, -0.085, 1e-15);
    // A capacitor without series resistance takes an unbounded current at each edge: the
    // harmonics alone, whose sum reaches far beyond the level a sine of that amplitude would.
    const auto c = SimDeviceUnderTest::parse("R=1k||C=100n", error);
    const auto spikes = SimImpedanceInputSignals(
        *c, {{.amplitude = 0.5, .frequency = 1000, .square = true}}, kSimDutCurrentInput, gain);
    EXPECT_EQ(spikes.size(), (kSimDutSquareHarmonics + 1) / 2);
    EXPECT_GT(SimPeakOf(spikes), 10 * 0.5 / 1000 * gain);
}

// The output's offset drives the network too: through a resistance the current input sees
// the level's current, inverted; where the network is a short at DC (an inductor) the current
// has no bound and the converter clips it at its range, with the level's sign inverted,
// whatever waves run beside it (with the level or not repeating with each other), its extremes
// at full scale and every line it passes finite. A demodulator at 0 Hz reads what passes in Y.
TEST(SimDeviceUnderTest, ADcDriveReachesTheCurrentInputAndAShortClipsIt) {
    struct Case {
        const char* network;
        std::vector<SimTestSignal> drive;
        double level;  // what the converter passes on its 1 V range
    };
    const SimTestSignal offset{.amplitude = 0.25, .frequency = 0.0};
    const SimTestSignal negative{.amplitude = -0.25, .frequency = 0.0};
    const SimTestSignal sine = SimSineLine({.amplitude = 0.1, .frequency = 1000.0});
    const SimTestSignal other =
        SimSineLine({.amplitude = 0.1, .frequency = 1000.0 * std::numbers::sqrt2});
    const Case cases[] = {
        {"R=1k", {offset}, -0.025},  // 0.25 mA at 100 V/A
        {"R=1k||C=100n", {negative}, 0.025},
        {"L=1m", {offset}, -1.0},
        {"L=1m", {negative}, 1.0},
        {"R=10||L=1m", {offset, sine}, -1.0},
        {"L=1m", {offset, sine, other}, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.network) + ", " + std::to_string(c.drive.size()) + " lines");
        std::string error;
        const auto dut = SimDeviceUnderTest::parse(c.network, error);
        ASSERT_TRUE(dut) << error;
        const auto current = SimImpedanceInputSignals(*dut, c.drive, kSimDutCurrentInput, 100.0);
        const std::vector<SimTestSignal> passed = SimConverterLines(current, 1.0);
        double dc = 0.0;
        for (const SimTestSignal& line : passed) {
            ASSERT_TRUE(std::isfinite(line.amplitude) && std::isfinite(line.phase));
            if (line.frequency == 0.0) {
                dc += line.amplitude * std::cos(line.phase);
            }
        }
        EXPECT_NEAR(dc, c.level, 1e-12);
        const SimSignalSpan span = SimSpanDuring(current, 0.0, 0.1);
        EXPECT_EQ(SimClips(span, 1.0), std::fabs(c.level) == 1.0);
        const SimConverterExtremes extremes =
            SimConverterExtremesOf(span.lowest, span.highest, 1.0);
        EXPECT_EQ(extremes.min, std::lround(127 * c.level));
        EXPECT_EQ(extremes.max, std::lround(127 * c.level));
        const SimDemodSetup atZero{.referenceFrequency = 0.0, .order = 1, .timeConstant = 0.01};
        EXPECT_NEAR(std::abs(SimDemodReading(passed, atZero, 0.5, 0.0) -
                             Complex(0.0, std::numbers::sqrt2 * c.level)),
                    0.0, 1e-12);
    }
}

}  // namespace
}  // namespace trlab
