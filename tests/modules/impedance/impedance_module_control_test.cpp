// The impedance module's automatic range and bandwidth and the settings changes, seen as
// the device node writes the module makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "device/hw_time_constant.h"
#include "modules/impedance/impedance_bandwidth.h"
#include "modules/impedance/impedance_features.h"
#include "modules/impedance/server_module_impedance.h"
#include "modules/module_log.h"
#include "modules/module_param_ids.h"
#include "modules/recording_node_wrapper.h"

namespace trlab {
namespace {

// Whether an integer write of `value` to `path` is among `writes`.
bool wrote(const std::vector<testing::NodeWrite>& writes, const std::string& path,
           std::int64_t value) {
    return std::any_of(writes.begin(), writes.end(), [&](const testing::NodeWrite& w) {
        return w.path == path && w.integer == value;
    });
}

constexpr std::int64_t kSecond = 1'000'000'000;
using Complex = std::complex<double>;

// Channel 0 of a device with six demodulators (current 0 on input 0, voltage 3 on input 1),
// enabled in automatic range mode, writes recorded by path; the host clock is the test's.
class ImpedanceControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        module = std::make_shared<ServerModuleImpedance>("dev77", 0, testing::impedanceFeatures(2),
                                                         "KT5");
        module->setClock([this] { return now; });
        module->setTarget(std::make_shared<TargetNodeWrapperImpedance>());
        module->setNodeWrapperMap(testing::recordingMap(module->getNodePaths(), writes));
        module->setParamBool(kModuleImpsEnable, 0, 0, true);
        flush();
    }

    // Writes what is pending; the latest value written to each path.
    std::map<std::string, double> flush() {
        writes.clear();
        module->updateDeviceNodes();
        std::map<std::string, double> latest;
        for (const auto& w : writes) {
            latest[w.path.substr(std::string("/DEV77").size())] =
                w.kind == "double" ? w.number : static_cast<double>(w.integer);
        }
        return latest;
    }
    // Both converter extremes of input `adc` (share of full scale), as STATUS reports them.
    void extremes(std::uint64_t adc, double min, double max) {
        module->setParamDouble(kModuleAdcMin, adc, 0, min);
        module->setParamDouble(kModuleAdcMax, adc, 0, max);
    }
    // The flags of the one result of a paired sample at `ts` (both demodulators), the gate open.
    std::uint32_t flagsOf(std::uint64_t ts) {
        module->gate() = TimestampGate{};
        module->onDemodSample(QXDemodSample{.timeStamp = ts, .x = 1, .y = 0}, 3);
        module->onDemodSample(QXDemodSample{.timeStamp = ts, .x = 1, .y = 0}, 0);
        module->processSamples();
        auto target = std::dynamic_pointer_cast<TargetNodeWrapperImpedance>(module->getTarget());
        EXPECT_EQ(target->samples.size(), 1u);
        return target->samples.empty() ? 0u : target->samples[0].flags;
    }
    void tick() {
        now += kSecond + 1;
        module->processSamples();
    }
    bool logged(logging::severity_level severity, const std::string& text) {
        const auto texts = log.texts(severity);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    std::int64_t int64Param(int paramId) {
        return static_cast<SLocalParam<std::int64_t>*>(module->params().find({paramId, 0, 0}))
            ->value;
    }

    testing::ModuleLog log;
    std::int64_t now = 1;
    std::vector<testing::NodeWrite> writes;
    std::shared_ptr<ServerModuleImpedance> module;
};

TEST_F(ImpedanceControlTest, EnablingInAutomaticModeAppliesTheLargestRanges) {
    EXPECT_EQ(module->currentRangeIndex(), 3u);
    EXPECT_EQ(module->voltageRangeIndex(), 3u);
    EXPECT_EQ(int64Param(54), 100);  // CURRENTGAIN of the 10 mA range
    EXPECT_EQ(int64Param(56), 1);
    // Amplifier gain 100, current inverted on this family.
    EXPECT_DOUBLE_EQ(module->currentScale(), -0.01);
    EXPECT_DOUBLE_EQ(module->voltageScale(), -1.0);
    // The gate covers the settling of both amplifier gains that moved.
    EXPECT_DOUBLE_EQ(module->gate().pendingDuration(), 2.5);
}

// An amplifier found after the channel was enabled runs its power-on settings, and the
// settings the channel gave before were only echoed: they go out again, also where the
// mirrors already hold them, and a report of the old settings before they went out does not
// replace them.
TEST_F(ImpedanceControlTest, AnAmplifierThatAppearsGetsTheRangesSettingsAgain) {
    ASSERT_EQ(int64Param(54), 100);
    ASSERT_EQ(flush().count("/XPORTS/0/TAMP/0/CURRENTGAIN"), 0u);  // given at enabling
    module->setParamBool(kModuleTAmpAvailable, 0, 0, true);        // XPORTS/0/TAMP/AVAILABLE
    // The amplifier's report of its power-on 1 k, older than the settings not sent yet.
    module->setParamInt64(kModuleTAmpCurrentGain, 0, 0, 1000);
    EXPECT_EQ(int64Param(54), 100);
    auto written = flush();
    EXPECT_EQ(written.at("/XPORTS/0/TAMP/0/CURRENTGAIN"), 100);
    EXPECT_EQ(written.at("/XPORTS/0/TAMP/0/VOLTAGEGAIN"), 1);
    EXPECT_EQ(written.count("/XPORTS/0/TAMP/0/OFFSET"), 1u);
    EXPECT_DOUBLE_EQ(module->currentScale(), -0.01);
    // Once they went out, a report is taken as it comes.
    module->setParamInt64(kModuleTAmpCurrentGain, 0, 0, 1000);
    EXPECT_DOUBLE_EQ(module->currentScale(), -1e-3);
    module->setParamInt64(kModuleTAmpCurrentGain, 0, 0, 100);

    // Going away sets nothing; neither does an amplifier on a disabled channel.
    module->setParamBool(kModuleTAmpAvailable, 0, 0, false);
    EXPECT_EQ(flush().count("/XPORTS/0/TAMP/0/CURRENTGAIN"), 0u);
    module->setParamBool(kModuleImpsEnable, 0, 0, false);
    flush();
    module->setParamBool(kModuleTAmpAvailable, 0, 0, true);
    EXPECT_EQ(flush().count("/XPORTS/0/TAMP/0/CURRENTGAIN"), 0u);
}

TEST_F(ImpedanceControlTest, CurrentRangeStepsDownAfterTheWaitAndUpAtOnce) {
    module->setParamBool(kModuleTAmpAvailable, 0, 0,
                         true);  // an amplifier, whose gains the steps switch
    flush();
    auto step = [&](double x, std::int64_t advance) {
        now += advance;
        extremes(0, -x, x);
    };
    step(0.01, 0);  // arms the 2 s wait
    step(0.01, kSecond);
    EXPECT_EQ(module->currentRangeIndex(), 3u);
    step(0.01, kSecond + 1);  // just over 2 s: 10 mA -> 1 mA
    ASSERT_EQ(module->currentRangeIndex(), 2u);
    EXPECT_TRUE(logged(logging::status, "Under current 0.01A. Range change needed. Found 0.001V."));
    EXPECT_EQ(int64Param(54), 1000);
    EXPECT_DOUBLE_EQ(module->currentScale(), -1e-3);
    module->gate().isGated(0);  // the gate starts; the next request is on its own
    auto written = flush();
    EXPECT_EQ(written.count("/SIGINS/0/RANGE"), 0u);  // 1 V on both ranges
    EXPECT_EQ(written.at("/XPORTS/0/TAMP/0/CURRENTGAIN"), 1000);

    step(0.01, 0);  // the next wait
    step(0.01, 2 * kSecond + 1);
    ASSERT_EQ(module->currentRangeIndex(), 1u);
    EXPECT_DOUBLE_EQ(flush().at("/SIGINS/0/RANGE"), static_cast<double>(0.1F));

    // Over range: up at once (once the wait the step's second report armed is over), then
    // held off for 0.5 s.
    step(0.8, 2 * kSecond + 1);
    EXPECT_EQ(module->currentRangeIndex(), 2u);
    EXPECT_TRUE(logged(logging::status, "Over current 0.8A. Range change needed. Found 0.001V."));
    EXPECT_DOUBLE_EQ(module->gate().pendingDuration(), 0.5);  // no amplifier setting moved
    EXPECT_DOUBLE_EQ(flush().at("/SIGINS/0/RANGE"), 1.0);
    step(0.8, kSecond / 5);
    EXPECT_EQ(module->currentRangeIndex(), 2u);
}

TEST_F(ImpedanceControlTest, VoltageOverRangeAtHalfScaleAndOverloadFlag) {
    extremes(1, -0.01, 0.01);  // arms the wait
    now += 2 * kSecond + 1;
    extremes(1, -0.01, 0.01);  // steps down, and its second report arms the next wait
    ASSERT_EQ(module->voltageRangeIndex(), 2u);
    EXPECT_DOUBLE_EQ(flush().at("/SIGINS/1/RANGE"), 1.0);
    now += 2 * kSecond + 1;
    extremes(1, -0.6, 0.6);  // over 0.5 for the voltage input
    EXPECT_EQ(module->voltageRangeIndex(), 3u);
    EXPECT_TRUE(logged(logging::status, "Over voltage 0.6V. Range change needed. Found 1.5V."));
    // Beyond 0.98 of full scale the input is overloaded: results carry the flag.
    extremes(1, -0.99, 0.5);
    module->gate().isGated(0);  // the range changes' gate, from timestamp 0
    module->onDemodSample(QXDemodSample{.timeStamp = 1 << 30, .x = 1, .y = 0}, 3);
    module->onDemodSample(QXDemodSample{.timeStamp = 1 << 30, .x = 1, .y = 0}, 0);
    module->processSamples();
    auto target = std::dynamic_pointer_cast<TargetNodeWrapperImpedance>(module->getTarget());
    ASSERT_EQ(target->samples.size(), 1u);
    EXPECT_NE(target->samples[0].flags & ImpedanceFlag::voltageOverload, 0u);
}

// A clipped input reports the very extremes (-1 and 1) the module starts from; an extreme
// never reported counts for nothing.
TEST_F(ImpedanceControlTest, ClippedInputsFlagTheirOverloadFromTheFirstReport) {
    module->setParamDouble(kModuleAdcMax, 1, 0,
                           0.5);  // the voltage input's maximum; its minimum unknown
    EXPECT_EQ(flagsOf(1) & ImpedanceFlag::voltageOverload, 0u);
    extremes(0, -1.0, 1.0);  // the current input clipped
    EXPECT_NE(flagsOf(2) & ImpedanceFlag::currentOverload, 0u);
    extremes(0, -0.5, 0.5);
    EXPECT_EQ(flagsOf(3) & ImpedanceFlag::currentOverload, 0u);
    // In the current-only mode too.
    extremes(0, -1.0, 1.0);
    module->setParamInt64(kModuleImpsMode, 0, 0, 1);
    module->gate() = TimestampGate{};
    module->onDemodSample(QXDemodSample{.timeStamp = 4, .x = 1, .y = 0, .frequency = 1000}, 0);
    module->processSamples();
    auto target = std::dynamic_pointer_cast<TargetNodeWrapperImpedance>(module->getTarget());
    ASSERT_EQ(target->samples.size(), 1u);
    EXPECT_NE(target->samples[0].flags & ImpedanceFlag::currentOverload, 0u);
}

// An extreme belongs to its converter, whichever demodulators read it: both read converter 0
// while the channel is off (a client wrote the voltage demodulator's ADCSELECT back to 0), and
// enabling finds the current input's converter as it stands; in the current-only mode, where
// the voltage demodulator is left on converter 0 too, the current range follows it.
TEST_F(ImpedanceControlTest, ExtremesReachEveryInputThatReadsTheirConverter) {
    const auto currentOverloaded = [&](std::uint64_t ts) {
        return (flagsOf(ts) & ImpedanceFlag::currentOverload) != 0;
    };
    module->setParamBool(kModuleImpsEnable, 0, 0, false);
    module->setParamInt64(kModuleDemodAdcSelect, 3, 0, 0);  // DEMODS/3/ADCSELECT
    extremes(0, -1.0, 1.0);
    module->setParamBool(kModuleImpsEnable, 0, 0, true);
    EXPECT_TRUE(currentOverloaded(1));
    // Clipped while the channel ran; off, converter 0 the voltage demodulator's again, quiet.
    module->setParamBool(kModuleImpsEnable, 0, 0, false);
    module->setParamInt64(kModuleDemodAdcSelect, 3, 0, 0);
    extremes(0, -0.01, 0.01);
    module->setParamBool(kModuleImpsEnable, 0, 0, true);
    EXPECT_FALSE(currentOverloaded(2));

    module->setParamInt64(kModuleImpsMode, 0, 0,
                          1);  // MODE 1: the voltage demodulator stays where it is
    module->setParamInt64(kModuleDemodAdcSelect, 3, 0, 0);
    now += 2 * kSecond + 1;  // past the hold-off of the ranges that MODE applied
    extremes(0, -0.01, 0.02);  // arms the 2 s wait
    now += 2 * kSecond + 1;
    extremes(0, -0.01, 0.01);
    EXPECT_EQ(module->currentRangeIndex(), 2u);
}

// STATUS reports an extreme when it changes from 0: an input too quiet for one converter step
// is never reported, and the automatic range must still step down for it.
TEST_F(ImpedanceControlTest, ExtremesNeverReportedCountAsAQuietInput) {
    tick();  // arms the wait
    tick();
    tick();
    EXPECT_EQ(module->currentRangeIndex(), 2u);
    EXPECT_EQ(module->voltageRangeIndex(), 2u);
}

// Without an amplifier on port 0 the gains the range steps give it reach nothing: the current
// path keeps the 100 V/A it starts with, and the ranges it can hold are the input's.
TEST_F(ImpedanceControlTest, WithoutAnAmplifierTheCurrentPathKeepsItsGain) {
    extremes(0, -0.01, 0.01);  // arms the 2 s wait
    now += 2 * kSecond + 1;
    extremes(0, -0.01, 0.01);  // 10 mA -> 1 mA
    ASSERT_EQ(module->currentRangeIndex(), 2u);
    EXPECT_EQ(int64Param(54), 1000);  // given to the port all the same
    EXPECT_DOUBLE_EQ(module->currentScale(), -0.01);
    flush();
    EXPECT_DOUBLE_EQ(module->getParamDouble(kModuleImpsCurrentRange, 0).second, 1.0 / 100);
    // An amplifier that appears takes the range's gains; one that goes leaves the fixed path.
    module->setParamBool(kModuleTAmpAvailable, 0, 0, true);
    EXPECT_DOUBLE_EQ(module->currentScale(), -1e-3);
    EXPECT_DOUBLE_EQ(module->getParamDouble(kModuleImpsCurrentRange, 0).second, 1e-3);
    module->setParamBool(kModuleTAmpAvailable, 0, 0, false);
    EXPECT_DOUBLE_EQ(module->currentScale(), -0.01);
}

// CURRENT/RANGE counts in amperes: a manual range picks the current table's entry (input
// range and amplifier gains), and the range in use is reported back in every mode.
TEST_F(ImpedanceControlTest, ManualCurrentRangesInAmperesAndRangesReportedBack) {
    module->setParamBool(kModuleTAmpAvailable, 0, 0, true);
    flush();
    // Automatic mode: the range it chose.
    EXPECT_DOUBLE_EQ(module->getParamDouble(kModuleImpsCurrentRange, 0).second, 0.01);
    EXPECT_DOUBLE_EQ(module->getParamDouble(kModuleImpsVoltageRange, 0).second, 1.5);
    ASSERT_EQ(module->setParamInt64(kModuleImpsAutoInputRange, 0, 0, 0).second, 0);
    struct Step {
        double asked;
        double answered;
        double inputRange;
        std::int64_t currentGain;
        std::int64_t voltageGain;
    };
    for (const Step& step : {Step{1e-3, 1e-3, 1.0, 1000, 1}, Step{1e-4, 1e-4, 0.1, 1000, 1},
                             Step{1e-2, 1e-2, 1.0, 100, 1}, Step{5e-6, 1e-5, 0.1, 1000, 10},
                             Step{1.0, 1e-2, 1.0, 100, 1}}) {
        SCOPED_TRACE(step.asked);
        const double answer =
            module->setParamDouble(kModuleImpsCurrentRange, 0, 0, step.asked).second;
        EXPECT_NEAR(answer, step.answered, 1e-6 * step.answered);
        flush();
        EXPECT_DOUBLE_EQ(module->getParamDouble(kModuleImpsCurrentRange, 0).second, answer);
        EXPECT_NEAR(module->currentScale(), -1.0 / (step.currentGain * step.voltageGain), 1e-12);
        EXPECT_EQ(int64Param(54), step.currentGain);
        EXPECT_EQ(int64Param(56), step.voltageGain);
        // The input reports its range back: CURRENT/RANGE stays in amperes.
        module->setParamDouble(kModuleSigInRange, 0, 0, step.inputRange);
        EXPECT_NEAR(module->getParamDouble(kModuleImpsCurrentRange, 0).second, step.answered,
                    1e-6 * step.answered);
    }
    // A client's amplifier gain in manual mode is reported, not undone.
    module->setParamInt64(kModuleTAmpCurrentGain, 0, 0, 1000);  // 1 V behind 1000 V/A: 1 mA
    flush();
    EXPECT_EQ(int64Param(54), 1000);
    EXPECT_NEAR(module->getParamDouble(kModuleImpsCurrentRange, 0).second, 1e-3, 1e-9);
    EXPECT_DOUBLE_EQ(module->currentScale(), -1e-3);
}

TEST_F(ImpedanceControlTest, InputRangeModes) {
    // Impedance range: 100 kOhm at 0.5 V drive, 49.5 uA and 0.6 V at most. The path without
    // an amplifier holds 1 mA on 0.1 V; the voltage the 1 V range.
    module->setParamDouble(kModuleSigOutAmplitude, 0, 0, 0.5);
    module->setParamInt64(kModuleImpsImpedanceRange, 0, 0, 3);
    module->setParamInt64(kModuleImpsAutoInputRange, 0, 0, 2);
    auto written = flush();
    EXPECT_DOUBLE_EQ(written.at("/SIGINS/0/RANGE"), static_cast<double>(0.1F));
    EXPECT_DOUBLE_EQ(written.at("/SIGINS/1/RANGE"), 1.0);
    EXPECT_NEAR(module->getParamDouble(kModuleImpsCurrentRange, 0).second, 1e-3, 1e-9);
    EXPECT_DOUBLE_EQ(module->getParamDouble(kModuleImpsVoltageRange, 0).second, 1.0);
    // Manual: the client's ranges (10 mA: 1 V behind the 100 V/A of the path without an
    // amplifier).
    module->setParamInt64(kModuleImpsAutoInputRange, 0, 0, 0);
    module->setParamDouble(kModuleImpsCurrentRange, 0, 0, 1e-2);
    module->setParamDouble(kModuleImpsVoltageRange, 0, 0, 0.3);
    written = flush();
    EXPECT_DOUBLE_EQ(written.at("/SIGINS/0/RANGE"), 1.0);
    EXPECT_DOUBLE_EQ(written.at("/SIGINS/1/RANGE"), 0.3);
    // A mode that does not exist changes nothing.
    module->setParamInt64(kModuleImpsAutoInputRange, 0, 0, 3);
    EXPECT_EQ(log.texts(logging::error).back(), "Unsupported input range mode.");
    EXPECT_TRUE(flush().count("/SIGINS/0/RANGE") == 0);
    // Back to automatic: the indices the automatic mode had.
    module->setParamInt64(kModuleImpsAutoInputRange, 0, 0, 1);
    EXPECT_DOUBLE_EQ(flush().at("/SIGINS/1/RANGE"), 1.5);
    // Impedance range again, with an amplifier: 49.5 uA takes the 100 uA range (0.1 V behind
    // 1000 V/A).
    module->setParamBool(kModuleTAmpAvailable, 0, 0, true);
    module->setParamInt64(kModuleImpsAutoInputRange, 0, 0, 2);
    written = flush();
    EXPECT_EQ(int64Param(54), 1000);
    EXPECT_EQ(int64Param(56), 1);
    EXPECT_DOUBLE_EQ(written.at("/SIGINS/0/RANGE"), static_cast<double>(0.1F));
    EXPECT_NEAR(module->getParamDouble(kModuleImpsCurrentRange, 0).second, 1e-4, 1e-10);
    EXPECT_DOUBLE_EQ(module->currentScale(), -1e-3);
    EXPECT_DOUBLE_EQ(module->voltageScale(), -1.0);
}

// The impedance ranges take the drive in volts, the amplitude's fraction x the output's RANGE,
// at every range the output has, and choose again when the range changes: a 1 kOhm range
// (1 kOhm / 10 + 100 Ohm for the current, 1.2 x 1000 / 1100 of the drive for the voltage).
TEST_F(ImpedanceControlTest, ImpedanceRangesFollowTheDriveInVolts) {
    module->setParamBool(kModuleTAmpAvailable, 0, 0,
                         true);  // an amplifier: all four current ranges
    module->setParamInt64(kModuleImpsImpedanceRange, 0, 0, 1);
    module->setParamInt64(kModuleImpsAutoInputRange, 0, 0, 2);
    struct Case {
        double range;
        double amplitude;
        double amperes;  // the current range chosen
        double volts;    // the voltage range chosen
    };
    for (const Case c : {Case{0.01, 1.0, 1e-4, 0.05}, Case{0.1, 1.0, 1e-3, 0.3},
                         Case{1.0, 0.3, 1e-2, 1.0}, Case{10.0, 0.1, 1e-2, 1.5}}) {
        SCOPED_TRACE("RANGE " + std::to_string(c.range));
        module->setParamDouble(kModuleSigOutAmplitude, 0, 0,
                               c.amplitude);                        // SIGOUTS/0/AMPLITUDES/0
        module->setParamDouble(kModuleSigOutRange, 0, 0, c.range);  // SIGOUTS/0/RANGE, after it
        flush();
        EXPECT_NEAR(module->getParamDouble(kModuleImpsCurrentRange, 0).second, c.amperes,
                    1e-6 * c.amperes);
        EXPECT_NEAR(module->getParamDouble(kModuleImpsVoltageRange, 0).second, c.volts, 1e-6);
    }
}

// At FREQ 0 the mixer channel gives nothing: the impedance ranges take the offset the bias
// sets (BIAS/VALUE x the output's RANGE, its magnitude), and choose again when the bias or
// FREQ changes. APPLICATION 1 sets the amplitude to 0, FREQ to 0 and the bias on; a 1 kOhm
// range.
TEST_F(ImpedanceControlTest, ImpedanceRangesAtZeroHertzFollowTheBias) {
    module->setParamBool(kModuleTAmpAvailable, 0, 0,
                         true);  // an amplifier: all four current ranges
    module->setParamInt64(kModuleImpsApplication, 0, 0, 1);  // APPLICATION 1 (AUTO/INPUTRANGE 1)
    module->setParamInt64(kModuleImpsImpedanceRange, 0, 0, 1);
    module->setParamInt64(kModuleImpsAutoInputRange, 0, 0, 2);
    struct Case {
        double freq;
        double bias;
        double amperes;  // the current range chosen: for the drive / 200 Ohm
        double volts;    // the voltage range chosen: for 1.2 x 1000 / 1100 of the drive
    };
    for (const Case c : {Case{0.0, 0.1, 1e-3, 0.3}, Case{0.0, 0.5, 1e-2, 1.0},
                         Case{0.0, -0.5, 1e-2, 1.0}, Case{0.0, 0.01, 1e-4, 0.05},
                         Case{1000.0, 0.5, 1e-5, 0.05},  // the amplitude, 0, drives
                         Case{0.0, 0.5, 1e-2, 1.0}}) {
        SCOPED_TRACE(std::to_string(c.freq) + " Hz, BIAS/VALUE " + std::to_string(c.bias));
        module->setParamDouble(kModuleImpsFreq, 0, 0, c.freq);       // FREQ
        module->setParamDouble(kModuleImpsBiasValue, 0, 0, c.bias);  // BIAS/VALUE
        flush();
        EXPECT_NEAR(module->getParamDouble(kModuleImpsCurrentRange, 0).second, c.amperes,
                    1e-6 * c.amperes);
        EXPECT_NEAR(module->getParamDouble(kModuleImpsVoltageRange, 0).second, c.volts, 1e-6);
    }
}

// An extreme belongs to its converter even while none of the channel's demodulators reads it
// (a client set both ADCSELECTs to the other input while the channel was off): enabling, which
// gives the current demodulator that converter, flags its records from the first.
TEST_F(ImpedanceControlTest, ExtremesOfAConverterNoDemodulatorReadsAreKept) {
    module->setParamBool(kModuleImpsEnable, 0, 0, false);
    module->setParamInt64(kModuleDemodAdcSelect, 0, 0, 1);  // DEMODS/0/ADCSELECT
    module->setParamInt64(kModuleDemodAdcSelect, 3, 0, 1);  // DEMODS/3/ADCSELECT
    extremes(0, -1.0, 1.0);
    module->setParamBool(kModuleImpsEnable, 0, 0, true);
    EXPECT_NE(flagsOf(1) & ImpedanceFlag::currentOverload, 0u);
}

// The 1 kOhm || 100 nF at 1 kHz that an instrument of this family sees: both inputs read the
// inverse of the voltage across it and of the current through it (behind 100 V/A).
struct InvertedInputs {
    Complex z = 1.0 / (1.0 / 1000.0 + Complex(0.0, 2.0 * std::numbers::pi * 1000.0 * 100e-9));
    Complex current{3e-4, 1e-4};  // A
    Complex voltageInput() const { return -(z * current); }
    Complex currentInput() const { return -(current * 100.0); }
};

// The impedance of one sample pair as the enabled module computes it.
Complex measure(ServerModuleImpedance& module, TargetNodeWrapperImpedance& target, std::uint64_t ts,
                const InvertedInputs& in) {
    module.gate() = TimestampGate{};  // the settling after a range change is not looked at
    QXDemodSample v{};
    v.timeStamp = ts;
    v.frequency = 1000.0;
    QXDemodSample i = v;
    v.x = in.voltageInput().real();
    v.y = in.voltageInput().imag();
    i.x = in.currentInput().real();
    i.y = in.currentInput().imag();
    module.onDemodSample(v, 3);
    module.onDemodSample(i, 0);
    module.processSamples();
    EXPECT_EQ(target.samples.size(), 1u);
    return target.samples.empty() ? Complex{}
                                  : Complex(target.samples[0].realZ, target.samples[0].imagZ);
}

// Whichever input range mode is set before the enable, the channel scales and inverts both
// inputs and reads Z with its sign; the ranges read back are entries of the tables. The
// inputs reported ranges of their own before (2 V), which the channel does not keep.
TEST(ImpedanceControlStart, EveryInputRangeModeReadsZWithItsSign) {
    struct Case {
        std::int64_t mode;
        double current;       // A read back
        double voltage;       // V read back
        double currentInput;  // V written to the current input
    };
    for (const Case& c :
         {Case{0, 1e-3, 1.0, 0.1}, Case{1, 1e-2, 1.5, 1.0}, Case{2, 1e-2, 1.0, 1.0}}) {
        SCOPED_TRACE(c.mode);
        testing::ModuleLog log;
        std::vector<testing::NodeWrite> writes;
        ServerModuleImpedance module("dev77", 0, testing::impedanceFeatures(2), "KT5");
        auto target = std::make_shared<TargetNodeWrapperImpedance>();
        module.setTarget(target);
        module.setNodeWrapperMap(testing::recordingMap(module.getNodePaths(), writes));
        module.setParamDouble(kModuleSigInRange, 0, 0, 2.0);
        module.setParamDouble(kModuleSigInRange, 1, 0, 2.0);
        module.setParamDouble(kModuleSigOutAmplitude, 0, 0, 0.3);  // drive amplitude
        module.setParamInt64(kModuleImpsAutoInputRange, 0, 0, c.mode);
        module.setParamDouble(kModuleImpsCurrentRange, 0, 0, 1e-3);  // manual: 1 mA
        module.setParamInt64(kModuleImpsImpedanceRange, 0, 0, 1);    // 1 kOhm
        module.setParamBool(kModuleImpsEnable, 0, 0, true);
        writes.clear();
        module.updateDeviceNodes();
        EXPECT_TRUE(std::any_of(writes.begin(), writes.end(), [&](const testing::NodeWrite& w) {
            return w.path == "/DEV77/SIGINS/0/RANGE" && std::fabs(w.number - c.currentInput) < 1e-6;
        }));
        EXPECT_NEAR(module.getParamDouble(kModuleImpsCurrentRange, 0).second, c.current,
                    1e-6 * c.current);
        EXPECT_NEAR(module.getParamDouble(kModuleImpsVoltageRange, 0).second, c.voltage, 1e-6);

        const InvertedInputs in;
        const Complex z = measure(module, *target, 10, in);
        EXPECT_NEAR(std::abs(z - in.z), 0.0, 1e-9 * std::abs(in.z)) << z;
    }
}

// VOLTAGE/INVERT and CURRENT/INVERT turn the sign of their input at once, in manual mode as
// in the others.
TEST(ImpedanceControlStart, InversionWritesApplyAtOnce) {
    testing::ModuleLog log;
    std::vector<testing::NodeWrite> writes;
    ServerModuleImpedance module("dev77", 0, testing::impedanceFeatures(2), "KT5");
    auto target = std::make_shared<TargetNodeWrapperImpedance>();
    module.setTarget(target);
    module.setNodeWrapperMap(testing::recordingMap(module.getNodePaths(), writes));
    module.setParamInt64(kModuleImpsAutoInputRange, 0, 0, 0);
    module.setParamBool(kModuleImpsEnable, 0, 0, true);
    const InvertedInputs in;
    EXPECT_NEAR(std::abs(measure(module, *target, 10, in) - in.z), 0.0, 1e-9 * std::abs(in.z));
    module.setParamBool(kModuleImpsVoltageInvert, 0, 0, false);
    EXPECT_NEAR(std::abs(measure(module, *target, 20, in) + in.z), 0.0, 1e-9 * std::abs(in.z));
    module.setParamBool(kModuleImpsCurrentInvert, 0, 0, false);
    EXPECT_NEAR(std::abs(measure(module, *target, 30, in) - in.z), 0.0, 1e-9 * std::abs(in.z));
    // Enabling sets both again for this family's inputs.
    module.setParamBool(kModuleImpsEnable, 0, 0, false);
    module.setParamBool(kModuleImpsEnable, 0, 0, true);
    EXPECT_EQ(module.getParamBool(kModuleImpsVoltageInvert, 0).second, true);
    EXPECT_EQ(module.getParamBool(kModuleImpsCurrentInvert, 0).second, true);
    EXPECT_NEAR(std::abs(measure(module, *target, 40, in) - in.z), 0.0, 1e-9 * std::abs(in.z));
}

// An amplifier that appears in manual mode keeps the current range in amperes: the entry that
// holds it with the amplifier, gains and input range.
TEST_F(ImpedanceControlTest, AnAmplifierThatAppearsInManualModeKeepsTheRange) {
    ASSERT_EQ(module->setParamInt64(kModuleImpsAutoInputRange, 0, 0, 0).second, 0);
    module->setParamDouble(kModuleImpsCurrentRange, 0, 0,
                           1e-3);  // without an amplifier: 0.1 V behind 100 V/A
    flush();
    EXPECT_NEAR(module->getParamDouble(kModuleImpsCurrentRange, 0).second, 1e-3, 1e-9);
    module->setParamBool(kModuleTAmpAvailable, 0, 0, true);
    const auto written = flush();
    EXPECT_EQ(int64Param(54), 1000);
    EXPECT_EQ(int64Param(56), 1);
    EXPECT_DOUBLE_EQ(written.at("/SIGINS/0/RANGE"), 1.0);
    EXPECT_NEAR(module->getParamDouble(kModuleImpsCurrentRange, 0).second, 1e-3, 1e-9);
}

TEST_F(ImpedanceControlTest, AutomaticBandwidthOnceASecondAndHeldBySuppress) {
    const HwTimeConstant hw(HwTimeConstant::kFamily1);
    auto timeConstant = [&] {
        return module->getParamDouble(kModuleImpsDemodTimeConstant, 0).second;
    };
    module->setParamDouble(kModuleImpsFreq, 0, 0, 100.0);
    tick();
    const double expected = autoBandwidthTimeConstant(100.0, 100.0, 60.0, 8);
    EXPECT_DOUBLE_EQ(timeConstant(), expected);
    EXPECT_NE(log.texts(logging::status).back().find("Changed timeconstant from 0.004743 to "),
              std::string::npos);
    auto written = flush();
    EXPECT_DOUBLE_EQ(written.at("/DEMODS/0/TIMECONSTANT"), expected);
    EXPECT_DOUBLE_EQ(written.at("/DEMODS/3/TIMECONSTANT"), expected);

    // AUTO/SUPPRESS holds it for 20 s, then clears itself.
    module->setParamBool(kModuleImpsAutoSuppress, 0, 0, true);
    const std::int64_t suppressedAt = now;
    module->setParamDouble(kModuleImpsFreq, 0, 0, 10.0);
    while (now + kSecond + 1 < suppressedAt + 20 * kSecond) {
        tick();
        ASSERT_DOUBLE_EQ(timeConstant(), expected);
        ASSERT_TRUE(module->getParamBool(kModuleImpsAutoSuppress, 0).second);
    }
    now = suppressedAt + 20 * kSecond;
    tick();
    EXPECT_FALSE(hw.isSameRegister(timeConstant(), expected));
    EXPECT_DOUBLE_EQ(timeConstant(), autoBandwidthTimeConstant(10.0, 100.0, 60.0, 8));
    EXPECT_FALSE(module->getParamBool(kModuleImpsAutoSuppress, 0).second);

    // A new limit runs it at once, even while suppressed.
    module->setParamBool(kModuleImpsAutoSuppress, 0, 0, true);
    module->setParamDouble(kModuleImpsMaxBandwidth, 0, 0, 1.0);
    EXPECT_DOUBLE_EQ(timeConstant(), autoBandwidthTimeConstant(10.0, 1.0, 60.0, 8));

    // Off: the time constant is the client's.
    module->setParamBool(kModuleImpsAutoBw, 0, 0, false);
    module->setParamDouble(kModuleImpsDemodTimeConstant, 0, 0, 0.5);
    now += 30 * kSecond;
    tick();
    EXPECT_DOUBLE_EQ(timeConstant(), 0.5);
}

TEST_F(ImpedanceControlTest, OrdersOutsideTheFiltersAreClamped) {
    for (auto [order, clamped] : {std::pair{0, 1}, std::pair{9, 8}, std::pair{-3, 1}}) {
        EXPECT_EQ(module->setParamInt64(kModuleImpsDemodOrder, 0, 0, order).second, clamped)
            << order;
        EXPECT_EQ(module->getParamInt64(kModuleImpsDemodOrder, 0).second, clamped);
        EXPECT_EQ(flush().at("/DEMODS/0/ORDER"), clamped);
        now += 30 * kSecond;
        EXPECT_NO_THROW(tick());
        EXPECT_DOUBLE_EQ(module->getParamDouble(kModuleImpsDemodTimeConstant, 0).second,
                         autoBandwidthTimeConstant(1000.0, 100.0, 60.0, clamped));
    }
}

TEST_F(ImpedanceControlTest, InputSelectsBeyondTheInputsTouchNothing) {
    for (std::int64_t select : {5, -1, 2}) {
        log.lines.clear();
        module->setParamInt64(kModuleImpsVoltageInputSelect, 0, 0, select);
        EXPECT_TRUE(
            logged(logging::error, "Impedance voltage input select exceeds number of sigins."));
        module->setParamInt64(kModuleImpsCurrentInputSelect, 0, 0, select);
        EXPECT_TRUE(
            logged(logging::error, "Impedance current input select exceeds number of sigins."));
        // A range change of the selected inputs and a write pass go through without them.
        module->setParamInt64(kModuleImpsAutoInputRange, 0, 0, 0);
        module->setParamDouble(kModuleImpsCurrentRange, 0, 0, 0.1);
        module->setParamDouble(kModuleImpsVoltageRange, 0, 0, 0.3);
        for (const auto& [path, value] : flush()) {
            EXPECT_EQ(path.find("/SIGINS/" + std::to_string(select)), std::string::npos) << path;
            EXPECT_EQ(path.find("ADCSELECT"), std::string::npos) << path;
        }
        module->setParamInt64(kModuleImpsAutoInputRange, 0, 0, 1);
    }
    // Back on real inputs, everything goes there again.
    module->setParamInt64(kModuleImpsVoltageInputSelect, 0, 0, 0);
    module->setParamInt64(kModuleImpsCurrentInputSelect, 0, 0, 1);
    auto written = flush();
    EXPECT_EQ(written.at("/DEMODS/3/ADCSELECT"), 0);
    EXPECT_EQ(written.at("/DEMODS/0/ADCSELECT"), 1);
    EXPECT_EQ(written.at("/SIGINS/0/DIFF"), 1);
    EXPECT_EQ(written.at("/SIGINS/1/DIFF"), 0);
}

// A client's IMPS write (parameter id, value) and a device node it must reach.
struct SettingCase {
    const char* name;
    int paramId;
    double value;
    const char* path;
    double expected;
};

TEST_F(ImpedanceControlTest, SettingsReachTheDeviceNodes) {
    const SettingCase cases[] = {
        {"DEMOD/HARMONIC", kModuleImpsDemodHarmonic, 2, "/DEMODS/0/HARMONIC", 2},
        {"DEMOD/HARMONIC", kModuleImpsDemodHarmonic, 3, "/DEMODS/3/HARMONIC", 3},
        {"DEMOD/TIMECONSTANT", kModuleImpsDemodTimeConstant, 0.01, "/DEMODS/3/TIMECONSTANT", 0.01},
        {"DEMOD/ORDER", kModuleImpsDemodOrder, 4, "/DEMODS/0/ORDER", 4},
        {"DEMOD/SINC", kModuleImpsDemodSinc, 1, "/DEMODS/3/SINC", 1},
        {"DEMOD/RATE", kModuleImpsDemodRate, 2000, "/DEMODS/0/RATE", 2000},
        {"DEMOD/RATE", kModuleImpsDemodRate, 3000, "/DEMODS/3/RATE", 3000},
        {"DEMOD/OSCSELECT", kModuleImpsDemodOscSelect, 1, "/DEMODS/3/OSCSELECT", 1},
        {"FREQ", kModuleImpsFreq, 5000, "/OSCS/1/FREQ", 5000},
        {"OUTPUT/AMPLITUDE", kModuleImpsOutputAmplitude, 0.5, "/SIGOUTS/0/AMPLITUDES/0", 0.5},
        {"OUTPUT/RANGE", kModuleImpsOutputRange, 10, "/SIGOUTS/0/RANGE", 10},
        {"OUTPUT/ON", kModuleImpsOutputOn, 0, "/SIGOUTS/0/ON", 0},
        {"BIAS/VALUE", kModuleImpsBiasValue, 0.2, "", 0},
        {"BIAS/ENABLE", kModuleImpsBiasEnable, 1, "/SIGOUTS/0/OFFSET", 0.2},
        {"AC", kModuleImpsAc, 1, "/SIGINS/1/AC", 1},
        {"VOLTAGE/INPUTSELECT", kModuleImpsVoltageInputSelect, 0, "/DEMODS/3/ADCSELECT", 0},
        {"CURRENT/INPUTSELECT", kModuleImpsCurrentInputSelect, 1, "/DEMODS/0/ADCSELECT", 1},
        {"AUTO/INPUTRANGE", kModuleImpsAutoInputRange, 0, "", 0},
        {"CURRENT/RANGE", kModuleImpsCurrentRange, 1e-3, "/SIGINS/1/RANGE",
         static_cast<double>(0.1F)},
        {"VOLTAGE/RANGE", kModuleImpsVoltageRange, 0.3, "/SIGINS/0/RANGE", 0.3},
        {"APPLICATION", kModuleImpsApplication, 1, "/OSCS/1/FREQ", 0},
    };
    for (const SettingCase& c : cases) {
        switch (c.paramId) {
            case kModuleImpsOutputOn:
            case kModuleImpsBiasEnable:
            case kModuleImpsAc:
            case kModuleImpsDemodSinc:
                module->setParamBool(c.paramId, 0, 0, c.value != 0);
                break;
            case kModuleImpsBiasValue:
            case kModuleImpsOutputAmplitude:
            case kModuleImpsOutputRange:
            case kModuleImpsFreq:
            case kModuleImpsDemodTimeConstant:
            case kModuleImpsDemodRate:
            case kModuleImpsCurrentRange:
            case kModuleImpsVoltageRange:
                module->setParamDouble(c.paramId, 0, 0, c.value);
                break;
            default:
                module->setParamInt64(c.paramId, 0, 0, static_cast<std::int64_t>(c.value));
                break;
        }
        if (*c.path == '\0') {
            continue;
        }
        const auto written = flush();
        ASSERT_TRUE(written.count(c.path)) << c.name << " wrote no " << c.path;
        EXPECT_DOUBLE_EQ(written.at(c.path), c.expected) << c.name;
    }
}

TEST_F(ImpedanceControlTest, DemodulatorReportsFollowTheChannel) {
    // A client's HARMONIC on the voltage demodulator becomes the channel's, for both.
    module->setParamInt64(kModuleDemodHarmonic, 3, 0, 2);
    EXPECT_EQ(module->getParamInt64(kModuleImpsDemodHarmonic, 0).second, 2);
    EXPECT_EQ(flush().at("/DEMODS/0/HARMONIC"), 2);
    // A phase shift is set back.
    module->setParamDouble(kModuleDemodPhaseShift, 0, 0, 10.0);
    EXPECT_EQ(flush().at("/DEMODS/0/PHASESHIFT"), 0.0);
    // In the current-only mode the voltage demodulator is left alone.
    module->setParamInt64(kModuleImpsMode, 0, 0, 1);
    flush();
    module->setParamInt64(kModuleDemodHarmonic, 3, 0, 5);
    EXPECT_EQ(module->getParamInt64(kModuleImpsDemodHarmonic, 0).second, 2);
    // The oscillator the channel uses sets FREQ; another one does not.
    module->setParamDouble(kModuleOscFreq, 0, 0, 1234.0);
    EXPECT_DOUBLE_EQ(module->getParamDouble(kModuleImpsFreq, 0).second, 1234.0);
    module->setParamDouble(kModuleOscFreq, 1, 0, 99.0);
    EXPECT_DOUBLE_EQ(module->getParamDouble(kModuleImpsFreq, 0).second, 1234.0);
}

// A FREQ set while the sinc filter is switched on in the same update: the demodulator's write
// goes first and snaps the oscillator as it stood (1 MHz to 460,526.3 Hz), and that report
// comes before the channel's FREQ is written; the FREQ the client set stands and goes out.
TEST_F(ImpedanceControlTest, AnOscillatorReportBeforeTheFreqGoesOutDoesNotReplaceIt) {
    module->setParamDouble(kModuleOscFreq, 0, 0, 1e6);
    flush();
    module->setParamBool(kModuleImpsDemodSinc, 0, 0, true);
    module->setParamDouble(kModuleImpsFreq, 0, 0, 0.0);
    module->setParamDouble(kModuleOscFreq, 0, 0, 460526.3157894737);  // the snap, reported
    EXPECT_DOUBLE_EQ(module->getParamDouble(kModuleImpsFreq, 0).second, 0.0);
    const std::map<std::string, double> written = flush();
    ASSERT_EQ(written.count("/OSCS/0/FREQ"), 1u);
    EXPECT_EQ(written.at("/OSCS/0/FREQ"), 0.0);
    // Once it went out, the oscillator's reports count again.
    module->setParamDouble(kModuleOscFreq, 0, 0, 1234.0);
    EXPECT_DOUBLE_EQ(module->getParamDouble(kModuleImpsFreq, 0).second, 1234.0);
}

TEST_F(ImpedanceControlTest, ApplicationModes) {
    module->setParamInt64(kModuleImpsApplication, 0, 0, 1);
    EXPECT_DOUBLE_EQ(module->getParamDouble(kModuleImpsFreq, 0).second, 0.0);
    EXPECT_TRUE(module->getParamBool(kModuleImpsBiasEnable, 0).second);
    EXPECT_DOUBLE_EQ(module->getParamDouble(kModuleImpsOutputAmplitude, 0).second, 0.0);
    module->setParamInt64(kModuleImpsApplication, 0, 0, 0);
    EXPECT_DOUBLE_EQ(module->getParamDouble(kModuleImpsFreq, 0).second, 1000.0);
    EXPECT_FALSE(module->getParamBool(kModuleImpsBiasEnable, 0).second);
    EXPECT_DOUBLE_EQ(module->getParamDouble(kModuleImpsOutputAmplitude, 0).second, 0.3);
    module->setParamInt64(kModuleImpsApplication, 0, 0, 2);
    EXPECT_EQ(log.texts(logging::warning).back(), "Unknown impedance application mode.");
}

TEST(ImpedanceControlDisabled, SettingsWaitForTheEnable) {
    testing::ModuleLog log;
    std::vector<testing::NodeWrite> writes;
    ServerModuleImpedance module("dev77", 0, testing::impedanceFeatures(2), "KT5");
    module.setNodeWrapperMap(testing::recordingMap(module.getNodePaths(), writes));
    module.updateDeviceNodes();
    module.setParamInt64(kModuleImpsDemodOrder, 0, 0, 3);
    writes.clear();
    module.updateDeviceNodes();
    for (const auto& w : writes) {
        EXPECT_EQ(w.path.find("/DEMODS/"), std::string::npos) << w.path;
    }
    module.setParamBool(kModuleImpsEnable, 0, 0, true);
    writes.clear();
    module.updateDeviceNodes();
    EXPECT_TRUE(wrote(writes, "/DEV77/DEMODS/0/ORDER", 3));
    EXPECT_TRUE(wrote(writes, "/DEV77/DEMODS/3/ORDER", 3));
    EXPECT_TRUE(wrote(writes, "/DEV77/SIGINS/1/IMP50", 0));
    EXPECT_TRUE(wrote(writes, "/DEV77/SIGINS/1/DIFF", 1));
}

// A channel set up before it is enabled: its own nodes show what the module makes of each
// setting at once, while the device nodes behind them wait for the enable.
TEST(ImpedanceControlDisabled, ChannelNodesFollowTheModuleWhileDisabled) {
    testing::ModuleLog log;
    std::vector<testing::NodeWrite> writes;
    ServerModuleImpedance module("dev77", 0, testing::impedanceFeatures(2), "KT5");
    module.setNodeWrapperMap(testing::recordingMap(module.getNodePaths(), writes));
    module.updateDeviceNodes();
    auto flush = [&] {
        writes.clear();
        module.updateDeviceNodes();
        std::map<std::string, double> latest;
        for (const auto& w : writes) {
            EXPECT_EQ(w.path.find("/DEV77/IMPS/"), 0u) << "a disabled channel wrote " << w.path;
            latest[w.path.substr(std::string("/DEV77/IMPS/0/").size())] =
                w.kind == "double" ? w.number : static_cast<double>(w.integer);
        }
        return latest;
    };

    struct Case {
        std::int64_t application;
        double freq;
        double biasEnable;
        double amplitude;
    };
    for (const Case& c : {Case{1, 0.0, 1, 0.0}, Case{0, 1000.0, 0, 0.3}}) {
        SCOPED_TRACE(c.application);
        module.setParamInt64(kModuleImpsApplication, 0, 0, c.application);
        const auto written = flush();
        ASSERT_TRUE(written.count("FREQ") && written.count("BIAS/ENABLE") &&
                    written.count("OUTPUT/AMPLITUDE"));
        EXPECT_DOUBLE_EQ(written.at("FREQ"), c.freq);
        EXPECT_EQ(written.at("BIAS/ENABLE"), c.biasEnable);
        EXPECT_DOUBLE_EQ(written.at("OUTPUT/AMPLITUDE"), c.amplitude);
        EXPECT_DOUBLE_EQ(module.getParamDouble(kModuleImpsFreq, 0).second, c.freq);
        EXPECT_EQ(module.getParamBool(kModuleImpsBiasEnable, 0).second, c.biasEnable != 0);
    }

    // The oscillator the channel uses moves FREQ; the other one does not.
    module.setParamDouble(kModuleOscFreq, 0, 0, 3000.0);
    auto written = flush();
    ASSERT_TRUE(written.count("FREQ"));
    EXPECT_DOUBLE_EQ(written.at("FREQ"), 3000.0);
    module.setParamDouble(kModuleOscFreq, 1, 1, 77.0);
    written = flush();
    EXPECT_FALSE(written.count("FREQ"));
    EXPECT_DOUBLE_EQ(module.getParamDouble(kModuleImpsFreq, 0).second, 3000.0);
}

// In the current-only mode no voltage input configuration runs, yet the voltage input
// still gets its differential coupling with the first enable.
TEST(ImpedanceControlDisabled, EnablingInTheCurrentOnlyModeSetsTheInputCouplings) {
    testing::ModuleLog log;
    std::vector<testing::NodeWrite> writes;
    ServerModuleImpedance module("dev77", 0, testing::impedanceFeatures(2), "KT5");
    module.setNodeWrapperMap(testing::recordingMap(module.getNodePaths(), writes));
    module.setParamInt64(kModuleImpsMode, 0, 0, 1);  // MODE: current only
    module.updateDeviceNodes();
    module.setParamBool(kModuleImpsEnable, 0, 0, true);
    writes.clear();
    module.updateDeviceNodes();
    EXPECT_TRUE(wrote(writes, "/DEV77/SIGINS/1/DIFF", 1));
    EXPECT_TRUE(wrote(writes, "/DEV77/SIGINS/0/DIFF", 0));
}

}  // namespace
}  // namespace trlab
