// The OSCS group: the oscillators' frequency words.
#include "nodegroups/oscillators/oscs.h"

#include <gtest/gtest.h>

#include <cmath>

#include "device/bringup/group_roots.h"
#include "nodegroups/group_fixture.h"
#include "nodegroups/oscillators/osc_freq_word.h"
#include "support/recording_module.h"

namespace trlab::testing {
namespace {

// Builds the oscillator group on a register range with a stride of 0x20 and follows one 64-bit
// frequency word per oscillator in both directions. A set turns hertz into a word, stores it and
// echoes the frequency that the stored word stands for; a delivery from the device goes through
// DeviceStateUpdateRegisters and is told only when it changes the word. The helpers read the
// stored word from the endpoint's bytes, so the tests can compare stored word and reply
// separately.
constexpr std::uint32_t kOscBase = 0x7000;

class OscsTest : public GroupFixture {
  protected:
    QXResult_enum buildOscs(std::uint32_t count = 2) {
        return build<NodeDefs::KT5::Oscs>(createOscsEPs, {{kOscBase, count, 0x20}}, "OSCS    ");
    }
    DeviceStateEPNodePtr ep(const std::string& path) {
        return DeviceStateEPNodesGet(device.deviceState->epNodes, epIdAt(device, path));
    }
    std::uint64_t word(const std::string& path) {
        return readLE<std::uint64_t>(ep(path)->bytes.data());
    }
    // Writes all 8 bytes of the buffer whatever length is passed on, so a shorter length delivers
    // the low bytes of the little-endian word.
    QXResult_enum deliver(std::uint32_t osc, std::uint64_t value, std::uint32_t length = 8) {
        std::uint8_t bytes[8];
        writeLE<std::uint64_t>(bytes, value);
        return DeviceStateUpdateRegisters(device, kOscBase + osc * 0x20, length, bytes);
    }
};

TEST_F(OscsTest, BuildsTheFreqNodesWithTheInitialWord) {
    ASSERT_EQ(buildOscs(), QX_SUCCESS);
    ASSERT_EQ(groupRoot->childCount(), 2u);
    const auto freq = findNode(device, "OSCS/1/FREQ");
    EXPECT_EQ(freq->kind(), 96);
    EXPECT_EQ(findNode(device, "OSCS/1")->kind(), 95);
    EXPECT_EQ(std::get<double>(*freq->property("to")), 100000000.0);
    EXPECT_EQ(freq->endpoint()->precision, 5);
    // This is the word for 100 Hz, the same one that the set of 100 stores in a later test.
    EXPECT_EQ(word("OSCS/1/FREQ"), 134035703u);
    // A fresh node asks for the device's word but is not marked as changed, so the initial word
    // does not count as a value to write.
    EXPECT_NE(ep("OSCS/1/FREQ")->flags & kEPNodeReadWanted, 0);
    EXPECT_EQ(ep("OSCS/1/FREQ")->flags & kEPNodeChanged, 0);
    EXPECT_EQ(device.deviceState->oscFreqEPId[1], epIdAt(device, "OSCS/1/FREQ"));
    EXPECT_EQ(device.deviceState->oscCount, 2u);
}

TEST_F(OscsTest, WrongRangesAndTooManyOscillators) {
    // The builder takes exactly one range here: two are refused with a length error before any
    // child is made.
    EXPECT_EQ(build<NodeDefs::KT5::Oscs>(createOscsEPs, {{kOscBase, 2, 0x20}, {0x7800, 2, 0x20}},
                                         "OSCS    "),
              QX_ERROR_LENGTH);
    EXPECT_EQ(groupRoot->childCount(), 0u);
    LogCapture log;
    ASSERT_EQ(build<NodeDefs::KT5::Oscs>(createOscsEPs, {{0x7400, 12, 0x20}}, "OSCS2   "),
              QX_SUCCESS);
    // Too many oscillators is not an error: the first 8 of the 12 are built and the rest are
    // logged.
    EXPECT_EQ(groupRoot->childCount(), 8u);
    EXPECT_TRUE(log.contains("OSCS announces 12 instances"));
}

TEST_F(OscsTest, WritesStoreTheNearestWordAndEchoIt) {
    ASSERT_EQ(buildOscs(), QX_SUCCESS);
    struct Case {
        double hz;
        std::uint64_t word;
        double echo;
    };
    // One hertz is about 1340357.032 word units, so 100 Hz rounds to 134035703 and echoes as
    // slightly less than 100. 2e8 is held to the node's upper limit of 1e8, while negative values
    // and NaN store 0.
    for (const Case& c :
         {Case{100, 134035703, 99.99999985410568}, Case{1e6, 1340357031956, 1000000.0000003695},
          Case{2e8, 134035703195550, 99999999.99999964}, Case{-5, 0, 0.0},
          Case{std::nan(""), 0, 0.0}, Case{0, 0, 0.0}}) {
        drainReplies(device);
        ASSERT_EQ(setDouble(device, "OSCS/0/FREQ", c.hz), QX_SUCCESS);
        EXPECT_EQ(word("OSCS/0/FREQ"), c.word) << c.hz;
        EXPECT_NE(ep("OSCS/0/FREQ")->flags & kEPNodeChanged, 0);
        const auto replies = drainReplies(device);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_DOUBLE_EQ(replies[0].number(), c.echo) << c.hz;
        EXPECT_EQ(replies[0].header.replyFlag, QX_REPLY_TO_SUBSCRIBERS);
    }
}

TEST_F(OscsTest, DeviceWordsPublishOnlyChangesAndShortDeliveriesAreRefused) {
    ASSERT_EQ(buildOscs(), QX_SUCCESS);
    drainReplies(device);
    // The delivered word equals the initial one, so nothing is published.
    ASSERT_EQ(deliver(0, 134035703), QX_SUCCESS);
    EXPECT_TRUE(drainReplies(device).empty());
    // Bit 47 and the top byte are set on top of the word for 1 MHz and must be ignored. No
    // frequency needs them: the word for the 100 MHz limit, 134035703195550, is below 2^47 =
    // 140737488355328.
    ASSERT_EQ(deliver(0, 1340357031956 | (1ull << 47) | (0xFFull << 56)), QX_SUCCESS);
    auto replies = drainReplies(device);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_DOUBLE_EQ(replies[0].number(), 1000000.0000003695);
    EXPECT_EQ(replies[0].header.tagB, 0xFFFF);

    const DeviceStateEPNodePtr freq = ep("OSCS/1/FREQ");
    const std::uint8_t four[4] = {1, 2, 3, 4};
    // Calling the handler directly hands it 4 bytes in place of 8. It must refuse before storing
    // anything, which the unchanged word shows.
    EXPECT_EQ(freq->updateData(device, freq, four, 4), QX_ERROR_LENGTH);
    EXPECT_EQ(word("OSCS/1/FREQ"), 134035703u);
    EXPECT_TRUE(drainReplies(device).empty());
}

// The demodulator-frequency handlers follow the frequency the oscillator has, also when its
// echo or notification finds the reply FIFO full.
TEST_F(OscsTest, AFrequencyReachesTheModulesPastAFullReplyFifo) {
    const auto recorder = std::make_shared<RecordingModule>(std::vector<std::string>{
        "/DEV" + std::to_string(device.serial) + "/OSCS/1/FREQ"});
    device.modules.push_back(recorder);
    ASSERT_EQ(buildOscs(), QX_SUCCESS);
    answerOutstandingReads();
    // Drops whatever the recorder was told up to here, so the comparison below sees just the set
    // and the delivery.
    recorder->calls.clear();
    fillReplies();
    // The overflow warning concerns the reply alone: the word is stored and the modules are still
    // called.
    EXPECT_EQ(setDouble(device, "OSCS/1/FREQ", 1e6), QX_WARNING_OVERFLOW);
    EXPECT_EQ(deliver(1, 134035703), QX_WARNING_OVERFLOW);
    using Call = RecordingModule::Call;
    // The recorded values are converted back from the stored words, so the first is the echo of
    // 1e6 and not exactly 1e6. The order shows the set first, then the device's word, which counts
    // as a change because it differs from the one just set.
    EXPECT_EQ(recorder->calls, (std::vector<Call>{{91, 1, 1, FromOscFreqWord(1340357031956)},
                                                  {91, 1, 1, FromOscFreqWord(134035703)}}));
    drainReplies(device);
}

}  // namespace
}  // namespace trlab::testing
