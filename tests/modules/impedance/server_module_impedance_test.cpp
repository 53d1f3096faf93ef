#include "modules/impedance/server_module_impedance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "device/bringup/feature_list.h"
#include "modules/impedance/impedance_features.h"
#include "modules/module_log.h"
#include "modules/module_param_ids.h"
#include "modules/recording_node_wrapper.h"

namespace trlab {
namespace {

using Complex = std::complex<double>;
using testing::impedanceFeatures;

QXDemodSample sample(std::uint64_t ts, double x, double y, double f = 1000.0) {
    QXDemodSample s{};
    s.timeStamp = ts;
    s.x = x;
    s.y = y;
    s.frequency = f;
    return s;
}

// A target that keeps every result delivered, as IMPS/n/SAMPLE would stream them.
class DeliveredResults : public TargetNodeWrapperImpedance {
  public:
    QXResult_enum deliver() override {
        delivered.insert(delivered.end(), samples.begin(), samples.end());
        return QX_SUCCESS;
    }
    std::vector<ImpedanceSample> delivered;
};

std::vector<std::uint64_t> timesOf(const std::vector<ImpedanceSample>& results) {
    std::vector<std::uint64_t> t;
    for (const ImpedanceSample& r : results) {
        t.push_back(r.timeStamp);
    }
    return t;
}

// A module of channel 0 on a device with six demodulators (current 0, voltage 3), enabled,
// with a target, a host clock the test moves, and an amplifier whose gains are 1 x 1000.
class ImpedanceModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        module = std::make_shared<ServerModuleImpedance>("dev1234", 0, impedanceFeatures(2),
                                                         "KT5");
        module->setClock([this] { return now; });
        module->setTarget(target);
        module->setNodeWrapperMap(testing::recordingMap(module->getNodePaths(), writes));
        module->setParamBool(kModuleTAmpAvailable, 0, 0, true);  // XPORTS/0/TAMP/AVAILABLE
        // Manual input ranges, 1 mA: 1 V behind 1000 V/A.
        module->setParamInt64(kModuleImpsAutoInputRange, 0, 0, 0);
        module->setParamDouble(kModuleImpsCurrentRange, 0, 0, 1e-3);
        module->setParamBool(kModuleImpsEnable, 0, 0, true);
        module->updateDeviceNodes();
        module->gate() = TimestampGate{};  // the settling of the range is not looked at here
        module->setParamBool(kModuleImpsCurrentInvert, 0, 0, false);  // CURRENT/INVERT
        module->setParamBool(kModuleImpsVoltageInvert, 0, 0, false);  // VOLTAGE/INVERT
        module->setParamInt64(kModuleTAmpCurrentGain, 0, 0, 1000);
        module->setParamInt64(kModuleTAmpVoltageGain, 0, 0, 1);
        module->setParamDouble(kModuleSigOutAmplitude, 0, 0, 1.0);  // drive amplitude
    }

    // MODE 1 (the current alone, the drive taken as the voltage), the output and its mixer
    // channel on, and no settling gate.
    void startCurrentOnlyChannel() {
        module->setParamInt64(kModuleImpsMode, 0, 0, 1);
        module->setParamBool(kModuleImpsCurrentInvert, 0, 0, false);
        module->setParamBool(kModuleSigOutOn, 0, 0, true);
        module->setParamBool(kModuleSigOutEnable, 0, 0, true);
        module->gate() = TimestampGate{};
    }

    std::vector<ImpedanceSample> run() {
        module->processSamples();
        return target->samples;
    }
    // A sample pair at `ts` as the demodulator group hands it on: processed, then delivered.
    void feed(std::uint64_t ts) {
        module->onDemodSample(sample(ts, 1, 0), 3);
        module->onDemodSample(sample(ts, 1, 0), 0);
        module->processSamples();
        target->deliver();
    }
    // A status block that ends at instrument time `end`, whose current input (converter 0)
    // showed the extremes -x and x.
    void statusBlock(std::uint64_t end, double x) {
        module->setParamDouble(kModuleAdcMin, 0, 0, -x);
        module->setParamDouble(kModuleAdcMax, 0, 0, x);
        module->setParamInt64(kModuleStatusBlockEnd, 0, 0, static_cast<std::int64_t>(end));
    }
    // The results delivered since the last call.
    std::vector<ImpedanceSample> delivered() {
        std::vector<ImpedanceSample> got;
        got.swap(target->delivered);
        return got;
    }

    testing::ModuleLog log;
    std::int64_t now = 1;
    std::vector<testing::NodeWrite> writes;
    std::shared_ptr<ServerModuleImpedance> module;
    std::shared_ptr<DeliveredResults> target = std::make_shared<DeliveredResults>();
};

TEST(ImpedanceDeviceInfoTest, FamilyByPrefixAndCountsFromTheFeatureList) {
    auto features = impedanceFeatures(2);
    struct Case { const char* type; std::int32_t code; std::uint64_t channels; std::uint64_t enables; };
    for (Case c : {Case{"KT5", 0, 2, 8}, Case{"KT5-MF", 0, 2, 8}, Case{"PM7x", 1, 4, 8},
                   Case{"VQ2", 2, 2, 4}, Case{"XY", 0, 2, 8}}) {
        ImpedanceDeviceInfo info(c.type, *features);
        EXPECT_EQ(info.deviceTypeCode, c.code) << c.type;
        EXPECT_EQ(info.impedanceChannelCount, c.channels) << c.type;
        EXPECT_EQ(info.outputEnableCount, c.enables) << c.type;
    }
    ImpedanceDeviceInfo kt5("KT5", *features);
    EXPECT_EQ(kt5.demodulatorCount, 6u);
    EXPECT_EQ(kt5.signalInputCount, 2u);
    EXPECT_EQ(kt5.oscillatorCount, 2u);
    EXPECT_EQ(kt5.currentInputCount, 0u);
}

TEST(ImpedanceDeviceInfoTest, CountsBeyondWhatTheGroupsBuildAreCut) {
    const std::vector<std::uint8_t> image = testing::listImage({
        testing::TestFeatureRecord{3, 1, "DEMODS", {testing::testRange(3, 0, 6)}},
        testing::TestFeatureRecord{4, 1, "OSCS", {testing::testRange(4, 0, 0x7FFFFFFF)}},
        testing::TestFeatureRecord{5, 1, "SIGINPUT", {testing::testRange(5, 0, 1000000)}},
        testing::TestFeatureRecord{20, 1, "IAS", {testing::testRange(20, 0, 1)}},
        testing::TestFeatureRecord{0, 0, "END"},
    });
    std::vector<std::uint32_t> words(image.size() / 4);
    std::memcpy(words.data(), image.data(), words.size() * 4);
    auto list = std::make_shared<FeatureListKT5>();
    list->parseRange(words.data(), words.data() + words.size());
    const ImpedanceDeviceInfo info("KT5", *list);
    EXPECT_EQ(info.oscillatorCount, 8u);
    EXPECT_EQ(info.signalInputCount, 8u);
    EXPECT_EQ(info.demodulatorCount, 6u);
    // A module of such a device is built at once.
    ServerModuleImpedance module("dev1", 0, list, "KT5");
    EXPECT_TRUE(module.hasNodePath("/DEV1/OSCS/7/FREQ"));
    EXPECT_FALSE(module.hasNodePath("/DEV1/OSCS/8/FREQ"));
}

TEST(ImpedanceModuleConstruction, PathsKeysAndFirstWrites) {
    testing::ModuleLog log;
    ServerModuleImpedance module("dev1234", 0, impedanceFeatures(2), "KT5");
    EXPECT_EQ(module.voltageDemodIndex(), 3u);
    EXPECT_EQ(module.currentDemodIndex(), 0u);
    EXPECT_FALSE(module.isEnabled());
    const auto& paths = module.getNodePaths();
    auto has = [&](const std::string& p) {
        return std::find(paths.begin(), paths.end(), p) != paths.end();
    };
    EXPECT_EQ(paths.front(), "/DEV1234/IMPS/0/ENABLE");
    EXPECT_TRUE(has("/DEV1234/IMPS/1/AUTO/OUTPUT"));
    EXPECT_TRUE(has("/DEV1234/IMPS/0/DEMOD/RATE"));
    EXPECT_TRUE(has("/DEV1234/DEMODS/3/RATE"));
    EXPECT_TRUE(has("/DEV1234/DEMODS/0/PHASESHIFT"));
    EXPECT_TRUE(has("/DEV1234/SIGOUTS/0/ENABLES/7"));
    EXPECT_TRUE(has("/DEV1234/SIGINS/1/AC"));
    EXPECT_TRUE(has("/DEV1234/OSCS/1/FREQ"));
    EXPECT_TRUE(has("/DEV1234/XPORTS/0/TAMP/0/CURRENTGAIN"));
    EXPECT_FALSE(has("/DEV1234/RAW/CURRINS/0/RANGESTEP/MINRANGE"));

    // Changed after construction: value rows and the records set while building; no mirror.
    std::vector<std::string> changed;
    for (const SLocalParamBase* p : module.params().all()) {
        if (p->changed && !p->devicePath.empty()) {
            changed.push_back(p->devicePath);
        }
    }
    auto isChanged = [&](const std::string& p) {
        return std::find(changed.begin(), changed.end(), p) != changed.end();
    };
    EXPECT_TRUE(isChanged("/DEV1234/IMPS/0/AUTO/OUTPUT"));
    EXPECT_TRUE(isChanged("/DEV1234/IMPS/1/AUTO/OUTPUT"));
    EXPECT_TRUE(isChanged("/DEV1234/IMPS/0/AUTO/INPUTRANGE"));
    EXPECT_FALSE(isChanged("/DEV1234/IMPS/1/AUTO/INPUTRANGE"));
    EXPECT_TRUE(isChanged("/DEV1234/IMPS/0/CALIB/INTERNAL/ENABLE"));
    EXPECT_FALSE(isChanged("/DEV1234/IMPS/0/CALIB/USER/ENABLE"));
    EXPECT_FALSE(isChanged("/DEV1234/DEMODS/3/RATE"));
    EXPECT_FALSE(isChanged("/DEV1234/SIGOUTS/0/AMPLITUDES/0"));

    // Two IMPEDANCERANGE records carry the module channel's path; id 63 instance 1 reaches
    // the second, whose change is copied into the module's own channel.
    EXPECT_EQ(module.setParamInt64(kModuleImpsImpedanceRange, 1, 0, 4), (ModuleInt64{true, 4}));
    EXPECT_EQ(module.getParamInt64(kModuleImpsImpedanceRange, 0), (ModuleInt64{false, 4}));
    EXPECT_EQ(module.setParamInt64(kModuleImpsImpedanceRange, 0, 0, 4), (ModuleInt64{false, 4}));
    EXPECT_EQ(module.setParamBool(kModuleImpsConfSuppressionEnable, 0, 0, true),
              (ModuleBool{false, true}));
}

TEST(ImpedanceModuleConstruction, GettersAnswerTheInitialValuesById) {
    testing::ModuleLog log;
    ServerModuleImpedance module("dev1234", 1, impedanceFeatures(2), "KT5");
    struct DoubleCase {
        int paramId;
        double value;
    };
    for (DoubleCase c : {DoubleCase{kModuleImpsDemodRate, 13000},
                         {kModuleImpsDemodTimeConstant, 0.004743},
                         {kModuleImpsFreq, 1000},
                         {kModuleImpsOutputAmplitude, 0.3},
                         {kModuleImpsOutputRange, 1.0},
                         {kModuleImpsConfSuppressionRatio, 100},
                         {kModuleImpsConfOpenDetectRatio, 50},
                         {kModuleImpsConfUnderflowRatio, 10000},
                         {kModuleImpsCurrentRange, 0.01},
                         {kModuleImpsVoltageRange, 1.0},
                         {kModuleImpsMaxBandwidth, 100},
                         {kModuleImpsOmegaSuppression, 60},
                         {kModuleDemodPhaseShift, 0}}) {
        EXPECT_EQ(module.getParamDouble(c.paramId, 1), (ModuleDouble{false, c.value})) << c.paramId;
    }
    struct Int64Case {
        int paramId;
        std::int64_t value;
    };
    for (Int64Case c : {Int64Case{kModuleImpsAutoInputRange, 1},
                        {kModuleImpsVoltageDemodSelect, 4},
                        {kModuleImpsCurrentDemodSelect, 1},
                        {kModuleImpsVoltageInputSelect, 1},
                        {kModuleImpsCurrentInputSelect, 0},
                        {kModuleImpsDemodHarmonic, 1},
                        {kModuleImpsDemodOrder, 8},
                        {kModuleImpsOutputDemod, 1},
                        {kModuleImpsImpedanceRange, 0},
                        {kModuleImpsOutputSelect, 0},
                        {kModuleImpsGlobalEnable, 0}}) {
        EXPECT_EQ(module.getParamInt64(c.paramId, 1), (ModuleInt64{false, c.value})) << c.paramId;
    }
    struct BoolCase {
        int paramId;
        bool value;
    };
    for (BoolCase c : {BoolCase{kModuleImpsCalibInternalEnable, true},
                       {kModuleImpsCalibUserEnable, false},
                       {kModuleImpsAutoBw, true},
                       {kModuleImpsAutoOutput, true},
                       {kModuleImpsConfSuppressionEnable, true},
                       {kModuleImpsVoltageInvert, true},
                       {kModuleImpsCurrentInvert, true},
                       {kModuleImpsOutputOn, true},
                       {kModuleImpsAc, false},
                       {kModuleImpsCalibInternalActive, false}}) {
        EXPECT_EQ(module.getParamBool(c.paramId, 1), (ModuleBool{false, c.value})) << c.paramId;
    }
    // A write through the repository is what the getter answers afterwards.
    module.setParamDouble(kModuleImpsFreq, 1, 0, 12345.0);
    EXPECT_EQ(module.getParamDouble(kModuleImpsFreq, 1).second, 12345.0);
    module.setParamInt64(kModuleImpsImpedanceRange, 1, 0, -1);
    EXPECT_EQ(module.getParamInt64(kModuleImpsImpedanceRange, 1).second, -1);
}

TEST(ImpedanceModuleConstruction, AChannelBeyondTheAnnouncedCountStaysDisabled) {
    testing::ModuleLog log;
    ServerModuleImpedance module("dev1234", 3, impedanceFeatures(2), "KT5");
    EXPECT_FALSE(module.isEnabled());
    EXPECT_EQ(module.setParamBool(kModuleImpsEnable, 3, 0, true),
              (ModuleBool{false, true}));  // no such record
    EXPECT_FALSE(module.isEnabled());
    module.processSamples();
}

TEST_F(ImpedanceModuleTest, OnlyTheChannelsDemodulatorsAreBuffered) {
    module->onDemodSample(sample(10, 1, 0), 3);
    module->onDemodSample(sample(10, 1, 0), 1);
    module->onDemodSample(sample(10, 1, 0), 0);
    module->onDemodSample(sample(20, 1, 0), 5);
    auto results = run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].timeStamp, 10u);
}

TEST_F(ImpedanceModuleTest, PairingByTimestampDropsTheUnmatched) {
    for (std::uint64_t ts : {10, 20, 30}) {
        module->onDemodSample(sample(ts, 1, 0), 3);
    }
    for (std::uint64_t ts : {20, 25, 30}) {
        module->onDemodSample(sample(ts, 1.0, 0), 0);
    }
    auto results = run();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].timeStamp, 20u);
    EXPECT_EQ(results[1].timeStamp, 30u);
    // 1 V over the 1 V of a 1000 V/A amplifier (1 mA) is 1 kOhm.
    EXPECT_DOUBLE_EQ(results[0].realZ, 1000.0);
    EXPECT_EQ(results[0].drive, 1.0);
    // A second call starts with an empty target.
    EXPECT_TRUE(run().empty());
}

TEST_F(ImpedanceModuleTest, ParallelRCThroughThePairedLoop) {
    module->setParamInt64(kModuleImpsModel, 0, 0, 0);  // MODEL 0: parallel R and C
    const Complex z = parallelRC(1000, 100e-9, 10000);
    const Complex i(1e-4, 0.0);  // amperes
    const Complex v = z * i;
    module->onDemodSample(sample(7, v.real(), v.imag(), 10000), 3);
    module->onDemodSample(sample(7, i.real() * 1000, i.imag(), 10000), 0);
    auto results = run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NEAR(results[0].param0, 1000, 1e-9);
    EXPECT_NEAR(results[0].param1, 100e-9, 1e-18);
    // (no status block has come: the result goes at once, its overloads unknown)
    EXPECT_EQ(results[0].flags & ~ImpedanceFlag::openDetected, ImpedanceFlag::overloadUnknown);
}

// The drive's amplitude and offset are fractions of the output's range: the current-only loop
// divides the drive in volts, amplitude (at 0 Hz the offset) x RANGE, by the current, at every
// range the output has. 1 kOhm behind a scale of 1 A/V: the rms current of the sine, and at
// 0 Hz the offset's current as the demodulator gives it (y, -x).
TEST_F(ImpedanceModuleTest, CurrentOnlyLoopDrivesInVoltsAtEveryOutputRange) {
    // MODE 1 reapplies the channel's settings (inverted current): undo that.
    module->setParamInt64(kModuleImpsMode, 0, 0, 1);
    module->setParamBool(kModuleImpsCurrentInvert, 0, 0, false);
    module->setParamInt64(kModuleTAmpCurrentGain, 0, 0, 1);  // scale 1 A/V
    struct Case {
        double range;
        double amplitude;
        double offset;
    };
    std::uint64_t ts = 0;
    for (const Case c :
         {Case{0.01, 1.0, 0.5}, Case{0.1, 1.0, -0.5}, Case{1.0, 0.3, 0.25}, Case{10.0, 0.1, 0.1}}) {
        SCOPED_TRACE("RANGE " + std::to_string(c.range));
        module->setParamDouble(kModuleSigOutRange, 0, 0, c.range);  // SIGOUTS/0/RANGE
        module->setParamDouble(kModuleSigOutAmplitude, 0, 0, c.amplitude);
        module->setParamDouble(kModuleSigOutOffset, 0, 0, c.offset);
        const double rms = c.amplitude * c.range * std::numbers::sqrt2 / 2 / 1000.0;
        const double dc = c.offset * c.range * std::numbers::sqrt2 / 1000.0;
        module->onDemodSample(sample(++ts, rms, 0), 0);
        module->onDemodSample(sample(++ts, 0, dc, 0.0), 0);
        module->onDemodSample(sample(ts, 0, 0, 0.0), 3);  // the voltage buffer is not read
        const auto results = run();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_NEAR(results[0].realZ, 1000.0, 1e-9);
        EXPECT_NEAR(results[0].imagZ, 0.0, 1e-9);
        // No voltage is measured: no voltage flag.
        EXPECT_EQ(
            results[0].flags & (ImpedanceFlag::voltageOverload | ImpedanceFlag::voltageUnderflow),
            0u);
        EXPECT_NEAR(results[1].realZ, 1000.0, 1e-9);
        EXPECT_NEAR(results[1].imagZ, 0.0, 1e-9);
        // The record's drive field stays the fraction.
        EXPECT_EQ(results[0].drive, c.amplitude);
    }
}

// Open detection weighs the voltage and current it measured against the drive in volts: a
// connected 1 kOhm is no open circuit at any output range, and terminals that show neither
// voltage nor current (a hundredth of the drive) are, at any range. At 0 Hz the drive is the
// offset (the mixer channel's amplitude gives nothing there): 10 mV DC on the 10 V range with
// the amplitude at 1 is 10 mV, not 10 V. 1000 V/A: the current input reads the voltage across
// the 1 kOhm. Each case is measured a while after its drive was set, when the channel counts
// it as the instrument's for sure.
TEST_F(ImpedanceModuleTest, OpenDetectionWeighsTheDriveInVolts) {
    struct Case {
        double range;
        double amplitude;
        double offset;
        double frequency;
        double share;  // of the drive's volts, as demodulated, that the inputs see
        bool open;
    };
    std::uint64_t ts = 0;
    for (const Case c : {Case{0.01, 1.0, 0.0, 1000, 1.0, false},
                         Case{0.1, 1.0, 0.0, 1000, 1.0, false},
                         Case{1.0, 0.3, 0.0, 1000, 1.0, false},
                         Case{10.0, 0.1, 0.0, 1000, 1.0, false},
                         Case{0.01, 1.0, 0.0, 1000, 0.01, true},
                         Case{10.0, 1.0, 0.0, 1000, 0.01, true},
                         Case{1.0, 0.3, 0.0, 1000, 0.0, true},
                         Case{10.0, 1.0, 0.001, 0, 1.0, false},
                         Case{1.0, 0.0, -0.5, 0, 1.0, false},
                         Case{10.0, 1.0, 0.001, 0, 0.01, true},
                         Case{1.0, 0.0, -0.5, 0, 0.01, true}}) {
        SCOPED_TRACE("RANGE " + std::to_string(c.range) + ", " + std::to_string(c.frequency) +
                     " Hz, share " + std::to_string(c.share));
        module->setParamDouble(kModuleSigOutRange, 0, 0, c.range);
        module->setParamDouble(kModuleSigOutAmplitude, 0, 0, c.amplitude);
        module->setParamDouble(kModuleSigOutOffset, 0, 0, c.offset);  // SIGOUTS/0/OFFSET
        // A sine reads its rms in x; a DC level D reads sqrt(2) D in y.
        const double volts = c.frequency != 0
                                 ? c.share * c.amplitude * c.range * std::numbers::sqrt2 / 2
                                 : c.share * c.offset * c.range * std::numbers::sqrt2;
        const double x = c.frequency != 0 ? volts : 0.0;
        const double y = c.frequency != 0 ? 0.0 : volts;
        ts += 2 * 210'000'000;
        module->onDemodSample(sample(ts, x, y, c.frequency), 3);
        module->onDemodSample(sample(ts, x, y, c.frequency), 0);
        const auto results = run();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ((results[0].flags & ImpedanceFlag::openDetected) != 0, c.open);
    }
}

TEST_F(ImpedanceModuleTest, UnderflowAndOverloadFlags) {
    module->setInputRanges(1.0, 1.0);
    module->setParamDouble(kModuleAdcMin, 1, 0, -1.0);  // the voltage input (converter 1) clips
    module->setParamDouble(kModuleAdcMax, 1, 0, 0.5);
    module->onDemodSample(sample(1, 1.0, 0), 3);
    module->onDemodSample(sample(1, 1e-5, 0), 0);  // 1 / 1e-5 > 10000
    module->onDemodSample(sample(2, 0.0, 0), 3);
    module->onDemodSample(sample(2, 0.5, 0), 0);
    auto results = run();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].flags & 0xF0, ImpedanceFlag::voltageOverload |
                                           ImpedanceFlag::currentUnderflow);
    EXPECT_EQ(results[1].flags & 0xF0, ImpedanceFlag::voltageOverload |
                                           ImpedanceFlag::voltageUnderflow);
}

// A result waits for the status blocks of its time (the one around its time stamp and the
// next): their converter extremes come after the samples they describe, and it takes their
// overload bits. It goes as the block that completes them comes, without waiting for a later
// sample (at a low rate that may be seconds away), or with its sample when they came before
// it. Without blocks for 0.5 s of the instrument's time it goes as it is; disabling the
// channel sends what waits. Those that go without the blocks of their time say so.
TEST_F(ImpedanceModuleTest, ResultsGoWithTheStatusBlocksOfTheirTime) {
    const std::uint64_t block = HeldImpedanceResults::kBlockTicks;
    const std::uint64_t limit = ServerModuleImpedance::kResultHoldLimit;
    constexpr std::uint32_t kOverloads =
        ImpedanceFlag::currentOverload | ImpedanceFlag::overloadUnknown;
    using Times = std::vector<std::uint64_t>;
    statusBlock(block, 0.5);
    feed(block / 2);
    feed(block);
    EXPECT_TRUE(delivered().empty());
    statusBlock(2 * block, 0.5);  // both have their blocks now, and go with no sample
    auto results = delivered();
    ASSERT_EQ(timesOf(results), (Times{block / 2, block}));
    EXPECT_EQ(results[1].flags & kOverloads, 0u);

    // The block after the next result's saw the current input clip.
    feed(2 * block + 1);
    statusBlock(3 * block, 0.5);
    EXPECT_TRUE(delivered().empty());
    statusBlock(4 * block, 1.0);
    results = delivered();
    ASSERT_EQ(timesOf(results), Times{2 * block + 1});
    EXPECT_EQ(results[0].flags & kOverloads, ImpedanceFlag::currentOverload);
    // A sample that comes after its blocks (a busy loop) goes at once, with those blocks'
    // bits, not with the overloads reported last.
    statusBlock(5 * block, 0.5);
    statusBlock(6 * block, 0.5);
    feed(3 * block + 1);
    results = delivered();
    ASSERT_EQ(timesOf(results), Times{3 * block + 1});
    EXPECT_EQ(results[0].flags & kOverloads, ImpedanceFlag::currentOverload);

    // No block comes any more: a result goes once 0.5 s of samples have followed it.
    const std::uint64_t t = 8 * block;
    feed(t);
    feed(t + limit - 1);
    EXPECT_TRUE(delivered().empty());
    feed(t + limit);
    results = delivered();
    ASSERT_EQ(timesOf(results), Times{t});
    EXPECT_EQ(results[0].flags & kOverloads, ImpedanceFlag::overloadUnknown);
    // Disabling sends what waits, at once; the next run starts with nothing held.
    module->setParamBool(kModuleImpsEnable, 0, 0, false);
    results = delivered();
    EXPECT_EQ(timesOf(results), (Times{t + limit - 1, t + limit}));
    for (const ImpedanceSample& r : results) {
        EXPECT_NE(r.flags & ImpedanceFlag::overloadUnknown, 0u);
    }
    module->setParamBool(kModuleImpsEnable, 0, 0, true);
    module->gate() = TimestampGate{};
    feed(90 * block);
    statusBlock(100 * block, 0.5);
    EXPECT_EQ(timesOf(delivered()), Times{90 * block});
}

// 2,000 results of a clean status block (0.1 s at 20 kSa/s) wait while later blocks come,
// one of them with an overload: all of them go as soon as their blocks are in, and none
// takes the later block's overload, however many wait and whenever they leave.
TEST_F(ImpedanceModuleTest, WaitingResultsTakeNoLaterBlocksOverload) {
    const std::uint64_t block = HeldImpedanceResults::kBlockTicks;
    statusBlock(block, 0.5);
    for (std::uint64_t i = 1; i <= 2000; ++i) {
        feed(block + i * (block / 2000));  // block 0, the next, covers (block, 2 block]
    }
    statusBlock(2 * block, 0.5);
    statusBlock(3 * block, 0.5);
    EXPECT_EQ(target->delivered.size(), 2000u) << "delivered when their blocks came";
    statusBlock(4 * block, 0.5);
    statusBlock(5 * block, 1.0);  // block 3 saw the current input clip
    for (std::uint64_t ts = 5 * block + 1;
         target->delivered.size() < 2000 && ts < 5 * block + 1000; ++ts) {
        feed(ts);
    }
    const std::vector<ImpedanceSample> results = delivered();
    std::size_t ofBlock0 = 0;
    std::size_t flagged = 0;
    for (const ImpedanceSample& r : results) {
        if (r.timeStamp <= 2 * block) {
            ++ofBlock0;
            flagged += (r.flags & ImpedanceFlag::currentOverload) != 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(ofBlock0, 2000u);
    EXPECT_EQ(flagged, 0u) << "of block 0's results carry block 3's overload";
}

// Results wait for their status blocks at most HeldImpedanceResults::kLimit at a time: beyond
// that the oldest goes at once, in order, with the overloads reported so far and flagged as
// sent before its blocks came; the others go, all at once, when their blocks come, with the
// overload of their block.
TEST_F(ImpedanceModuleTest, HeldResultsStayWithinTheirBound) {
    const std::uint64_t limit = HeldImpedanceResults::kLimit;
    const std::uint64_t block = HeldImpedanceResults::kBlockTicks;
    statusBlock(0x10, 0.5);  // a block before the results' time: none of them is covered
    // Time stamps one tick apart: all of them within one block.
    for (std::uint64_t ts = 0x11; ts < 0x11 + limit + 3; ++ts) {
        feed(ts);
    }
    std::vector<ImpedanceSample> out = delivered();
    ASSERT_EQ(out.size(), 3u);
    // The current input clips: the next result to make room carries it as known so far.
    module->setParamDouble(kModuleAdcMin, 0, 0, -1.0);
    module->setParamDouble(kModuleAdcMax, 0, 0, 1.0);
    feed(0x11 + limit + 3);
    module->setParamDouble(kModuleAdcMin, 0, 0, -0.5);
    module->setParamDouble(kModuleAdcMax, 0, 0, 0.5);
    feed(0x11 + limit + 4);
    out = delivered();
    ASSERT_EQ(out.size(), 2u);
    const std::uint32_t overloads = ImpedanceFlag::currentOverload | ImpedanceFlag::overloadUnknown;
    EXPECT_EQ(out[0].timeStamp, 0x14u);
    EXPECT_EQ(out[0].flags & overloads, overloads);
    EXPECT_EQ(out[1].flags & overloads, ImpedanceFlag::overloadUnknown);
    // The blocks of all that waits come, the first with the current input clipped: it goes at
    // once, in order, with that block's overload.
    statusBlock(block, 1.0);
    statusBlock(2 * block, 0.5);
    out = delivered();
    ASSERT_EQ(out.size(), limit);
    std::size_t misplaced = 0;
    std::size_t misflagged = 0;
    for (std::uint64_t i = 0; i < limit; ++i) {
        misplaced += out[i].timeStamp != 0x16 + i ? 1 : 0;
        misflagged += (out[i].flags & overloads) != ImpedanceFlag::currentOverload ? 1 : 0;
    }
    EXPECT_EQ(misplaced, 0u);
    EXPECT_EQ(misflagged, 0u);
}

// The drive a result reckons with is the one the instrument had at the result's time: a drive
// the channel sets (IMPS/0/OUTPUT/AMPLITUDE) counts from when the output group has it (after
// updateDeviceNodes wrote it), and after the instrument's time the instrument had shown by
// then; from there a current-only result may be of either drive and is flagged, until its
// current stands at the new drive's level: that result is of the new drive. 1 kOhm behind a
// current scale of 1e-3 A/V.
TEST_F(ImpedanceModuleTest, ADriveCountsFromWhenTheCurrentShowsIt) {
    module->setParamInt64(kModuleImpsMode, 0, 0, 1);  // MODE 1
    module->setParamBool(kModuleImpsCurrentInvert, 0, 0,
                         false);  // MODE 1 inverted the current again
    module->setParamBool(kModuleSigOutOn, 0, 0,
                         true);  // SIGOUTS/0/ON and the channel's mixer channel,
    module->setParamBool(kModuleSigOutEnable, 0, 0, true);  // as the output group reports them
    module->gate() = TimestampGate{};
    const std::uint64_t step = 1'000'000;         // ticks between samples (4.8 ms)
    const std::uint64_t start = 2 * 210'000'000;  // past the windows of the drive at start
    // The current input's volts that a drive of `volts` peak gives through 1 kOhm.
    auto currentFor = [](double volts) { return volts * std::numbers::sqrt2 / 2; };
    auto measure = [&](std::uint64_t k, double volts) {
        module->onDemodSample(sample(start + k * step, currentFor(volts), 0), 0);
        const auto r = run();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? ImpedanceSample{} : r[0];
    };
    for (std::uint64_t k = 1; k <= 3; ++k) {
        const ImpedanceSample r = measure(k, 1.0);
        EXPECT_NEAR(r.realZ, 1000.0, 1e-9);
        EXPECT_EQ(r.flags & ImpedanceFlag::driveChanging, 0u);
    }
    // A client writes a tenth; the periodic write hands it to the output group, which reports
    // it back.
    ASSERT_EQ(module->setParamDouble(kModuleImpsOutputAmplitude, 0, 0, 0.1).second, 0.1);
    writes.clear();
    module->updateDeviceNodes();
    EXPECT_TRUE(std::any_of(writes.begin(), writes.end(), [](const testing::NodeWrite& w) {
        return w.path == "/DEV1234/SIGOUTS/0/AMPLITUDES/0" && w.number == 0.1;
    }));
    module->setParamDouble(kModuleSigOutAmplitude, 0, 0, 0.1);
    // The instrument takes it late (a busy computer): until then, the old drive's level, of a
    // drive the channel cannot be sure of.
    for (std::uint64_t k = 4; k < 60; ++k) {
        const ImpedanceSample r = measure(k, 1.0);
        ASSERT_NE(r.flags & ImpedanceFlag::driveChanging, 0u) << k;
    }
    // The current moves: 1 % short of the new level while the filter settles, then the level.
    std::vector<bool> flagged;
    for (std::uint64_t k = 60; k < 66; ++k) {
        const ImpedanceSample r = measure(k, k < 63 ? 0.101 : 0.1);
        flagged.push_back((r.flags & ImpedanceFlag::driveChanging) != 0);
        if (!flagged.back()) {
            EXPECT_NEAR(r.realZ, 1000.0, 1e-9);
            EXPECT_EQ(r.drive, 0.1);
        }
    }
    EXPECT_EQ(flagged, (std::vector<bool>{true, true, true, true, false, false}));
}

// An instrument that starts its time anew (a new image, a power cycle) while a drive change is
// on its way: the change stays pending, so the results of the old drive are flagged, not
// reckoned with either drive as certain; a change given after the restart counts from the new
// time.
TEST_F(ImpedanceModuleTest, ADriveChangeAcrossARestartOfTheInstrumentsTime) {
    startCurrentOnlyChannel();
    const std::uint64_t block = HeldImpedanceResults::kBlockTicks;
    auto currentFor = [](double volts) { return volts * std::numbers::sqrt2 / 2; };
    auto measure = [&](std::uint64_t ts, double volts, std::uint64_t blockEnd) {
        module->onDemodSample(sample(ts, currentFor(volts), 0), 0);
        module->processSamples();
        target->deliver();
        statusBlock(blockEnd, 0.5);
        const std::vector<ImpedanceSample> r = delivered();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? ImpedanceSample{} : r[0];
    };
    statusBlock(100 * block, 0.5);
    for (std::uint64_t k = 1; k < 4; ++k) {
        measure(100 * block + k, 1.0, (102 + k) * block);
    }
    module->setParamDouble(kModuleSigOutAmplitude, 0, 0, 0.1);  // on its way
    statusBlock(block, 0.5);  // the instrument's time starts anew
    measure(block + 1, 1.0, 3 * block);  // the first after the restart tells nothing yet
    ImpedanceSample r = measure(block + 2, 1.0, 4 * block);
    EXPECT_NE(r.flags & ImpedanceFlag::driveChanging, 0u) << "of either drive";
    measure(block + 3, 0.1, 5 * block);
    r = measure(block + 4, 0.1, 6 * block);
    EXPECT_EQ(r.drive, 0.1);
    EXPECT_NEAR(r.realZ, 1000.0, 1e-9);
    EXPECT_EQ(r.flags & ImpedanceFlag::driveChanging, 0u);
    // A change after the restart.
    module->setParamDouble(kModuleSigOutAmplitude, 0, 0, 1.0);
    measure(6 * block + 1, 1.0, 8 * block);
    r = measure(6 * block + 2, 1.0, 9 * block);
    EXPECT_EQ(r.drive, 1.0);
    EXPECT_EQ(r.flags & ImpedanceFlag::driveChanging, 0u);
}

// Both inputs measured: the ratio needs no drive, but after a drive change the two
// demodulators settle on it, and on a reactive device their ratio moves meanwhile. The results
// whose current is on its way between the levels are flagged; a steady one is not.
TEST_F(ImpedanceModuleTest, BothInputsFlaggedWhileTheDemodulatorsSettleOnANewDrive) {
    module->setParamBool(kModuleSigOutOn, 0, 0, true);
    module->setParamBool(kModuleSigOutEnable, 0, 0, true);
    const std::uint64_t step = 1'000'000;
    const std::uint64_t start = 2 * 210'000'000;
    auto pair = [&](std::uint64_t k, double v, double i) {
        module->onDemodSample(sample(start + k * step, v, 0), 3);
        module->onDemodSample(sample(start + k * step, i, 0), 0);
        const auto r = run();
        EXPECT_EQ(r.size(), 1u);
        return !r.empty() && (r[0].flags & ImpedanceFlag::driveChanging) != 0;
    };
    for (std::uint64_t k = 0; k < 5; ++k) {
        EXPECT_FALSE(pair(k, 0.7, 0.7));
    }
    module->setParamDouble(kModuleSigOutAmplitude, 0, 0, 0.1);
    EXPECT_FALSE(pair(5, 0.7, 0.7)) << "not yet taken";
    std::vector<bool> flagged;
    for (std::uint64_t k = 6; k < 11; ++k) {
        const double i = k < 9 ? 0.07 + 0.6 / static_cast<double>(k * k) : 0.07;
        flagged.push_back(pair(k, 0.09, i));
    }
    EXPECT_EQ(flagged, (std::vector<bool>{true, true, true, true, false}));
}

// Without drive (the output off) the current alone tells no impedance: flagged.
TEST_F(ImpedanceModuleTest, CurrentOnlyResultsWithoutDriveAreFlagged) {
    module->setParamInt64(kModuleImpsMode, 0, 0, 1);
    module->setParamBool(kModuleImpsCurrentInvert, 0, 0, false);
    module->setParamBool(kModuleSigOutEnable, 0, 0, true);
    module->gate() = TimestampGate{};
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        module->setParamBool(kModuleSigOutOn, 0, 0, on);
        std::uint32_t flags = 0;
        // Past the window of the change, with a steady current (of a leak, when off).
        for (std::uint64_t k = 0; k < 10; ++k) {
            const std::uint64_t ts = (on ? 2 : 6) * 210'000'000 + k * 1'000'000;
            module->onDemodSample(sample(ts, on ? 0.7 : 1e-6, 0), 0);
            const auto r = run();
            ASSERT_EQ(r.size(), 1u);
            flags = r[0].flags;
        }
        EXPECT_EQ((flags & ImpedanceFlag::driveChanging) != 0, !on);
    }
}

// A drive change the instrument made itself (a PID acting on the output) is reported after it
// took effect: the results held then, not yet sent, are flagged.
TEST_F(ImpedanceModuleTest, AChangeTheInstrumentMadeFlagsTheResultsNotYetSent) {
    startCurrentOnlyChannel();
    const std::uint64_t block = HeldImpedanceResults::kBlockTicks;
    statusBlock(100 * block, 0.5);
    for (std::uint64_t k = 1; k <= 4; ++k) {
        module->onDemodSample(sample(100 * block + k * 1000, 0.7, 0), 0);
        module->processSamples();
    }
    ASSERT_TRUE(delivered().empty()) << "held for their status blocks";
    // A client's change is dated from its time; the instrument's own, reported late, is not.
    for (const bool instrument : {false, true}) {
        if (instrument) {
            module->setParamBool(kModuleSigOutReported, 0, 0, true);
        }
        module->setParamDouble(kModuleSigOutAmplitude, 0, 0, instrument ? 0.5 : 1.0);
    }
    statusBlock(102 * block, 0.5);
    const std::vector<ImpedanceSample> r = delivered();
    ASSERT_EQ(r.size(), 4u);
    for (const ImpedanceSample& s : r) {
        EXPECT_NE(s.flags & ImpedanceFlag::driveChanging, 0u) << s.timeStamp;
    }
}

// A current-only channel whose drive goes down tenfold while the device under test goes up
// tenfold (the current stays): the change is taken at the latest once the instrument shows it
// holds the written amplitude (the read of it behind the write, kModuleSigOutAmplitudeHeld) and
// the status block after that came; the results are flagged until then and through the
// filter's settling, and read the new device after. What another output or mixer channel holds
// ends nothing. 1 kOhm at 1 V, then 10 kOhm at 0.1 V.
TEST_F(ImpedanceModuleTest, TheInstrumentHoldingTheWrittenDriveEndsItsChangeAtTheNextBlock) {
    startCurrentOnlyChannel();
    const std::uint64_t block = HeldImpedanceResults::kBlockTicks;
    const std::uint64_t step = block / 100;          // 1 ms
    const double current = std::numbers::sqrt2 / 2;  // of 1 V through 1 kOhm, in V behind 1000 V/A
    std::uint64_t t = 100 * block;
    auto measure = [&](std::uint64_t until) {
        for (; t < until; t += step) {
            module->onDemodSample(sample(t, current, 0), 0);
            module->processSamples();
            target->deliver();
        }
    };
    auto blockEnd = [&](std::uint64_t end) {
        module->setParamInt64(kModuleStatusBlockEnd, 0, 0, static_cast<std::int64_t>(end));
    };
    measure(102 * block);
    module->setParamDouble(kModuleSigOutAmplitude, 0, 0, 0.1);  // written: 10 kOhm from now
    measure(103 * block);
    // Another output's and another mixer channel's amplitudes are not the channel's drive.
    module->setParamDouble(kModuleSigOutAmplitudeHeld, 1, 0, 0.1);
    module->setParamDouble(kModuleSigOutAmplitudeHeld, 0, 1, 0.1);
    blockEnd(103 * block);
    measure(104 * block);
    module->setParamDouble(kModuleSigOutAmplitudeHeld, 0, 0, 0.1);
    blockEnd(104 * block);
    measure(110 * block);
    blockEnd(120 * block);
    const std::vector<ImpedanceSample> results = delivered();
    // Flagged from the write until the change was taken (104) and the filter settled on it
    // (for a tenfold step at the default time constant well within 0.2 s; the change's own
    // window would hold the flag until 113); the others read the device under test.
    std::size_t flaggedAfter = 0;
    for (const ImpedanceSample& r : results) {
        const bool flagged = (r.flags & ImpedanceFlag::driveChanging) != 0;
        if (r.timeStamp > 102 * block && r.timeStamp <= 104 * block) {
            ASSERT_TRUE(flagged) << r.timeStamp;
        } else if (r.timeStamp > 104 * block) {
            flaggedAfter += flagged ? 1 : 0;
            if (!flagged) {
                ASSERT_NEAR(r.realZ, 100.0, 1e-6) << r.timeStamp;
            }
        }
    }
    EXPECT_GT(flaggedAfter, 0u) << "the filter settles after the change";
    EXPECT_LT(flaggedAfter, 200u);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back().flags & ImpedanceFlag::driveChanging, 0u);
}

// The samples the module has seen lag the instrument (a busy computer handles them late), but
// the status blocks against the host's clock tell the instrument's time when a drive change
// goes out: the instrument cannot take it before then, so the results stamped up to that
// time keep the old drive unflagged; those after it may be of either drive.
TEST_F(ImpedanceModuleTest, ADriveChangeCountsFromTheInstrumentsTimeWhenItWasWritten) {
    startCurrentOnlyChannel();
    const std::uint64_t block = HeldImpedanceResults::kBlockTicks;
    const std::uint64_t step = block / 100;  // 1 ms
    const double current = std::numbers::sqrt2 / 2;
    auto feedUntil = [&](std::uint64_t from, std::uint64_t until) {
        for (std::uint64_t t = from; t < until; t += step) {
            module->onDemodSample(sample(t, current, 0), 0);
            module->processSamples();
            target->deliver();
        }
    };
    now = 10'000'000'000;  // 10 s: the instrument's time 100 blocks
    module->setParamInt64(kModuleStatusBlockEnd, 0, 0, static_cast<std::int64_t>(100 * block));
    feedUntil(99 * block, 100 * block);
    now += 500'000'000;  // 0.5 s later the change goes out; no sample of that time seen yet
    module->setParamDouble(kModuleSigOutAmplitude, 0, 0, 0.1);
    feedUntil(100 * block, 106 * block);
    module->setParamInt64(kModuleStatusBlockEnd, 0, 0, static_cast<std::int64_t>(120 * block));
    std::size_t before = 0;
    std::size_t after = 0;
    for (const ImpedanceSample& r : delivered()) {
        const bool flagged = (r.flags & ImpedanceFlag::driveChanging) != 0;
        if (r.timeStamp > 100 * block && r.timeStamp <= 105 * block) {
            ASSERT_FALSE(flagged) << r.timeStamp;
            ASSERT_EQ(r.drive, 1.0);
            ++before;
        } else if (r.timeStamp > 105 * block) {
            ASSERT_TRUE(flagged) << r.timeStamp;
            ++after;
        }
    }
    EXPECT_GT(before, 0u);
    EXPECT_GT(after, 0u);
}

// A slow filter (TC 0.156 s, order 8) settles on a tenfold step for seconds: the results whose
// current stays off the new level are flagged for as long as that takes, not for a second.
TEST_F(ImpedanceModuleTest, ASlowFiltersSettlingIsFlaggedAsLongAsItLasts) {
    module->setParamInt64(kModuleImpsMode, 0, 0, 1);
    module->setParamBool(kModuleImpsCurrentInvert, 0, 0, false);
    module->setParamBool(kModuleSigOutOn, 0, 0, true);
    module->setParamBool(kModuleSigOutEnable, 0, 0, true);
    module->setParamBool(kModuleImpsAutoBw, 0, 0, false);
    module->setParamDouble(kModuleImpsDemodTimeConstant, 0, 0, 0.156);
    module->setParamInt64(kModuleImpsDemodOrder, 0, 0, 8);
    module->gate() = TimestampGate{};
    const std::uint64_t block = HeldImpedanceResults::kBlockTicks;
    const std::uint64_t step = block / 10;  // 10 ms
    const double current = std::numbers::sqrt2 / 2;
    std::uint64_t t = 100 * block;
    auto measure = [&](std::uint64_t until, double share) {
        for (; t < until; t += step) {
            module->onDemodSample(sample(t, current * share, 0), 0);
            module->processSamples();
            target->deliver();
        }
    };
    measure(102 * block, 1.0);
    module->setParamDouble(kModuleSigOutAmplitude, 0, 0, 0.1);
    module->setParamDouble(kModuleSigOutAmplitudeHeld, 0, 0, 0.1);
    module->setParamInt64(kModuleStatusBlockEnd, 0, 0, static_cast<std::int64_t>(103 * block));
    // 2 % short of the new level for 2.5 s after the instrument took it, then at it.
    measure(128 * block, 0.102);
    measure(129 * block, 0.1);
    module->setParamInt64(kModuleStatusBlockEnd, 0, 0, static_cast<std::int64_t>(140 * block));
    const std::vector<ImpedanceSample> results = delivered();
    ASSERT_FALSE(results.empty());
    for (const ImpedanceSample& r : results) {
        if (r.timeStamp > 102 * block && r.timeStamp < 128 * block) {
            ASSERT_NE(r.flags & ImpedanceFlag::driveChanging, 0u) << r.timeStamp;
        }
    }
    EXPECT_EQ(results.back().flags & ImpedanceFlag::driveChanging, 0u);
    EXPECT_NEAR(results.back().realZ, 1000.0, 1e-6);
}

// At 0 Hz the bias drives, and the current demodulator reads its current in y. Both modes
// compare the results' currents in one form: the level learned with both inputs tells a bias
// change that a current-only result then shows, so the flag ends as the current stands at the
// new level, also across the change of mode.
TEST_F(ImpedanceModuleTest, ResultsAtZeroHertzCompareTheirCurrentAlikeInBothModes) {
    module->setParamBool(kModuleSigOutOn, 0, 0, true);
    module->setParamBool(kModuleSigOutEnable, 0, 0, true);
    module->setParamDouble(kModuleSigOutOffset, 0, 0, 0.25);
    const std::uint64_t step = 1'000'000;
    const std::uint64_t start = 4 * 210'000'000;
    const double dc = 0.25 * std::numbers::sqrt2;  // V behind 1000 V/A: 1 kOhm
    for (std::uint64_t k = 0; k < 5; ++k) {
        module->onDemodSample(sample(start + k * step, 0, dc, 0.0), 3);
        module->onDemodSample(sample(start + k * step, 0, dc, 0.0), 0);
        const auto r = run();
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].flags & ImpedanceFlag::driveChanging, 0u);
    }
    module->setParamDouble(kModuleSigOutOffset, 0, 0, 0.025);  // the bias, tenfold down
    module->setParamInt64(kModuleImpsMode, 0, 0, 1);
    module->setParamBool(kModuleImpsCurrentInvert, 0, 0, false);
    module->gate() = TimestampGate{};
    std::vector<bool> flagged;
    for (std::uint64_t k = 5; k < 9; ++k) {
        module->onDemodSample(sample(start + k * step, 0, dc / 10, 0.0), 0);
        const auto r = run();
        ASSERT_EQ(r.size(), 1u);
        flagged.push_back((r[0].flags & ImpedanceFlag::driveChanging) != 0);
        if (!flagged.back()) {
            EXPECT_NEAR(r[0].realZ, 1000.0, 1e-6);
        }
    }
    EXPECT_EQ(flagged, (std::vector<bool>{true, false, false, false}));
}

// The instrument's report of a change it made itself shows that it holds the new drive: the
// change is taken by the end of the status block after the report, even where the current does
// not show it (the device under test changed with it), not only at the change's own window.
TEST_F(ImpedanceModuleTest, AChangeTheInstrumentReportsIsTakenByTheStatusBlockAfterIt) {
    startCurrentOnlyChannel();
    const std::uint64_t block = HeldImpedanceResults::kBlockTicks;
    const std::uint64_t step = block / 100;
    const double current = std::numbers::sqrt2 / 2;
    std::uint64_t t = 100 * block;
    auto measure = [&](std::uint64_t until) {
        for (; t < until; t += step) {
            module->onDemodSample(sample(t, current, 0), 0);
            module->processSamples();
            target->deliver();
        }
    };
    measure(102 * block);
    module->setParamBool(kModuleSigOutReported, 0, 0, true);
    module->setParamDouble(kModuleSigOutAmplitude, 0, 0, 0.1);
    module->setParamInt64(kModuleStatusBlockEnd, 0, 0, static_cast<std::int64_t>(103 * block));
    measure(106 * block);
    module->setParamInt64(kModuleStatusBlockEnd, 0, 0, static_cast<std::int64_t>(120 * block));
    const std::vector<ImpedanceSample> results = delivered();
    ASSERT_FALSE(results.empty());
    for (const ImpedanceSample& r : results) {
        if (r.timeStamp > 104 * block) {
            ASSERT_EQ(r.flags & ImpedanceFlag::driveChanging, 0u) << r.timeStamp;
            ASSERT_NEAR(r.realZ, 100.0, 1e-6) << r.timeStamp;
        }
    }
}

// The output group reports a drive value only where the instrument's differs from the one it
// starts with (an amplitude of 1, a range of 1 V): a channel enabled on such an instrument
// reckons with those until its own drive has gone out.
TEST(ImpedanceModuleDrive, TheOutputsStartValuesStandUntilReportedOtherwise) {
    testing::ModuleLog log;
    std::vector<testing::NodeWrite> writes;
    ServerModuleImpedance module("dev1234", 0, impedanceFeatures(2), "KT5");
    auto target = std::make_shared<TargetNodeWrapperImpedance>();
    module.setTarget(target);
    module.setNodeWrapperMap(testing::recordingMap(module.getNodePaths(), writes));
    module.setParamInt64(kModuleImpsMode, 0, 0, 1);  // MODE 1
    module.setParamBool(kModuleImpsEnable, 0, 0, true);
    module.setParamBool(kModuleImpsCurrentInvert, 0, 0, false);
    module.gate() = TimestampGate{};
    // The current a 1 V drive gives through 1 kOhm, at the current path's scale.
    const double current = std::numbers::sqrt2 / 2 / 1000.0 / module.currentScale();
    module.onDemodSample(sample(2 * 210'000'000, current, 0), 0);
    module.processSamples();
    ASSERT_EQ(target->samples.size(), 1u);
    EXPECT_EQ(target->samples[0].drive, 1.0);
    EXPECT_NEAR(target->samples[0].realZ, 1000.0, 1e-6);
}

// Both inputs measured: the impedance needs no drive, but open detection weighs the voltage
// and current against it; while the instrument may still be taking a new drive, against the
// drive before it as well. Open terminals that show a fiftieth and a bit of a 1 V drive are
// found open; when the drive goes down tenfold, the results still of the old drive are found
// open all the same, and so are those of the new one.
TEST_F(ImpedanceModuleTest, OpenDetectionWeighsBothDrivesWhileTheDriveChanges) {
    module->setParamBool(kModuleSigOutOn, 0, 0, true);
    module->setParamBool(kModuleSigOutEnable, 0, 0, true);
    const std::uint64_t step = 1'000'000;
    const std::uint64_t start = 2 * 210'000'000;
    // s = |v| + 200 |i| 1e-3 = 1.2 |v| for equal v and i: a / s = 60 > 50 with a drive of
    // `volts` peak.
    auto open = [&](std::uint64_t k, double volts) {
        const double x = volts * std::numbers::sqrt2 / 2 / 60 / 1.2;
        module->onDemodSample(sample(start + k * step, x, 0), 3);
        module->onDemodSample(sample(start + k * step, x, 0), 0);
        const auto r = run();
        return r.size() == 1 && (r[0].flags & ImpedanceFlag::openDetected) != 0;
    };
    EXPECT_TRUE(open(1, 1.0));
    module->setParamDouble(kModuleSigOutAmplitude, 0, 0, 0.1);
    EXPECT_TRUE(open(2, 1.0)) << "of the drive before";
    EXPECT_TRUE(open(3, 1.0));
    EXPECT_TRUE(open(4, 0.1)) << "of the new drive";
    for (std::uint64_t k = 5; k < 100; ++k) {
        ASSERT_TRUE(open(k, 0.1)) << k;
    }
}

TEST_F(ImpedanceModuleTest, GateDropsSamplesAfterARangeChange) {
    module->gate().request(1.5);
    const std::uint64_t t = 1'000'000;
    for (std::uint64_t ts : {t, t + 314'999'999, t + 315'000'000}) {
        module->onDemodSample(sample(ts, 1, 0), 3);
        module->onDemodSample(sample(ts, 1, 0), 0);
    }
    auto results = run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].timeStamp, t + 315'000'000);
}

// On a busy computer the samples handled after a range step can be older than the
// instrument's time by more than the gate's length: the gate holds from the instrument's time
// when the step went out (the status blocks tell how the host's clock and the instrument's
// stand), so that no sample the step spoiled gets through, whenever it is handled.
TEST_F(ImpedanceModuleTest, TheGateHoldsFromTheInstrumentsTimeOfTheStep) {
    const std::uint64_t second = 210'000'000;  // ticks
    constexpr std::int64_t kSecondNs = 1'000'000'000;
    // The instrument's time at host time 10 s is 10 s; then the loop falls 1.3 s behind.
    now = 10 * kSecondNs;
    statusBlock(10 * second, 0.5);
    now = 11 * kSecondNs + kSecondNs / 2;
    feed(10 * second + second / 5);
    // 1 mA to 10 mA: the amplifier's current gain moves, 1.5 s to settle, from 11.5 s on.
    module->setParamDouble(kModuleImpsCurrentRange, 0, 0, 1e-2);
    module->updateDeviceNodes();
    for (const std::uint64_t t : {10 * second + 3 * second / 10, 11 * second, 12 * second,
                                  13 * second - 2, 13 * second + 2}) {
        feed(t);
    }
    now = 14 * kSecondNs;
    statusBlock(14 * second, 0.5);
    EXPECT_EQ(timesOf(delivered()),
              (std::vector<std::uint64_t>{10 * second + second / 5, 13 * second + 2}));
}

TEST_F(ImpedanceModuleTest, ZeroGainProductKeepsTheCurrentScale) {
    EXPECT_DOUBLE_EQ(module->currentScale(), 1e-3);
    module->setParamInt64(kModuleTAmpVoltageGain, 0, 0, 0);  // a voltage gain not reported yet
    EXPECT_DOUBLE_EQ(module->currentScale(), 1e-3);
    EXPECT_EQ(module->transimpedanceGain(), 1000.0f);
    ASSERT_FALSE(log.texts(logging::warning).empty());
    EXPECT_NE(log.texts(logging::warning).back().find("TA gain product is not positive"), std::string::npos);
    module->setParamBool(kModuleImpsCurrentInvert, 0, 0, true);  // CURRENT/INVERT
    module->setParamInt64(kModuleTAmpVoltageGain, 0, 0, 10);
    EXPECT_DOUBLE_EQ(module->currentScale(), -1e-4);
    EXPECT_TRUE(std::isfinite(module->currentScale()));
}

TEST_F(ImpedanceModuleTest, InternalCalibrationCorrectsAndFlags) {
    // A trace for 1 V and 1 mA (1 V at 1000 V/A): the measurement reads 10 % high with a
    // 1 Ohm series offset.
    CalibTrace trace;
    trace.voltageRanges = {1.0f};
    trace.currentRanges = {0.001f};
    trace.frequencies = {100, 1000, 10000, 100000};
    trace.loadRC = {100, 0};
    trace.step0 = std::vector<Complex>(4, Complex(1, 0));        // short reads 1 Ohm
    trace.step1 = std::vector<Complex>(4, Complex(1.1e9, 0));    // open
    trace.step2 = std::vector<Complex>(4, Complex(111, 0));      // 100 Ohm load reads 111
    module->internalCalib().addTrace(trace);
    module->setInputRanges(1.0, 1.0);
    module->rebuildCalibTraceMap();
    EXPECT_EQ(module->selectedCalib().internalFlag, 1);
    module->onDemodSample(sample(1, 0.056, 0, 2000), 3);  // reads 56 Ohm
    module->onDemodSample(sample(1, 1, 0, 2000), 0);
    auto results = run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NEAR(results[0].realZ, 50.0, 1e-4);
    EXPECT_EQ(results[0].flags & 0x3, ImpedanceFlag::internalCalib);
}

TEST_F(ImpedanceModuleTest, UnsupportedUserModeKeepsTheValueAndLogs) {
    CalibTrace trace;
    trace.voltageRanges = {1.0f};
    trace.currentRanges = {1.0f};
    trace.frequencies = {1000};
    module->userCalib().addTrace(trace);
    module->userCalib().mode = 16;
    module->setParamBool(kModuleImpsCalibUserEnable, 0, 0, true);
    std::uint64_t ts = 0;
    auto feed = [&](int count) {
        for (int n = 0; n < count; ++n) {
            module->onDemodSample(sample(++ts, 2, 0), 3);
            module->onDemodSample(sample(ts, 1, 0), 0);
        }
        return run();
    };
    auto reports = [&] {
        const auto lines = log.texts(logging::error);
        return std::count(lines.begin(), lines.end(), "Unsupported calibration mode.");
    };
    auto results = feed(1);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_DOUBLE_EQ(results[0].realZ, 2000.0);  // 2 V over 1 mA
    EXPECT_EQ(results[0].flags & 0x3, ImpedanceFlag::userCalib);
    EXPECT_EQ(log.texts(logging::error).back(), "Unsupported calibration mode.");

    // Said once for the mode, not for every sample (that flooded the log at the sample rate).
    EXPECT_EQ(feed(50).size(), 50u);
    EXPECT_EQ(reports(), 1);
    // Another unsupported mode is a new combination; so is the same mode in the other loop.
    module->userCalib().mode = 2;
    feed(20);
    EXPECT_EQ(reports(), 2);
    module->setParamInt64(kModuleImpsMode, 0, 0, 1);  // MODE 1: current only
    module->onDemodSample(sample(++ts, 1, 0), 0);
    module->onDemodSample(sample(++ts, 1, 0), 0);
    EXPECT_EQ(run().size(), 2u);
    EXPECT_EQ(reports(), 3);
    // After a supported mode in between, a return to an unsupported one is told again.
    module->userCalib().mode = ImpedanceCalibModeL;
    module->onDemodSample(sample(++ts, 1, 0), 0);
    run();
    module->userCalib().mode = 2;
    module->onDemodSample(sample(++ts, 1, 0), 0);
    run();
    EXPECT_EQ(reports(), 4);
}

// On the other device families the user open is extrapolated below the first calibrated
// frequency; every sample at the same frequency must get the same correction.
TEST(ImpedanceModuleUserCalibration, OpenExtrapolationDoesNotCompoundAtAFixedFrequency) {
    testing::ModuleLog log;
    auto module = std::make_shared<ServerModuleImpedance>("dev1", 0, impedanceFeatures(2), "VQ2");
    auto target = std::make_shared<TargetNodeWrapperImpedance>();
    module->setTarget(target);
    module->setParamBool(kModuleImpsEnable, 0, 0, true);
    CalibTrace trace;
    trace.voltageRanges = {1.0f};
    trace.currentRanges = {1.0f};
    trace.frequencies = {1000, 2000};
    trace.openRC = {1e6, 1e-9};
    trace.step0 = std::vector<Complex>(2, Complex(0.1, 0));
    trace.step1 = std::vector<Complex>(2, Complex(1e6, -1e5));
    trace.step2 = std::vector<Complex>(2, Complex(100, 0));
    module->userCalib().addTrace(trace);
    module->userCalib().mode = 3;  // "SO"
    module->setParamBool(kModuleImpsCalibInternalEnable, 0, 0, true);
    module->setParamBool(kModuleImpsCalibUserEnable, 0, 0, true);
    // Without a "DEMOD" record both demodulator indexes are 0: one sample feeds both sides.
    ASSERT_EQ(module->voltageDemodIndex(), module->currentDemodIndex());
    for (std::uint64_t ts = 1; ts <= 3; ++ts) {
        module->onDemodSample(sample(ts, 50, 5, 500), 0);
    }
    module->processSamples();
    ASSERT_EQ(target->samples.size(), 3u);
    EXPECT_EQ(target->samples[0].flags & 0x3, ImpedanceFlag::userCalib);
    EXPECT_EQ(target->samples[1].realZ, target->samples[0].realZ);
    EXPECT_EQ(target->samples[2].imagZ, target->samples[0].imagZ);
}

TEST_F(ImpedanceModuleTest, DisabledOrWithoutTargetKeepsSamples) {
    module->setTarget(nullptr);
    module->onDemodSample(sample(1, 1, 0), 3);
    module->onDemodSample(sample(1, 1, 0), 0);
    module->processSamples();
    module->setTarget(target);
    module->setParamBool(kModuleImpsEnable, 0, 0, false);
    EXPECT_TRUE(run().empty());
    module->setParamBool(kModuleImpsEnable, 0, 0, true);
    EXPECT_EQ(run().size(), 1u);
}

}  // namespace
}  // namespace trlab
