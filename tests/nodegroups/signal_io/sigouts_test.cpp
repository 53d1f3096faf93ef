// The SIGOUTS group: the register words from worked numbers, the mixer channels each
// demodulator feature version gives, the range's device command, PID flag and module call, the
// square-wave and 10 V rule of old hardware, and the channel word that enable and waveform
// share.
#include "nodegroups/signal_io/sigouts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "device/bringup/group_roots.h"
#include "device/state/device_command.h"
#include "device/state/device_poll.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "nodegroups/group_fixture.h"
#include "nodegroups/signal_io/sigout_encodings.h"
#include "support/recording_module.h"

namespace trlab::testing {
namespace {

constexpr std::uint32_t kOutputs = 0x8210;
constexpr std::uint32_t kMixer = 0x8400;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SigOutEncodings, WorkedNumbers) {
    const std::pair<double, std::uint32_t> ranges[] = {{0.05, 1}, {1.0, 2}, {1.5, 3},  {20.0, 3},
                                                       {0.01, 0}, {0.0, 0}, {-1.0, 0}, {kNaN, 0}};
    for (const auto& [volts, code] : ranges) {
        EXPECT_EQ(sigOutRangeCode(volts), code) << volts;
    }
    EXPECT_EQ(sigOutRangeVolts(1), 0.1);
    EXPECT_EQ(sigOutRangeVolts(7), 10.0);

    struct FractionCase {
        std::uint32_t (*word)(double);
        double (*value)(std::uint32_t);
        double in;
        std::uint32_t stored;
        double echo;
    };
    const FractionCase cases[] = {
        {sigOutOffsetWord, sigOutOffsetValue, 1.0, 32767, 0.999969482421875},
        {sigOutOffsetWord, sigOutOffsetValue, -1.0, 0xFFFF8001u, -0.999969482421875},
        {sigOutOffsetWord, sigOutOffsetValue, -5.0, 0xFFFF8001u, -0.999969482421875},
        {sigOutOffsetWord, sigOutOffsetValue, 0.5, 16384, 0.5},
        {sigOutAmplitudeWord, sigOutAmplitudeValue, 2.0, 131071, 1.0},
        {sigOutAmplitudeWord, sigOutAmplitudeValue, -0.5, static_cast<std::uint32_t>(-65535),
         -0.4999961852736303},
        {sigOutAmplitudeWord, sigOutAmplitudeValue, kNaN, static_cast<std::uint32_t>(-131071),
         -1.0},
    };
    for (const FractionCase& c : cases) {
        EXPECT_EQ(c.word(c.in), c.stored) << c.in;
        EXPECT_EQ(c.value(c.stored), c.echo) << c.in;
    }
    EXPECT_EQ(sigOutOffsetValue(0x8000), -1.0);
}


class SigOutsTest : public GroupFixture {
  protected:
    QXResult_enum buildSigOuts(std::uint32_t outputs = 2, std::uint32_t mixerStride = 64,
                               std::uint16_t demodVersion = 2, std::uint32_t demods = 6) {
        device.deviceState->demodVersion = demodVersion;
        device.deviceState->demodCount = demods;
        const QXResult_enum result = build<NodeDefs::KT5::SigOuts>(
            createSigOutsEPs, {{kOutputs, outputs, 0x100}, {kMixer, outputs, mixerStride}},
            "SIGOUTPU");
        device.ops.clear();
        drainReplies(device);
        return result;
    }
    void follow(const std::vector<std::string>& nodes) {
        std::vector<std::string> paths;
        for (const std::string& node : nodes) {
            paths.push_back("/DEV" + std::to_string(device.serial) + "/" + node);
        }
        module = std::make_shared<RecordingModule>(paths);
        device.modules.push_back(module);
    }
    std::vector<std::string> childNames(const std::string& path) {
        std::vector<std::string> names;
        for (const auto& child : findNode(device, path)->children()) {
            names.push_back(child->name());
        }
        return names;
    }
    std::uint32_t polledWord(std::uint32_t address) {
        device.ops.clear();
        EXPECT_EQ(DeviceStatePoll(device), QX_SUCCESS);
        const std::vector<OutOp> writes = writesAt(address);
        EXPECT_EQ(writes.size(), 1u) << std::hex << address;
        return writes.empty() ? 0xDEADBEEF : writes.back().word();
    }
    QXResult_enum deliver(std::uint32_t address, std::uint32_t word) {
        std::uint8_t bytes[4];
        std::memcpy(bytes, &word, 4);
        return DeviceStateUpdateRegisters(device, address, 4, bytes);
    }
    std::vector<std::pair<std::string, double>> published() {
        std::vector<std::pair<std::string, double>> out;
        for (const Reply& r : drainReplies(device)) {
            std::string name = "?";
            std::vector<std::string> paths = {"SIGOUTS/0/RANGE", "SIGOUTS/0/ENABLES/2"};
            for (int m = 0; m < 8; ++m) {
                paths.push_back("SIGOUTS/0/WAVEFORMS/" + std::to_string(m));
            }
            for (const std::string& path : paths) {
                if (r.header.epId == static_cast<std::uint32_t>(epIdAt(device, path))) {
                    name = path;
                }
            }
            const bool isDouble = r.header.valueType == QX_VALUE_TYPE_DOUBLE;
            out.emplace_back(name + (r.header.tagB == 0xFFFF ? " change" : " echo"),
                             isDouble ? r.number() : static_cast<double>(r.integer()));
        }
        return out;
    }
    std::shared_ptr<RecordingModule> module;
};

struct MixerCase {
    std::uint16_t version;
    std::uint32_t demods;
    std::uint32_t stride;
    std::vector<std::string> channels;
};

class SigOutsMixerTest : public SigOutsTest, public ::testing::WithParamInterface<MixerCase> {};

TEST_P(SigOutsMixerTest, ChannelsFollowTheDemodulatorFeature) {
    const MixerCase& c = GetParam();
    ASSERT_EQ(buildSigOuts(2, c.stride, c.version, c.demods), QX_SUCCESS);
    for (const char* group : {"ENABLES", "AMPLITUDES", "WAVEFORMS"}) {
        EXPECT_EQ(childNames(std::string("SIGOUTS/1/") + group), c.channels) << group;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, SigOutsMixerTest,
    ::testing::Values(MixerCase{1, 6, 64, {"6", "7"}}, MixerCase{1, 6, 32, {}},
                      MixerCase{3, 4, 64, {"0", "1", "2", "3"}},
                      MixerCase{2, 6, 32, {"0", "1", "2", "3"}},
                      MixerCase{4, 6, 68, {"0", "1", "2", "3", "4", "5", "6", "7"}}));

TEST_F(SigOutsTest, RecordsBeyondEightChannelsBuildNothing) {
    EXPECT_EQ(buildSigOuts(2, 72), QX_ERROR_LENGTH);
    EXPECT_EQ(groupRoot->childCount(), 0u);
}

TEST_F(SigOutsTest, RecordsBeyondTwoOutputsBuildNothing) {
    EXPECT_EQ(buildSigOuts(3, 64), QX_ERROR_LENGTH);
    EXPECT_EQ(groupRoot->childCount(), 0u);
}

TEST_F(SigOutsTest, EveryRangeWriteQueuesCommand14AndReportsTheRange) {
    follow({"SIGOUTS/1/RANGE"});
    ASSERT_EQ(buildSigOuts(), QX_SUCCESS);
    setCommandReady(device, true);
    for (const double volts : {0.05, 0.05}) {
        device.ops.clear();
        device.deviceState->pidUpdatePending = 0;
        ASSERT_EQ(setDouble(device, "SIGOUTS/1/RANGE", volts), QX_SUCCESS);
        EXPECT_EQ(sentCommands(), std::vector<std::uint32_t>{14});
        EXPECT_EQ(writesAt(kCodeAddress + 4).at(0).word(), 1u);  // the output
        EXPECT_EQ(writesAt(kDataAddress).at(0).word(), 1u);      // the code of 0.1 V
        ASSERT_EQ(answerCommand({0, 0, 0, 0}), QX_SUCCESS);
        EXPECT_EQ(device.deviceState->pidUpdatePending, 1);
        const std::vector<Reply> replies = drainReplies(device);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].number(), 0.1);
        EXPECT_EQ(polledWord(kOutputs + 0x100 + 8), 1u);
    }
    using Call = RecordingModule::Call;
    EXPECT_EQ(module->calls, (std::vector<Call>{{88, 1, 0, 0.1}, {88, 1, 0, 0.1}}));
}

// The modules follow the range and offset the output has (an impedance channel takes its
// drive's volts from them), also when a full reply queue keeps the clients from being told.
TEST_F(SigOutsTest, AFullReplyQueueKeepsNoRangeOrOffsetFromTheModules) {
    follow({"SIGOUTS/0/RANGE", "SIGOUTS/0/OFFSET"});
    ASSERT_EQ(buildSigOuts(), QX_SUCCESS);
    drainReplies(device);
    while (ReturnParamValueInteger(device.outputFifo, 0, 0, 1, 0, 0) == QX_SUCCESS) {
    }
    EXPECT_EQ(deliver(kOutputs + 8, 3), QX_WARNING_OVERFLOW);       // 10 V
    EXPECT_EQ(deliver(kOutputs + 12, 16384), QX_WARNING_OVERFLOW);  // 0.5
    using Call = RecordingModule::Call;
    // The instrument's own values come after a notice that they are its own (130).
    EXPECT_EQ(module->calls, (std::vector<Call>{
                                 {130, 0, 0, 1.0}, {88, 0, 0, 10.0}, {130, 0, 0, 1.0}, {89, 0, 0, 0.5}}));
}

// On old hardware an instrument's 10 V range also sets every waveform back to sine; with no
// room to announce those changes, the modules still follow the range (a later report of the
// same range would not tell them): after a restart against an instrument left at 10 V too.
TEST_F(SigOutsTest, AFullReplyQueueKeepsNoTenVoltRangeFromTheModulesOnOldHardware) {
    device.deviceState->hwRevision = 3;
    follow({"SIGOUTS/0/RANGE"});
    ASSERT_EQ(buildSigOuts(), QX_SUCCESS);
    answerOutstandingReads();
    drainReplies(device);
    while (ReturnParamValueInteger(device.outputFifo, 0, 0, 1, 0, 0) == QX_SUCCESS) {
    }
    EXPECT_EQ(deliver(kOutputs + 8, 3), QX_WARNING_OVERFLOW);  // 10 V
    using Call = RecordingModule::Call;
    EXPECT_EQ(module->calls, (std::vector<Call>{{130, 0, 0, 1.0}, {88, 0, 0, 10.0}}));
}

TEST_F(SigOutsTest, ARangeWhoseCommandCannotBeQueuedStaysAsItWas) {
    follow({"SIGOUTS/0/RANGE"});
    ASSERT_EQ(buildSigOuts(), QX_SUCCESS);
    // The channel is not ready: commands pile up until the queue is full.
    QXResult_enum result = QX_SUCCESS;
    int writes = 0;
    for (; writes < 1000 && result == QX_SUCCESS; ++writes) {
        result = setDouble(device, "SIGOUTS/0/RANGE", 0.1);
    }
    ASSERT_EQ(result, QX_WARNING_OVERFLOW);
    drainReplies(device);
    module->calls.clear();
    device.deviceState->pidUpdatePending = 0;
    DeviceStatePoll(device);

    EXPECT_EQ(setDouble(device, "SIGOUTS/0/RANGE", 10.0), QX_WARNING_OVERFLOW);
    EXPECT_TRUE(drainReplies(device).empty());
    EXPECT_EQ(device.deviceState->pidUpdatePending, 0);
    EXPECT_TRUE(module->calls.empty());
    device.ops.clear();
    DeviceStatePoll(device);
    EXPECT_TRUE(writesAt(kOutputs + 8).empty());
    ASSERT_EQ(getNode(device, "SIGOUTS/0/RANGE"), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).at(0).number(), 0.1);
}

TEST_F(SigOutsTest, ASquareWaveWhoseRangeCannotBeLimitedIsNotTaken) {
    device.deviceState->hwRevision = 3;
    ASSERT_EQ(buildSigOuts(), QX_SUCCESS);
    // 10 V, then range commands until the queue (the channel is not ready) is full.
    QXResult_enum result = QX_SUCCESS;
    for (int writes = 0; writes < 1000 && result == QX_SUCCESS; ++writes) {
        result = setDouble(device, "SIGOUTS/0/RANGE", 10.0);
    }
    ASSERT_EQ(result, QX_WARNING_OVERFLOW);
    drainReplies(device);
    EXPECT_EQ(setInteger(device, "SIGOUTS/0/WAVEFORMS/0", 1), QX_WARNING_OVERFLOW);
    EXPECT_TRUE(drainReplies(device).empty());
    ASSERT_EQ(getNode(device, "SIGOUTS/0/WAVEFORMS/0"), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).at(0).integer(), 0);
    ASSERT_EQ(getNode(device, "SIGOUTS/0/RANGE"), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).at(0).number(), 10.0);
}

class SigOutsRevisionTest : public SigOutsTest,
                            public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(SigOutsRevisionTest, SquareWavesAndTheTenVoltRangeExcludeEachOtherBelowRevision4) {
    {
        const std::uint32_t revision = GetParam();
        device.deviceState->hwRevision = revision;
        ASSERT_EQ(buildSigOuts(), QX_SUCCESS);
        ASSERT_EQ(setDouble(device, "SIGOUTS/0/RANGE", 10.0), QX_SUCCESS);
        ASSERT_EQ(setInteger(device, "SIGOUTS/0/WAVEFORMS/1", 1), QX_SUCCESS);
        drainReplies(device);

        // 10 V again changes nothing; from 1 V it sets every waveform back to sine.
        ASSERT_EQ(setDouble(device, "SIGOUTS/0/RANGE", 1.0), QX_SUCCESS);
        ASSERT_EQ(setInteger(device, "SIGOUTS/0/WAVEFORMS/1", 1), QX_SUCCESS);
        drainReplies(device);
        ASSERT_EQ(setDouble(device, "SIGOUTS/0/RANGE", 10.0), QX_SUCCESS);
        using P = std::vector<std::pair<std::string, double>>;
        if (revision < 4) {
            P expected;
            for (int m = 0; m < 8; ++m) {
                expected.emplace_back("SIGOUTS/0/WAVEFORMS/" + std::to_string(m) + " change", 0);
            }
            expected.emplace_back("SIGOUTS/0/RANGE echo", 10.0);
            EXPECT_EQ(published(), expected);
        } else {
            EXPECT_EQ(published(), (P{{"SIGOUTS/0/RANGE echo", 10.0}}));
        }

        // A square wave in the 10 V range drops the range to 1 V first.
        ASSERT_EQ(setInteger(device, "SIGOUTS/0/WAVEFORMS/2", 7), QX_SUCCESS);
        if (revision < 4) {
            EXPECT_EQ(published(),
                      (P{{"SIGOUTS/0/RANGE change", 1.0}, {"SIGOUTS/0/WAVEFORMS/2 echo", 1}}));
        } else {
            EXPECT_EQ(published(), (P{{"SIGOUTS/0/WAVEFORMS/2 echo", 1}}));
        }
        // The waveform goes out in its channel's word, beside the enable state.
        ASSERT_EQ(setInteger(device, "SIGOUTS/0/ENABLES/2", 3), QX_SUCCESS);
        EXPECT_EQ(polledWord(kMixer + 16), 0x7u);
    }
}

// What a client writes reaches the modules also while the reply queue has no room for its
// echo: a range (its device command queued; on old hardware the 10 V range still sets every
// waveform back to sine), an offset and an amplitude.
TEST_P(SigOutsRevisionTest, AFullReplyQueueKeepsNoWrittenRangeOffsetOrAmplitudeFromTheModules) {
    device.deviceState->hwRevision = GetParam();
    follow({"SIGOUTS/0/RANGE", "SIGOUTS/0/OFFSET", "SIGOUTS/0/AMPLITUDES/1"});
    ASSERT_EQ(buildSigOuts(), QX_SUCCESS);
    setCommandReady(device, true);
    ASSERT_EQ(setInteger(device, "SIGOUTS/0/WAVEFORMS/1", 1), QX_SUCCESS);
    drainReplies(device);
    module->calls.clear();
    while (ReturnParamValueInteger(device.outputFifo, 0, 0, 1, 0, 0) == QX_SUCCESS) {
    }
    EXPECT_EQ(setDouble(device, "SIGOUTS/0/RANGE", 10.0), QX_WARNING_OVERFLOW);
    EXPECT_EQ(sentCommands(), std::vector<std::uint32_t>{14});
    EXPECT_EQ(setDouble(device, "SIGOUTS/0/OFFSET", -0.25), QX_WARNING_OVERFLOW);
    EXPECT_EQ(setDouble(device, "SIGOUTS/0/AMPLITUDES/1", 0.5), QX_WARNING_OVERFLOW);
    using Call = RecordingModule::Call;
    EXPECT_EQ(module->calls,
              (std::vector<Call>{
                  {88, 0, 0, 10.0}, {89, 0, 0, -0.25}, {86, 0, 1, sigOutAmplitudeValue(65535)}}));
    drainReplies(device);
    ASSERT_EQ(getNode(device, "SIGOUTS/0/WAVEFORMS/1"), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).at(0).integer(), GetParam() < 4 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Revisions, SigOutsRevisionTest, ::testing::Values(3u, 4u));

// A mixer channel's enable and the on switch reach the modules (a modulator, an impedance
// channel) also when their echo or notification finds the reply FIFO full.
TEST_F(SigOutsTest, EnableAndOnReachTheModulesPastAFullReplyQueue) {
    follow({"SIGOUTS/0/ENABLES/2", "SIGOUTS/0/ON"});
    ASSERT_EQ(buildSigOuts(), QX_SUCCESS);
    answerOutstandingReads();
    module->calls.clear();
    fillReplies();
    EXPECT_EQ(setInteger(device, "SIGOUTS/0/ENABLES/2", 1), QX_WARNING_OVERFLOW);
    EXPECT_EQ(deliver(kMixer + 16, 0), QX_WARNING_OVERFLOW);
    EXPECT_EQ(setInteger(device, "SIGOUTS/0/ON", 1), QX_WARNING_OVERFLOW);
    EXPECT_EQ(deliver(kOutputs, 0), QX_WARNING_OVERFLOW);
    using Call = RecordingModule::Call;
    EXPECT_EQ(module->calls, (std::vector<Call>{{87, 0, 2, 1.0},
                                                {130, 0, 0, 1.0},
                                                {87, 0, 2, 0.0},
                                                {90, 0, 0, 1.0},
                                                {130, 0, 0, 1.0},
                                                {90, 0, 0, 0.0}}));
    drainReplies(device);
}

TEST_F(SigOutsTest, AChannelWordFromTheDeviceSetsEnableAndWaveform) {
    follow({"SIGOUTS/0/ENABLES/2"});
    ASSERT_EQ(buildSigOuts(), QX_SUCCESS);
    ASSERT_EQ(deliver(kMixer + 16, 0x5), QX_SUCCESS);
    using P = std::vector<std::pair<std::string, double>>;
    EXPECT_EQ(published(),
              (P{{"SIGOUTS/0/ENABLES/2 change", 1}, {"SIGOUTS/0/WAVEFORMS/2 change", 1}}));
    ASSERT_EQ(deliver(kMixer + 16, 0x5), QX_SUCCESS);
    EXPECT_TRUE(published().empty());
    ASSERT_EQ(setInteger(device, "SIGOUTS/0/ENABLES/2", 5), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "SIGOUTS/0/ENABLES/2", -1), QX_SUCCESS);
    EXPECT_EQ(published(), (P{{"SIGOUTS/0/ENABLES/2 echo", 3}, {"SIGOUTS/0/ENABLES/2 echo", 0}}));
    using Call = RecordingModule::Call;
    EXPECT_EQ(module->calls, (std::vector<Call>{
                                 {130, 0, 0, 1.0}, {87, 0, 2, 1.0}, {87, 0, 2, 1.0}, {87, 0, 2, 0.0}}));
}

// Writes and device words of an amplitude, the offset and the on switch reach the modules
// that follow them with the output as instance, the mixer channel as the amplitude's
// sub-instance, and the value as stored.
TEST_F(SigOutsTest, AmplitudeOffsetAndOnReachTheModulesWithOutputAndChannel) {
    follow({"SIGOUTS/1/AMPLITUDES/3", "SIGOUTS/1/OFFSET", "SIGOUTS/1/ON"});
    ASSERT_EQ(buildSigOuts(), QX_SUCCESS);
    answerOutstandingReads();
    using Call = RecordingModule::Call;
    struct Write {
        const char* path;
        bool integer;
        double value;
        Call call;
    };
    const Write writes[] = {
        {"SIGOUTS/1/AMPLITUDES/3", false, 2.0, {86, 1, 3, 1.0}},
        {"SIGOUTS/1/AMPLITUDES/3", false, -0.5, {86, 1, 3, -0.4999961852736303}},
        {"SIGOUTS/1/OFFSET", false, 0.5, {89, 1, 0, 0.5}},
        {"SIGOUTS/1/OFFSET", false, -5.0, {89, 1, 0, -0.999969482421875}},
        {"SIGOUTS/1/ON", true, 5, {90, 1, 0, 1.0}},
        {"SIGOUTS/1/ON", true, 0, {90, 1, 0, 0.0}},
    };
    for (const Write& w : writes) {
        module->calls.clear();
        ASSERT_EQ(w.integer ? setInteger(device, w.path, static_cast<std::int64_t>(w.value))
                            : setDouble(device, w.path, w.value),
                  QX_SUCCESS)
            << w.path;
        EXPECT_EQ(module->calls, std::vector<Call>{w.call}) << w.path << " " << w.value;
    }
    // A channel the module does not follow hands nothing over.
    module->calls.clear();
    ASSERT_EQ(setDouble(device, "SIGOUTS/1/AMPLITUDES/2", 0.5), QX_SUCCESS);
    EXPECT_TRUE(module->calls.empty());

    // The device's own words: amplitude and offset only when they change, ON every time.
    struct Word {
        std::uint32_t address;
        std::uint32_t word;
        std::vector<Call> calls;
    };
    const std::uint32_t amplitude3 = kMixer + 64 + 8 * 3 + 4;
    const std::uint32_t output1 = kOutputs + 0x100;
    const Word words[] = {
        {amplitude3, 65535, {{130, 1, 0, 1.0}, {86, 1, 3, 0.4999961852736303}}},
        {amplitude3, 65535, {}},
        {output1 + 12, 16384, {{130, 1, 0, 1.0}, {89, 1, 0, 0.5}}},
        {output1 + 12, 0xFFFF8001u, {{130, 1, 0, 1.0}, {89, 1, 0, -0.999969482421875}}},
        {output1, 1, {{130, 1, 0, 1.0}, {90, 1, 0, 1.0}}},
        {output1, 1, {{130, 1, 0, 1.0}, {90, 1, 0, 1.0}}},
    };
    for (const Word& w : words) {
        module->calls.clear();
        ASSERT_EQ(deliver(w.address, w.word), QX_SUCCESS);
        EXPECT_EQ(module->calls, w.calls) << std::hex << w.address << " " << w.word;
    }
}

// Every write of a node of the drive that a module follows is read back behind it; once the
// instrument has answered the last one, the modules learn that it holds the value, under the
// value's "held" id, with the output and the mixer channel. An answer a later write overtook
// tells them nothing, and a node no module follows is not read back.
TEST_F(SigOutsTest, TheModulesLearnWhenTheInstrumentHoldsWhatWasWritten) {
    follow({"SIGOUTS/0/AMPLITUDES/2", "SIGOUTS/0/ENABLES/2", "SIGOUTS/0/RANGE", "SIGOUTS/0/OFFSET",
            "SIGOUTS/0/ON"});
    ASSERT_EQ(buildSigOuts(), QX_SUCCESS);
    answerOutstandingReads();
    DeviceStatePoll(device);
    using Call = RecordingModule::Call;
    const std::uint32_t amplitude2 = kMixer + 8 * 2 + 4;
    struct Case {
        const char* path;
        bool integer;
        double value;
        std::uint32_t address;
        Call held;
    };
    const Case cases[] = {
        {"SIGOUTS/0/AMPLITUDES/2",
         false,
         0.25,
         amplitude2,
         {131, 0, 2, sigOutAmplitudeValue(sigOutAmplitudeWord(0.25))}},
        {"SIGOUTS/0/ENABLES/2", true, 1, kMixer + 16, {132, 0, 2, 1.0}},
        {"SIGOUTS/0/RANGE", false, 0.1, kOutputs + 8, {133, 0, 0, 0.1}},
        {"SIGOUTS/0/OFFSET", false, 0.5, kOutputs + 12, {134, 0, 0, 0.5}},
        {"SIGOUTS/0/ON", true, 1, kOutputs, {135, 0, 0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(c.integer ? setInteger(device, c.path, static_cast<std::int64_t>(c.value))
                            : setDouble(device, c.path, c.value),
                  QX_SUCCESS);
        device.ops.clear();
        ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
        ASSERT_EQ(device.ops.size(), 2u);
        EXPECT_EQ(device.ops[0].kind, OutOp::kWrite);
        EXPECT_EQ(device.ops[1].kind, OutOp::kRead);
        EXPECT_EQ(device.ops[1].address, c.address);
        const std::uint32_t word = device.ops[0].word();
        module->calls.clear();
        ASSERT_EQ(deliver(c.address, word), QX_SUCCESS);
        const std::vector<Call> calls = module->calls;
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), c.held);
        drainReplies(device);
    }

    // Two amplitudes on their way: the first one's answer tells nothing, the second's does.
    module->calls.clear();
    for (const double value : {0.25, 0.125}) {
        ASSERT_EQ(setDouble(device, "SIGOUTS/0/AMPLITUDES/2", value), QX_SUCCESS);
        ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    }
    module->calls.clear();
    ASSERT_EQ(deliver(amplitude2, sigOutAmplitudeWord(0.25)), QX_SUCCESS);
    EXPECT_TRUE(module->calls.empty());
    const DeviceStateEPNodePtr node = DeviceStateEPNodesGet(
        device.deviceState->epNodes, epIdAt(device, "SIGOUTS/0/AMPLITUDES/2"));
    EXPECT_EQ(shadowWord(*node), sigOutAmplitudeWord(0.125)) << "the later write stands";
    ASSERT_EQ(deliver(amplitude2, sigOutAmplitudeWord(0.125)), QX_SUCCESS);
    EXPECT_EQ(module->calls,
              (std::vector<Call>{{131, 0, 2, sigOutAmplitudeValue(sigOutAmplitudeWord(0.125))}}));

    // A channel no module follows is not read back.
    ASSERT_EQ(setDouble(device, "SIGOUTS/0/AMPLITUDES/3", 0.5), QX_SUCCESS);
    device.ops.clear();
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    ASSERT_EQ(device.ops.size(), 1u);
    EXPECT_EQ(device.ops[0].kind, OutOp::kWrite);
    drainReplies(device);
}

TEST_F(SigOutsTest, AChannelWithoutItsWaveformPartnerIsNotSent) {
    ASSERT_EQ(buildSigOuts(), QX_SUCCESS);
    answerOutstandingReads();
    ASSERT_EQ(setInteger(device, "SIGOUTS/0/WAVEFORMS/3", 1), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "SIGOUTS/0/ENABLES/3", 1), QX_SUCCESS);
    // An aux block too short for the partner's EPId: no lookup past its end, no word made up.
    DeviceStateEPNodePtr enable =
        DeviceStateEPNodesGet(device.deviceState->epNodes, epIdAt(device, "SIGOUTS/0/ENABLES/3"));
    enable->aux.resize(2);
    LogCapture log;
    device.ops.clear();
    EXPECT_EQ(DeviceStatePoll(device), QX_WARNING_NOT_HANDLED);
    EXPECT_TRUE(writesAt(kMixer + 24).empty());
    EXPECT_TRUE(log.contains("Can't send node"));
    // A device word for the channel still sets its enable state.
    drainReplies(device);
    EXPECT_EQ(deliver(kMixer + 24, 0x6), QX_SUCCESS);
    ASSERT_EQ(getNode(device, "SIGOUTS/0/ENABLES/3"), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).back().integer(), 2);
}

// A server started against an instrument in use, on old and new hardware, with the answers in
// either order: the 10 V range with mixer channels on keeps every channel as it is and writes
// nothing. An instrument holding a square wave in the 10 V range on old hardware gets the
// rule's sine wave, once its values are all read.
struct RestartCase {
    std::uint32_t revision;
    bool rangeFirst;
    std::uint32_t channel2Word;                 // the instrument's word of ENABLES/2
    std::vector<std::uint32_t> channel2Writes;  // what the server writes there
};

class SigOutsRestartTest : public SigOutsTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(SigOutsRestartTest, BringUpWritesOnlyWhatChangesTheInstrument) {
    const RestartCase& c = GetParam();
    device.deviceState->hwRevision = c.revision;
    ASSERT_EQ(buildSigOuts(), QX_SUCCESS);
    setCommandReady(device, true);
    DeviceStatePoll(device);  // the reads go out
    device.ops.clear();

    // Output 0: on, 10 V, offset 0; channels 0 and 1 on (1 and 3), channel 2 as the case says;
    // every register answered on its own, as the instrument answers the reads.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> output = {
        {kOutputs, 1}, {kOutputs + 4, 0}, {kOutputs + 8, 3}, {kOutputs + 12, 0}};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> mixer;
    for (std::uint32_t m = 0; m < 8; ++m) {
        const std::uint32_t enable = m == 0 ? 1 : m == 1 ? 3 : m == 2 ? c.channel2Word : 0;
        mixer.emplace_back(kMixer + 8 * m, enable);
        mixer.emplace_back(kMixer + 8 * m + 4, m < 3 ? 65535 : 0);
    }
    for (const auto& block :
         c.rangeFirst ? std::vector{output, mixer} : std::vector{mixer, output}) {
        for (const auto& [address, word] : block) {
            ASSERT_EQ(deliver(address, word), QX_SUCCESS);
        }
    }
    answerOutstandingReads();  // output 1 as the server assumed it
    DeviceStatePoll(device);

    EXPECT_TRUE(sentCommands().empty());
    for (const OutOp& op : device.ops) {
        if (op.kind == OutOp::kWrite && op.address != kMixer + 16) {
            EXPECT_FALSE(op.address >= kOutputs && op.address < kMixer + 128)
                << std::hex << op.address;
        }
    }
    std::vector<std::uint32_t> channel2;
    for (const OutOp& op : writesAt(kMixer + 16)) {
        channel2.push_back(op.word());
    }
    EXPECT_EQ(channel2, c.channel2Writes);
    drainReplies(device);
    for (const auto& [path, value] : std::vector<std::pair<std::string, std::int64_t>>{
             {"SIGOUTS/0/ENABLES/0", 1}, {"SIGOUTS/0/ENABLES/1", 3}, {"SIGOUTS/0/ON", 1}}) {
        ASSERT_EQ(getNode(device, path), QX_SUCCESS);
        EXPECT_EQ(drainReplies(device).at(0).integer(), value) << path;
    }
    ASSERT_EQ(getNode(device, "SIGOUTS/0/RANGE"), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).at(0).number(), 10.0);
}

INSTANTIATE_TEST_SUITE_P(
    RevisionsAndOrders, SigOutsRestartTest,
    ::testing::Values(RestartCase{3, true, 0, {}}, RestartCase{3, false, 0, {}},
                      RestartCase{4, true, 0, {}}, RestartCase{4, false, 0, {}},
                      RestartCase{4, true, 5, {}}, RestartCase{3, true, 5, {1}}));

}  // namespace
}  // namespace trlab::testing
