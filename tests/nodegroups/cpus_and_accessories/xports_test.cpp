// The XPORTS group: its tree, the identification word behind both AVAILABLE nodes, the current
// amplifier's settings through the 4-fold control word, and the transimpedance amplifier's
// settings through the accessory requests (build-time reads, writes followed by the update
// cycle, the connect on plug-in), their faults and the module notices.
#include "nodegroups/cpus_and_accessories/xports.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "device/bringup/group_roots.h"
#include "device/state/device_poll.h"
#include "device/state/value_reply.h"
#include "modules/module_param_ids.h"
#include "nodegroups/cpus_and_accessories/tamp.h"
#include "nodegroups/cpus_and_accessories/tamp_words.h"
#include "nodegroups/group_fixture.h"
#include "support/stub_module.h"

namespace trlab::testing {
namespace {

// Builds the XPORTS group and plays the instrument's part around it: register deliveries stand for
// amplifiers being plugged in or reporting their settings, and answerCommand stands for the
// accessory's reply to a request. Current amplifier settings leave as a register write at the next
// poll, whereas transimpedance settings travel as device commands, one at a time, each sent once
// the previous one is answered. The helpers depend on that: they clear device.ops, answer, and
// look for the next command. A set on a port without the matching amplifier is echoed but neither
// kept nor sent.
constexpr std::uint32_t kBase = 0x8000;
constexpr std::uint32_t kStride = 0x40;

std::vector<std::uint8_t> le32(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t w : words) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        }
    }
    return bytes;
}

// Records what the TAMP nodes hand to the modules.
class RecordingModule : public StubModule {
  public:
    using StubModule::StubModule;
    using Call = std::tuple<int, std::uint64_t, double>;
    // The three overrides flatten their values into one list of doubles, so a test can compare the
    // order of calls across different kinds. The second integer argument is left out of the
    // record.
    ModuleDouble setParamDouble(int kind, std::uint64_t instance, std::uint64_t,
                                double value) override {
        calls.emplace_back(kind, instance, value);
        return {false, 0.0};
    }
    ModuleInt64 setParamInt64(int kind, std::uint64_t instance, std::uint64_t,
                              std::int64_t value) override {
        calls.emplace_back(kind, instance, static_cast<double>(value));
        return {false, 0};
    }
    ModuleBool setParamBool(int kind, std::uint64_t instance, std::uint64_t,
                            bool value) override {
        calls.emplace_back(kind, instance, value ? 1.0 : 0.0);
        return {false, false};
    }
    // In order of arrival, with booleans stored as 1.0 or 0.0.
    std::vector<Call> calls;
};

// One device command as the channel sent it.
struct Sent {
    // The members mirror what was written to the command registers: code, value and up to three
    // data words.
    std::uint32_t code = 0;
    std::uint32_t value = 0;
    std::vector<std::uint32_t> payload;
};

class XportsTest : public GroupFixture {
  protected:
    QXResult_enum buildXports(std::uint32_t ports = 2) {
        return build<NodeDefs::KT5::Xports>(createXportsEPs, {{kBase, ports, kStride}},
                                            "XPORTS  ");
    }
    // Builds two ports, lets the command channel send and answers the build's reads with
    // "failed" so the channel is idle; the commands sent on the way are returned.
    std::vector<Sent> buildAndSettle() {
        // EXPECT is used here because gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns one.
        EXPECT_EQ(buildXports(), QX_SUCCESS);
        device.ops.clear();
        // Opening the channel sends the first queued command at once, so the operations have to be
        // cleared before this call and not after it.
        setCommandReady(device, true);
        std::vector<Sent> sent;
        // Answering a command makes the channel send the next one. Clearing the operations before
        // each answer leaves just that next command for lastSent to find, and the loop ends when
        // an answer triggers nothing more.
        while (auto last = lastSent()) {
            sent.push_back(*last);
            device.ops.clear();
            answerCommand(le32({0, 0}));
        }
        drainReplies(device);
        return sent;
    }
    // The command sent since ops were last cleared, if any.
    std::optional<Sent> lastSent() {
        const auto codes = writesAt(kCodeAddress);
        if (codes.empty()) {
            return std::nullopt;
        }
        Sent s;
        s.code = codes.back().word();
        const auto values = writesAt(kCodeAddress + 4);
        // A value register that was not written reads as 0 here, the same as one written with 0.
        s.value = values.empty() ? 0 : values.back().word();
        // An address without a write adds no entry, so the payload's size tells how many of the
        // three data words were written.
        for (std::uint32_t i = 0; i < 3; ++i) {
            const auto words = writesAt(kDataAddress + 4 * i);
            if (!words.empty()) {
                s.payload.push_back(words.back().word());
            }
        }
        return s;
    }
    // Runs a poll and answers every command it starts with `answer`; the commands in order.
    std::vector<Sent> pollAndAnswer(const std::vector<std::uint8_t>& answer = le32({0})) {
        device.ops.clear();
        DeviceStatePoll(device);
        std::vector<Sent> sent;
        while (auto last = lastSent()) {
            sent.push_back(*last);
            device.ops.clear();
            answerCommand(answer);
        }
        return sent;
    }
    // Delivers the 4-byte identification word of one port, as the device does when an amplifier is
    // plugged in or removed; an id of 0 stands for an empty port.
    QXResult_enum plug(std::uint32_t port, std::uint32_t id) {
        const auto bytes = le32({id});
        return DeviceStateUpdateRegisters(device, kBase + port * kStride + kXportIdOffset, 4,
                                          bytes.data());
    }
    Reply get(const std::string& path) {
        // Earlier publications are dropped first so that the single reply counted below is the
        // answer to this get. If none arrives, an empty Reply is returned and the test goes on to
        // report its own mismatch.
        drainReplies(device);
        EXPECT_EQ(getNode(device, path), QX_SUCCESS) << path;
        auto replies = drainReplies(device);
        EXPECT_EQ(replies.size(), 1u) << path;
        return replies.empty() ? Reply{} : replies[0];
    }
    DeviceStateEPNodePtr ep(const std::string& path) {
        return DeviceStateEPNodesGet(device.deviceState->epNodes, epIdAt(device, path));
    }
    std::vector<std::string> childNames(const std::string& path) {
        std::vector<std::string> names;
        const auto node = findNode(device, path);
        // A path that does not exist gives an empty list, since the loop condition checks the node
        // before using it.
        for (std::size_t i = 0; node && i < node->childCount(); ++i) {
            names.push_back(node->childAt(static_cast<unsigned>(i))->name());
        }
        return names;
    }
    // Pushes records until the output FIFO refuses one. The limit of ten million turns a FIFO that
    // never fills into a test failure instead of an endless loop.
    void fillReplies() {
        std::size_t records = 0;
        while (ReturnParamValueDouble(device.outputFifo, 0, 0, 1, 0, 0.0) == QX_SUCCESS) {
            ASSERT_LT(++records, 10000000u);
        }
    }
};

// The comparisons are on whole lists, so they fix the order of the children as well as their
// names. That order matters further on, since the build reads the settings of each port in the
// same sequence.
TEST_F(XportsTest, EveryPortHasBothBranchesWithTheirNodes) {
    ASSERT_EQ(buildXports(), QX_SUCCESS);
    EXPECT_EQ(childNames("XPORTS"), (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(childNames("XPORTS/1"), (std::vector<std::string>{"CAMP", "TAMP"}));
    EXPECT_EQ(childNames("XPORTS/0/CAMP"),
              (std::vector<std::string>{"AVAILABLE", "R", "GAIN", "DC", "SINGLEENDED"}));
    EXPECT_EQ(childNames("XPORTS/0/TAMP"),
              (std::vector<std::string>{"AVAILABLE", "0", "1", "EXTBIAS", "BIASOUT"}));
    EXPECT_EQ(childNames("XPORTS/1/TAMP/1"),
              (std::vector<std::string>{"CURRENTGAIN", "DC", "VOLTAGEGAIN", "OFFSET"}));
    EXPECT_EQ(findNode(device, "XPORTS/0/TAMP/BIASOUT")->kind(), 328);
    EXPECT_EQ(findNode(device, "XPORTS/0/TAMP/1")->kind(), 330);
    EXPECT_EQ(findNode(device, "XPORTS/0/TAMP/EXTBIAS")->number(), 3u);
    EXPECT_EQ(findNode(device, "XPORTS/0/TAMP/1/OFFSET")->endpoint()->precision, 3);
    EXPECT_EQ(std::get<std::string>(*findNode(device, "XPORTS/0")->property("short")),
              "Xport instance");
}

// A feature list announcing more ports than any instrument has (a fuzzed one asked for
// millions, which exhausted the memory): eight are built and the rest logged.
TEST_F(XportsTest, NoMoreThanEightPortsAreBuilt) {
    LogCapture log;
    ASSERT_EQ(buildXports(1000), QX_SUCCESS);
    EXPECT_EQ(groupRoot->childCount(), 8u);
    EXPECT_TRUE(log.contains("Feature XPORTS announces 1000 instances, only 8 can be built"));
}

// The group takes exactly one range; a second one is a length error even though each would be
// valid alone.
TEST_F(XportsTest, TwoRangesBuildNothing) {
    EXPECT_EQ(build<NodeDefs::KT5::Xports>(createXportsEPs,
                                           {{kBase, 2, kStride}, {kBase + 0x100, 2, kStride}}),
              QX_ERROR_LENGTH);
    EXPECT_EQ(groupRoot->childCount(), 0u);
}

TEST_F(XportsTest, FreshBranchesAnswerTheirInitialValues) {
    ASSERT_EQ(buildXports(), QX_SUCCESS);
    const std::pair<const char*, std::int64_t> integers[] = {
        {"CAMP/AVAILABLE", 0}, {"CAMP/R", 0},           {"CAMP/GAIN", 1},
        {"CAMP/DC", 0},        {"CAMP/SINGLEENDED", 0}, {"TAMP/AVAILABLE", 0},
        {"TAMP/0/CURRENTGAIN", 1000}, {"TAMP/1/DC", 1}, {"TAMP/0/VOLTAGEGAIN", 1},
        {"TAMP/EXTBIAS", 0}};
    for (const auto& [path, value] : integers) {
        EXPECT_EQ(get(std::string("XPORTS/1/") + path).integer(), value) << path;
    }
    // The fresh bias is the decoded form of code 32767, the one nearest below the middle of the
    // scale, so it reads 10 / 65535 V and not exactly zero. The offset behaves the same way on its
    // smaller scale.
    EXPECT_DOUBLE_EQ(get("XPORTS/0/TAMP/BIASOUT").number(), 0.00015259021896696368);
    EXPECT_NEAR(get("XPORTS/0/TAMP/0/OFFSET").number(), 1.5259021896724123e-07, 1e-15);
}

TEST_F(XportsTest, BuildReadsEverySettingOfEveryPortFromTheAmplifier) {
    const std::vector<Sent> sent = buildAndSettle();
    ASSERT_EQ(sent.size(), 20u);
    // Ten settings per port and two ports make 20 reads. Within a port the registers follow the
    // node order CURRENTGAIN, DC, VOLTAGEGAIN, OFFSET: 2, 4, 3, 5 for input 0 and 6, 8, 7, 9 for
    // input 1, then 0 for EXTBIAS and 1 for BIASOUT. Command 16 (i = 15) is therefore port 1,
    // register 8.
    const std::uint32_t registers[] = {2, 4, 3, 5, 6, 8, 7, 9, 0, 1};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].code, 22u);
        EXPECT_EQ(sent[i].value, 0u);
        ASSERT_GE(sent[i].payload.size(), 2u);
        EXPECT_EQ(sent[i].payload[0], i / 10) << i;
        EXPECT_EQ(sent[i].payload[1], registers[i % 10]) << i;
    }
}

TEST_F(XportsTest, IdentificationWordSelectsTheBranch) {
    ASSERT_EQ(buildXports(), QX_SUCCESS);
    // 129 selects the current amplifier and 130 the transimpedance amplifier. 0x181 is 129 with
    // one higher bit set and selects neither, so the whole word counts and not just its low byte.
    // The steps run on the same port, so each case also checks the change from the one before.
    const std::tuple<std::uint32_t, std::int64_t, std::int64_t> cases[] = {
        {129, 1, 0}, {130, 0, 1}, {0, 0, 0}, {0x181, 0, 0}, {130, 0, 1}};
    for (const auto& [id, camp, tamp] : cases) {
        ASSERT_EQ(plug(1, id), QX_SUCCESS);
        EXPECT_EQ(get("XPORTS/1/CAMP/AVAILABLE").integer(), camp) << id;
        EXPECT_EQ(get("XPORTS/1/TAMP/AVAILABLE").integer(), tamp) << id;
        EXPECT_EQ(get("XPORTS/0/TAMP/AVAILABLE").integer(), 0) << id;
    }
    EXPECT_EQ(plug(0, 129), QX_SUCCESS);
    std::vector<std::uint8_t> shortWord = {0x81, 0};
    EXPECT_EQ(DeviceStateUpdateRegisters(device, kBase + kXportIdOffset, 2, shortWord.data()),
              QX_SUCCESS) << "a partial delivery reaches no endpoint";
}

TEST_F(XportsTest, CurrentAmplifierSettingsGoOutAsOneFourFoldControlWord) {
    ASSERT_EQ(buildXports(), QX_SUCCESS);
    DeviceStatePoll(device);
    ASSERT_EQ(plug(1, 129), QX_SUCCESS);
    drainReplies(device);
    // Requests are adjusted before they are stored: 999 snaps to 1000, and any non-zero DC such as
    // 2 becomes 1. The echo carries the adjusted value.
    ASSERT_EQ(setInteger(device, "XPORTS/1/CAMP/R", 999), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "XPORTS/1/CAMP/GAIN", 10), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "XPORTS/1/CAMP/DC", 2), QX_SUCCESS);
    const auto echoes = drainReplies(device);
    ASSERT_EQ(echoes.size(), 3u);
    EXPECT_EQ(echoes[0].integer(), 1000);
    EXPECT_EQ(echoes[2].integer(), 1);
    device.ops.clear();
    DeviceStatePoll(device);
    const auto writes = writesAt(kBase + kStride + kXportControlOffset);
    ASSERT_EQ(writes.size(), 1u);
    // The three sets share one 16-bit word, 0x0384, written low byte first and repeated four times
    // to fill 8 bytes. They produce a single write because the word goes out with the poll, not
    // with each set.
    EXPECT_EQ(writes[0].data, (std::vector<std::uint8_t>{0x84, 3, 0x84, 3, 0x84, 3, 0x84, 3}));

    // An unchanged value is sent again.
    ASSERT_EQ(setInteger(device, "XPORTS/1/CAMP/SINGLEENDED", 0), QX_SUCCESS);
    device.ops.clear();
    DeviceStatePoll(device);
    EXPECT_EQ(writesAt(kBase + kStride).size(), 1u);
}

TEST_F(XportsTest, CurrentAmplifierWithoutAmplifierEchoesButKeepsAndSendsNothing) {
    ASSERT_EQ(buildXports(), QX_SUCCESS);
    DeviceStatePoll(device);
    drainReplies(device);
    ASSERT_EQ(setInteger(device, "XPORTS/0/CAMP/R", 55), QX_SUCCESS);
    // The echo shows 55 snapped to 100 although nothing was stored, which is why the get right
    // after it still answers 0.
    EXPECT_EQ(drainReplies(device).at(0).integer(), 100);
    EXPECT_EQ(get("XPORTS/0/CAMP/R").integer(), 0);
    device.ops.clear();
    DeviceStatePoll(device);
    EXPECT_TRUE(writesAt(kBase).empty());
    // Nor is a read-back taken.
    const auto control = le32({0x0006, 0});
    ASSERT_EQ(DeviceStateUpdateRegisters(device, kBase, 8, control.data()), QX_SUCCESS);
    EXPECT_EQ(get("XPORTS/0/CAMP/R").integer(), 0);
}

TEST_F(XportsTest, CurrentAmplifierReadBackIsDecodedAndPublished) {
    ASSERT_EQ(buildXports(), QX_SUCCESS);
    ASSERT_EQ(plug(0, 129), QX_SUCCESS);
    drainReplies(device);
    // Both halves of the first word hold 0x02C6. Bits 1 and 2 are both set in it, and the result
    // is 100; the word for 1000 in the control word test, 0x0384, has only bit 2 of the pair.
    const auto control = le32({0x02C6 | 0x02C6u << 16, 0});
    ASSERT_EQ(DeviceStateUpdateRegisters(device, kBase, 8, control.data()), QX_SUCCESS);
    const auto published = drainReplies(device);
    ASSERT_EQ(published.size(), 4u);
    EXPECT_EQ(published[0].integer(), 100);  // the lowest shunt bit wins
    EXPECT_EQ(published[1].integer(), 10);
    EXPECT_EQ(published[2].integer(), 1);
    EXPECT_EQ(published[3].integer(), 1);
    // No client asked for this value, so the reply names no requester.
    EXPECT_EQ(published[3].header.tagB, kNoRequester);
    // The same word again changes nothing.
    ASSERT_EQ(DeviceStateUpdateRegisters(device, kBase, 8, control.data()), QX_SUCCESS);
    EXPECT_TRUE(drainReplies(device).empty());
}

TEST_F(XportsTest, TransimpedanceSettingIsWrittenToTheAmplifierThenUpdated) {
    buildAndSettle();
    // The plug-in connects port 1 at once, and the connect starts the update cycle.
    device.ops.clear();
    // Port 1 gets its connect request, code 24 with the port as value, straight from the delivery
    // and without a poll.
    ASSERT_EQ(plug(1, 130), QX_SUCCESS);
    const auto connect = lastSent();
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->code, 24u);
    EXPECT_EQ(connect->value, 1u);
    // The update cycle is armed by the answer to the connect, not by sending it, so the state is
    // still 0 here and becomes 1 after the next call.
    EXPECT_EQ(device.deviceState->tampUpdateState, 0);
    ASSERT_EQ(answerCommand(le32({0})), QX_SUCCESS);
    EXPECT_EQ(device.deviceState->tampUpdateState, 1);
    drainReplies(device);
    // A second word of 0 says the update is finished, which returns the state to 0. A 1 there
    // means busy and keeps the state at 1, so the next poll asks again.
    auto sent = pollAndAnswer(le32({0, 0}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 23u);
    EXPECT_EQ(device.deviceState->tampUpdateState, 0);

    ASSERT_EQ(setDouble(device, "XPORTS/1/TAMP/BIASOUT", 2.5), QX_SUCCESS);
    EXPECT_DOUBLE_EQ(drainReplies(device).at(0).number(), 2.5001907377737087);
    // The update answers "busy" once, so the cycle asks again.
    sent = pollAndAnswer(le32({0, 1}));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].code, 21u);
    // The payload is port, register and word: port 1, register 1 for BIASOUT and 24575 for 2.5 V.
    // The write, code 21, goes ahead of the update request, code 23.
    EXPECT_EQ(sent[0].payload, (std::vector<std::uint32_t>{1, 1, 24575}));
    EXPECT_EQ(sent[1].code, 23u);
    EXPECT_EQ(device.deviceState->tampUpdateState, 1);
    sent = pollAndAnswer(le32({0, 0}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 23u);
    EXPECT_EQ(device.deviceState->tampUpdateState, 0);

    // The same value again still goes out.
    ASSERT_EQ(setInteger(device, "XPORTS/1/TAMP/1/CURRENTGAIN", 100000), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "XPORTS/1/TAMP/1/CURRENTGAIN", 100000), QX_SUCCESS);
    sent = pollAndAnswer(le32({0, 0}));
    ASSERT_EQ(sent.size(), 2u);
    // Port 1, register 6 (the current gain of input 1) and code 3 for 100000.
    EXPECT_EQ(sent[0].payload, (std::vector<std::uint32_t>{1, 6, 3}));
    EXPECT_EQ(get("XPORTS/1/TAMP/1/CURRENTGAIN").integer(), 100000);
}

TEST_F(XportsTest, TransimpedanceSetWithoutAmplifierIsEchoedOnly) {
    buildAndSettle();
    ASSERT_EQ(setInteger(device, "XPORTS/0/TAMP/0/VOLTAGEGAIN", 5), QX_SUCCESS);
    // A request of 5 is echoed as 10, yet the stored gain stays 1 and the poll finds nothing to
    // send, because the port has no amplifier.
    EXPECT_EQ(drainReplies(device).at(0).integer(), 10);
    EXPECT_EQ(get("XPORTS/0/TAMP/0/VOLTAGEGAIN").integer(), 1);
    EXPECT_TRUE(pollAndAnswer().empty());
    // AVAILABLE follows the identification word alone and cannot be set by a client.
    EXPECT_EQ(setInteger(device, "XPORTS/0/TAMP/AVAILABLE", 1), QX_WARNING_NOT_HANDLED);
}

TEST_F(XportsTest, ReadAnswersFromTheAmplifier) {
    ASSERT_EQ(buildXports(1), QX_SUCCESS);
    setCommandReady(device, true);
    drainReplies(device);
    // Registers 2 (CURRENTGAIN 0), 4 (DC 0), 3 (VOLTAGEGAIN 0) in order.
    ASSERT_EQ(answerCommand(le32({1, 3})), QX_SUCCESS);
    auto published = drainReplies(device);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].integer(), 100000);
    EXPECT_EQ(published[0].header.tagB, kNoRequester);
    ASSERT_EQ(answerCommand(le32({0, 0})), QX_SUCCESS);  // failed read: unchanged
    ASSERT_EQ(answerCommand(le32({1})), QX_SUCCESS);     // too short: a failed read too
    EXPECT_TRUE(drainReplies(device).empty());
    EXPECT_EQ(get("XPORTS/0/TAMP/0/DC").integer(), 1);
    EXPECT_EQ(get("XPORTS/0/TAMP/0/VOLTAGEGAIN").integer(), 1);
    // A time-out keeps the value as well (OFFSET).
    expireCommand();
    EXPECT_NEAR(get("XPORTS/0/TAMP/0/OFFSET").number(), 1.5259021896724123e-07, 1e-15);
}

TEST_F(XportsTest, ModulesLearnAReadBackGainThatEqualsTheZeroedShadow) {
    // The power-on gain word is what the fresh node holds: no change to publish, but the
    // modules have never heard the gain it stands for.
    auto recorder = std::make_shared<RecordingModule>(std::vector<std::string>{
        "/DEV" + std::to_string(device.serial) + "/XPORTS/0/TAMP/0/CURRENTGAIN"});
    // The recorder joins before the build, so a notice given while the nodes are created would be
    // recorded too and spoil the exact comparison at the end.
    device.modules.push_back(recorder);
    ASSERT_EQ(buildXports(1), QX_SUCCESS);
    setCommandReady(device, true);
    drainReplies(device);
    ASSERT_EQ(answerCommand(le32({1, 0})), QX_SUCCESS);
    using Call = RecordingModule::Call;
    EXPECT_EQ(recorder->calls,
              (std::vector<Call>{{kModuleTAmpCurrentGain, 0, double(TAmpCurrentGain(0))}}));
}

// The build's reads and a later write go to the amplifier in that order, so a read answered
// after the setting was written holds the value from before the write.
TEST_F(XportsTest, AReadAnsweredAfterAWriteKeepsTheWrittenValue) {
    auto recorder = std::make_shared<RecordingModule>(std::vector<std::string>{
        "/DEV" + std::to_string(device.serial) + "/XPORTS/0/TAMP/0/CURRENTGAIN"});
    device.modules.push_back(recorder);
    ASSERT_EQ(buildXports(1), QX_SUCCESS);
    // The amplifier must be present first; without it the set below would be echoed and then
    // dropped, leaving nothing for the late answer to overwrite.
    ASSERT_EQ(plug(0, 130), QX_SUCCESS);
    drainReplies(device);
    recorder->calls.clear();
    // CURRENTGAIN's read is still queued when a client sets the gain.
    ASSERT_EQ(setInteger(device, "XPORTS/0/TAMP/0/CURRENTGAIN", 100), QX_SUCCESS);
    drainReplies(device);
    setCommandReady(device, true);
    // Code 1 stands for 1000, which differs from the 100 just set. It must reach neither clients
    // nor modules, so the recorder ends up with the client's 100 as its one call.
    ASSERT_EQ(answerCommand(le32({1, 1})), QX_SUCCESS);  // the power-on 1 k
    EXPECT_TRUE(drainReplies(device).empty());
    EXPECT_EQ(get("XPORTS/0/TAMP/0/CURRENTGAIN").integer(), 100);
    using Call = RecordingModule::Call;
    EXPECT_EQ(recorder->calls, (std::vector<Call>{{kModuleTAmpCurrentGain, 0, 100.0}}));

    // A setting not written while its read was pending takes the answer (DC, then the
    // voltage gain's 10 x).
    ASSERT_EQ(answerCommand(le32({1, 1})), QX_SUCCESS);
    // The reads come in the order CURRENTGAIN, DC, VOLTAGEGAIN, so this is the third. Word 0 is
    // the 10 x gain, while the fresh node holds 1, so the changed value proves the answer was
    // taken.
    ASSERT_EQ(answerCommand(le32({1, 0})), QX_SUCCESS);
    drainReplies(device);
    EXPECT_EQ(get("XPORTS/0/TAMP/0/VOLTAGEGAIN").integer(), 10);
}

TEST_F(XportsTest, PlugInIsConnectedEvenWhenItsPublicationFindsTheFifoFull) {
    buildAndSettle();
    fillReplies();
    device.ops.clear();
    // The warning comes from the publication that found no room. The connect request travels
    // through the register operations instead, so it is not held up by the full FIFO.
    EXPECT_EQ(plug(0, 130), QX_WARNING_OVERFLOW);
    // Empties the FIFO for the publications checked later; the recorded operations are untouched,
    // so the connect can still be found.
    drainReplies(device);
    const auto connect = lastSent();
    ASSERT_TRUE(connect);
    EXPECT_EQ(connect->code, 24u);
    EXPECT_EQ(connect->value, 0u);
    ASSERT_EQ(answerCommand(le32({0})), QX_SUCCESS);
    // The plug-in was taken: the same word again sends nothing, unplugging publishes 0.
    EXPECT_EQ(plug(0, 130), QX_SUCCESS);
    EXPECT_TRUE(drainReplies(device).empty());
    EXPECT_EQ(plug(0, 0), QX_SUCCESS);
    // A 0 is published because presence had been stored as 1 even though that publication failed.
    // Had it been lost, unplugging would have looked like no change.
    EXPECT_EQ(drainReplies(device).at(0).integer(), 0);
    EXPECT_EQ(device.deviceState->tampUpdateState, 1) << "the connect's update cycle still runs";
}

TEST_F(XportsTest, ModulesHearOfPresenceGainsAndOffset) {
    const std::string dev = "/DEV" + std::to_string(device.serial) + "/XPORTS/";
    // The list names the paths this module listens to. Port 0's AVAILABLE is missing from it, so
    // plugging an amplifier into port 0 adds no call.
    auto recorder = std::make_shared<RecordingModule>(std::vector<std::string>{
        dev + "1/TAMP/AVAILABLE", dev + "0/TAMP/0/CURRENTGAIN", dev + "0/TAMP/0/VOLTAGEGAIN",
        dev + "0/TAMP/0/OFFSET", dev + "0/TAMP/BIASOUT"});
    device.modules.push_back(recorder);
    ASSERT_EQ(buildXports(), QX_SUCCESS);
    ASSERT_EQ(plug(1, 130), QX_SUCCESS);
    ASSERT_EQ(plug(0, 130), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "XPORTS/0/TAMP/0/CURRENTGAIN", 10000000), QX_SUCCESS);
    // The repeated gain adds no second call: modules are told about changes, even though the same
    // repetition still counts as a write towards the amplifier.
    ASSERT_EQ(setInteger(device, "XPORTS/0/TAMP/0/CURRENTGAIN", 10000000), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "XPORTS/0/TAMP/0/VOLTAGEGAIN", 10), QX_SUCCESS);
    // 0.01 is the top of the offset scale, code 0, which decodes to the requested value and allows
    // an exact comparison.
    ASSERT_EQ(setDouble(device, "XPORTS/0/TAMP/0/OFFSET", 0.01), QX_SUCCESS);
    ASSERT_EQ(setDouble(device, "XPORTS/0/TAMP/BIASOUT", 1.0), QX_SUCCESS);
    ASSERT_EQ(plug(1, 0), QX_SUCCESS);
    using Call = RecordingModule::Call;
    // BIASOUT is listened to and set to 1.0, yet no call for it appears; presence, gains and
    // offset are what the modules are told here. Unplugging port 1 closes the list with a 0.0.
    EXPECT_EQ(recorder->calls, (std::vector<Call>{{kModuleTAmpAvailable, 1, 1.0},
                                                  {kModuleTAmpCurrentGain, 0, 10000000.0},
                                                  {kModuleTAmpVoltageGain, 0, 10.0},
                                                  {kModuleTAmpOffset, 0, 0.01},
                                                  {kModuleTAmpAvailable, 1, 0.0}}));
}

}  // namespace
}  // namespace trlab::testing
