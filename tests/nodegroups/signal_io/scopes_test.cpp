// The SCOPES group: the settings' register words from worked numbers, the ENABLE <->
// TRIGCHANNEL coupling as the device sees it, and the wave records with their header.
#include "nodegroups/signal_io/scopes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "device/bringup/group_roots.h"
#include "device/state/device_poll.h"
#include "device/state/value_reply.h"
#include "nodegroups/group_fixture.h"
#include "nodegroups/signal_io/scope_encodings.h"

namespace trlab::testing {
namespace {

// Checks the scope settings first as plain encode and decode functions, then through a device
// built by the fixture. A device test sets nodes or delivers register bytes, drains the reply FIFO
// to see what clients are told, and polls to see which word goes out. Replies and recorded writes
// pile up on the shared device, so the order of set, drain and poll matters: a reply left
// undrained would be counted in the next check.
constexpr std::uint32_t kSettings = 0x8220;
constexpr std::uint32_t kWaves = 0x9221000;
// Bytes per scope, so one window holds 128 samples of 16 bits.
constexpr std::uint32_t kWindow = 0x100;

TEST(ScopeEncodings, WorkedNumbers) {
    struct IntCase {
        std::uint32_t (*encode)(std::int64_t);
        std::int64_t in;
        std::uint32_t word;
    };
    // Out-of-range input is clamped instead of refused: channel 7 becomes 3 and time 20 becomes
    // 15. The trigger source is the special case, because -2 means continuous and the other
    // negatives tried here mean off. Levels clamp to the signed 16-bit range and are then
    // sign-extended, so -40000 becomes -32768, which is 0xFFFF8000.
    const IntCase cases[] = {
        {scopeChannelWord, 7, 3},
        {scopeChannelWord, -1, 0},
        {scopeTimeWord, 12, 12},
        {scopeTimeWord, 20, 15},
        {scopeTrigChannelWord, -2, kScopeContinuous},
        {scopeTrigChannelWord, -1, kScopeOff},
        {scopeTrigChannelWord, -7, kScopeOff},
        {scopeTrigChannelWord, 99, 13},
        {scopeTrigChannelWord, 5, 5},
        {scopeTrigLevelWord, 40000, 32767},
        {scopeTrigLevelWord, -40000, 0xFFFF8000u},
    };
    for (const IntCase& c : cases) {
        EXPECT_EQ(c.encode(c.in), c.word) << c.in;
    }
    EXPECT_EQ(scopeTrigChannelValue(kScopeOff), -1);
    EXPECT_EQ(scopeTrigChannelValue(kScopeContinuous), -2);
    // Decoding clamps as well, so a word outside the range never reaches a client as it stands.
    EXPECT_EQ(scopeTrigChannelValue(77), 13);
    EXPECT_EQ(scopeTrigLevelValue(static_cast<std::uint32_t>(-50000)), -32768);

    // Holdoff is given in seconds and stored in whole milliseconds: 0.25 gives 250, while 100.0
    // would be 100000 and stops at 65535. Half a millisecond gives 0, as do negative input and
    // NaN.
    const std::pair<double, std::uint32_t> holdoffs[] = {
        {0.0005, 0},
        {0.25, 250},
        {100.0, 65535},
        {-1.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const auto& [seconds, word] : holdoffs) {
        EXPECT_EQ(scopeHoldoffWord(seconds), word) << seconds;
    }
    EXPECT_DOUBLE_EQ(scopeHoldoffValue(65535), 65.535);
    // The interval doubles with each time step, so step 3 is 8 times step 0. Steps above 15 are
    // treated as 15.
    EXPECT_EQ(scopeSampleInterval(0), 4.761904761904762e-09);
    EXPECT_EQ(scopeSampleInterval(3), 3.8095238095238096e-08);
    EXPECT_EQ(scopeSampleInterval(99), scopeSampleInterval(15));
}

class ScopesTest : public GroupFixture {
  protected:
    // Both ranges must have the same count; scopes lie 0x40 apart in the settings and one window
    // apart in the waves. A failed ASSERT leaves only this helper, so the calling test would still
    // run on.
    void buildScopes(std::uint32_t count = 1, std::uint32_t window = kWindow) {
        ASSERT_EQ(
            build<NodeDefs::KT5::Scopes>(
                createScopesEPs, {{kSettings, count, 0x40}, {kWaves, count, window}}, "SCOPES  "),
            QX_SUCCESS);
        // Drops whatever the build itself queued, so that tests count only their own writes and
        // replies.
        device.ops.clear();
        drainReplies(device);
    }
    // The word the next poll writes at a setting's offset of scope 0.
    std::uint32_t sentWord(std::uint32_t offset) {
        device.ops.clear();
        // EXPECT is needed here because the ASSERT macros only work in functions that return void.
        EXPECT_EQ(DeviceStatePoll(device), QX_SUCCESS);
        const std::vector<OutOp> writes = writesAt(kSettings + offset);
        EXPECT_EQ(writes.size(), 1u) << "offset " << offset;
        // Calling back() on an empty vector is undefined, so a missing write yields a marker word
        // that no test expects.
        return writes.empty() ? 0xDEADBEEF : writes.back().word();
    }
    QXResult_enum deliver(std::uint32_t address, std::uint32_t word) {
        std::uint8_t bytes[4];
        std::memcpy(bytes, &word, 4);
        return DeviceStateUpdateRegisters(device, address, 4, bytes);
    }
    std::vector<std::uint8_t> window(std::uint32_t length, std::int16_t first) {
        std::vector<std::uint8_t> bytes(length);
        // i is a byte offset, so samples rise by 2: first = 100 gives 100, 102, 104. With an odd
        // length the last byte is in no sample and stays zero.
        for (std::uint32_t i = 0; i + 1 < length; i += 2) {
            const std::int16_t s = static_cast<std::int16_t>(first + i);
            std::memcpy(bytes.data() + i, &s, 2);
        }
        return bytes;
    }
};

TEST_F(ScopesTest, RangesThatDoNotPairUpBuildNothing) {
    EXPECT_EQ(
        build<NodeDefs::KT5::Scopes>(createScopesEPs, {{kSettings, 2, 0x40}, {kWaves, 3, kWindow}}),
        QX_ERROR_LENGTH);
    // Not even scope 0, which both ranges cover, may be left behind.
    EXPECT_EQ(findNode(device, "SCOPES/0"), nullptr);
}

TEST_F(ScopesTest, SettingsStoreClampedWordsAndEchoWhatTheyStand) {
    buildScopes();
    struct Case {
        const char* path;
        std::int64_t value;
        std::uint32_t offset;
        std::uint32_t word;
        std::int64_t echo;
    };
    // The cases run in order on one device, so each setting starts from what the case before it
    // left.
    const Case cases[] = {
        {"SCOPES/0/CHANNEL", 7, 0, 3, 3},
        {"SCOPES/0/CHANNEL", -1, 0, 0, 0},
        {"SCOPES/0/TIME", 12, 4, 12, 12},
        {"SCOPES/0/TIME", 20, 4, 15, 15},
        {"SCOPES/0/BWLIMIT", 5, 8, 1, 1},
        {"SCOPES/0/TRIGEDGE", 0, 16, 0, 0},
        {"SCOPES/0/TRIGLEVEL", -40000, 20, 0xFFFF8000u, -32768},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(setInteger(device, c.path, c.value), QX_SUCCESS) << c.path;
        // The echo is read before the poll, so it comes from the stored, clamped value and does
        // not wait for the register write.
        const std::vector<Reply> replies = drainReplies(device);
        ASSERT_EQ(replies.size(), 1u) << c.path;
        EXPECT_EQ(replies[0].integer(), c.echo) << c.path << " " << c.value;
        EXPECT_EQ(replies[0].header.replyFlag, QX_REPLY_TO_SUBSCRIBERS);
        EXPECT_EQ(sentWord(c.offset), c.word) << c.path << " " << c.value;
    }
    ASSERT_EQ(setDouble(device, "SCOPES/0/TRIGHOLDOFF", 100.0), QX_SUCCESS);
    EXPECT_DOUBLE_EQ(drainReplies(device)[0].number(), 65.535);
    EXPECT_EQ(sentWord(24), 65535u);
}

TEST_F(ScopesTest, DeviceValuesPublishOnlyChangesAndReadClamped) {
    buildScopes();
    // TIME is preset to 1: the same value from the device is no news.
    ASSERT_EQ(deliver(kSettings + 4, 1), QX_SUCCESS);
    EXPECT_TRUE(drainReplies(device).empty());
    // Raw word 9 is above the highest channel, so the notification and the later read both give 3.
    ASSERT_EQ(deliver(kSettings + 0, 9), QX_SUCCESS);
    std::vector<Reply> replies = drainReplies(device);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].integer(), 3);
    EXPECT_EQ(replies[0].header.tagB, 0xFFFF);
    ASSERT_EQ(getNode(device, "SCOPES/0/CHANNEL"), QX_SUCCESS);
    replies = drainReplies(device);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].integer(), 3);
    EXPECT_EQ(replies[0].header.replyFlag, QX_REPLY_TO_REQUESTER);
}

TEST_F(ScopesTest, EnableAndTriggerChannelShareTheTriggerRegister) {
    buildScopes();
    answerOutstandingReads();
    // Setting one of the two nodes can also notify the other, so the replies are told apart by
    // endpoint id.
    const int trig = epIdAt(device, "SCOPES/0/TRIGCHANNEL");
    const int enable = epIdAt(device, "SCOPES/0/ENABLE");

    // Off, no source: switching on runs the scope continuously.
    ASSERT_EQ(setInteger(device, "SCOPES/0/ENABLE", 1), QX_SUCCESS);
    std::vector<Reply> replies = drainReplies(device);
    // The change forced on TRIGCHANNEL comes first, as a notification tagged 0xFFFF, and the
    // answer for ENABLE itself follows.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].header.epId, static_cast<std::uint32_t>(trig));
    EXPECT_EQ(replies[0].integer(), -2);
    EXPECT_EQ(replies[0].header.tagB, 0xFFFF);
    EXPECT_EQ(replies[1].header.epId, static_cast<std::uint32_t>(enable));
    EXPECT_EQ(replies[1].integer(), 1);
    EXPECT_EQ(sentWord(12), kScopeContinuous);

    // A source survives switching off and on.
    ASSERT_EQ(setInteger(device, "SCOPES/0/TRIGCHANNEL", 3), QX_SUCCESS);
    EXPECT_EQ(sentWord(12), 3u);
    ASSERT_EQ(setInteger(device, "SCOPES/0/ENABLE", 0), QX_SUCCESS);
    EXPECT_EQ(sentWord(12), kScopeOff);
    drainReplies(device);
    ASSERT_EQ(getNode(device, "SCOPES/0/TRIGCHANNEL"), QX_SUCCESS);
    // Switching off sends the off word but leaves the stored source alone, so a read still gives 3
    // and switching on can restore it.
    EXPECT_EQ(drainReplies(device)[0].integer(), 3);
    ASSERT_EQ(setInteger(device, "SCOPES/0/ENABLE", 1), QX_SUCCESS);
    EXPECT_EQ(sentWord(12), 3u);

    // "Off" written to TRIGCHANNEL switches ENABLE off; the device saying off does too.
    drainReplies(device);
    ASSERT_EQ(setInteger(device, "SCOPES/0/TRIGCHANNEL", -7), QX_SUCCESS);
    replies = drainReplies(device);
    // Again the coupled node comes first: ENABLE reports 0 before TRIGCHANNEL echoes -7 as -1.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].header.epId, static_cast<std::uint32_t>(enable));
    EXPECT_EQ(replies[0].integer(), 0);
    EXPECT_EQ(replies[1].integer(), -1);
    // Naming a source while the scope is off also switches it on again, as word 2 goes out and not
    // the off word.
    ASSERT_EQ(setInteger(device, "SCOPES/0/TRIGCHANNEL", 2), QX_SUCCESS);
    EXPECT_EQ(sentWord(12), 2u);
    drainReplies(device);
    ASSERT_EQ(deliver(kSettings + 12, kScopeOff), QX_SUCCESS);
    replies = drainReplies(device);
    // Here TRIGCHANNEL is reported first. Unlike ENABLE 0, an off word from the device replaces
    // the stored source with -1.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].header.epId, static_cast<std::uint32_t>(trig));
    EXPECT_EQ(replies[0].integer(), -1);
    EXPECT_EQ(replies[1].header.epId, static_cast<std::uint32_t>(enable));
    EXPECT_EQ(replies[1].integer(), 0);
}

// The device's "off" word reaches ENABLE also when the reply FIFO has no room for the
// notification of the trigger source: a client then reads the scope as off.
TEST_F(ScopesTest, DeviceOffWordSwitchesEnableOffEvenWithAFullReplyFifo) {
    buildScopes();
    answerOutstandingReads();
    ASSERT_EQ(setInteger(device, "SCOPES/0/ENABLE", 1), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "SCOPES/0/TRIGCHANNEL", 2), QX_SUCCESS);
    EXPECT_EQ(sentWord(12), 2u);
    drainReplies(device);

    // Small integer replies are queued until one is refused, which leaves no room for the
    // notification.
    while (ReturnParamValueInteger(device.outputFifo, 0, 0, 1, 0, 0) == QX_SUCCESS) {
    }
    // The overflow is reported to the caller, yet the new state must be kept; the reads below
    // prove it.
    EXPECT_EQ(deliver(kSettings + 12, kScopeOff), QX_WARNING_OVERFLOW);
    // Removes the fillers, as the reads below need room for their replies.
    drainReplies(device);

    ASSERT_EQ(getNode(device, "SCOPES/0/ENABLE"), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).at(0).integer(), 0);
    ASSERT_EQ(getNode(device, "SCOPES/0/TRIGCHANNEL"), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).at(0).integer(), -1);
}

TEST_F(ScopesTest, AWholeWindowBecomesOneWaveWithTheScopesHeader) {
    buildScopes(2);
    // Only scope 1 is set up, and no poll runs before the waves arrive, so its header must come
    // from the stored settings and not from words already sent.
    ASSERT_EQ(setInteger(device, "SCOPES/1/TIME", 3), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "SCOPES/1/CHANNEL", 2), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "SCOPES/1/BWLIMIT", 1), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "SCOPES/1/TRIGCHANNEL", -2), QX_SUCCESS);
    drainReplies(device);

    // Half a window is no wave.
    const std::vector<std::uint8_t> half = window(kWindow / 2, 0);
    ASSERT_EQ(DeviceStateUpdateRegisters(device, kWaves, kWindow / 2, half.data()), QX_SUCCESS);
    EXPECT_TRUE(drainReplies(device).empty());

    // Both windows in one packet: scope 0 first, each with its own header.
    const std::vector<std::uint8_t> both = window(2 * kWindow, 100);
    ASSERT_EQ(DeviceStateUpdateRegisters(device, kWaves, 2 * kWindow, both.data()), QX_SUCCESS);
    const std::vector<Reply> waves = drainReplies(device);
    ASSERT_EQ(waves.size(), 2u);
    const std::uint32_t epIds[2] = {static_cast<std::uint32_t>(epIdAt(device, "SCOPES/0/WAVE")),
                                    static_cast<std::uint32_t>(epIdAt(device, "SCOPES/1/WAVE"))};
    for (std::uint32_t n = 0; n < 2; ++n) {
        const Reply& wave = waves[n];
        EXPECT_EQ(wave.header.epId, epIds[n]);
        EXPECT_EQ(wave.header.valueType, QX_VALUE_TYPE_SCOPE_WAVE);
        EXPECT_EQ(wave.header.tagB, 0xFFFF);
        ASSERT_EQ(wave.value.size(), kScopeWaveHeaderSize + kWindow);
        // The header counts samples, not bytes: 256 bytes give 128.
        EXPECT_EQ(readLE<std::uint32_t>(wave.value.data() + kScopeHeaderCount), kWindow / 2);
        // Scope n's samples start at n * 256 in the packet. The values keep rising across it, so
        // mixed-up windows would not compare equal.
        EXPECT_EQ(std::memcmp(wave.value.data() + kScopeWaveHeaderSize, both.data() + n * kWindow,
                              kWindow),
                  0);
    }
    // Scope 0 was never set: its header is still all zero.
    EXPECT_EQ(readLE<double>(waves[0].value.data()), 0.0);
    // Zero is what an untouched header holds, not the -1 that TRIGCHANNEL reports for off.
    EXPECT_EQ(readLE<std::int32_t>(waves[0].value.data() + kScopeHeaderTrigChannel), 0);
    const std::uint8_t* header = waves[1].value.data();
    EXPECT_EQ(readLE<double>(header + kScopeHeaderDt), 3.8095238095238096e-08);
    EXPECT_EQ(readLE<std::int32_t>(header + kScopeHeaderChannel), 2);
    // The header carries the node's value -2, not the register word for continuous.
    EXPECT_EQ(readLE<std::int32_t>(header + kScopeHeaderTrigChannel), -2);
    EXPECT_EQ(readLE<std::int32_t>(header + kScopeHeaderBWLimit), 1);
}

TEST_F(ScopesTest, AnOddWindowDropsItsLastByteAndWavesCannotBeRead) {
    // 0x101 is 257 bytes: 128 whole samples and one byte left over.
    buildScopes(1, 0x101);
    const std::vector<std::uint8_t> odd = window(0x101, 0);
    ASSERT_EQ(DeviceStateUpdateRegisters(device, kWaves, 0x101, odd.data()), QX_SUCCESS);
    const std::vector<Reply> waves = drainReplies(device);
    ASSERT_EQ(waves.size(), 1u);
    EXPECT_EQ(waves[0].value.size(), kScopeWaveHeaderSize + 0x100);
    EXPECT_EQ(readLE<std::uint32_t>(waves[0].value.data() + kScopeHeaderCount), 0x80u);
    // WAVE is only pushed to clients: a get fails and queues no reply.
    EXPECT_NE(getNode(device, "SCOPES/0/WAVE"), QX_SUCCESS);
    EXPECT_TRUE(drainReplies(device).empty());
}

TEST_F(ScopesTest, AWaveThatFindsNoRoomIsDroppedWholeAndTheNextOneComesComplete) {
    buildScopes();
    int fillers = 0;
    while (ReturnParamValueInteger(device.outputFifo, 0, 0, 1, 0, 0) == QX_SUCCESS) {
        ++fillers;
    }
    const std::vector<std::uint8_t> bytes = window(kWindow, 7);
    EXPECT_EQ(DeviceStateUpdateRegisters(device, kWaves, kWindow, bytes.data()),
              QX_WARNING_OVERFLOW);
    // Exactly the fillers come out, so no part of the refused wave stayed in the FIFO.
    EXPECT_EQ(drainReplies(device).size(), static_cast<std::size_t>(fillers));
    // The same bytes go through once there is room, which shows that the dropped wave left nothing
    // behind to upset the next.
    ASSERT_EQ(DeviceStateUpdateRegisters(device, kWaves, kWindow, bytes.data()), QX_SUCCESS);
    const std::vector<Reply> waves = drainReplies(device);
    ASSERT_EQ(waves.size(), 1u);
    // The size must be right before memcmp, which would otherwise read past the end of a short
    // reply.
    ASSERT_EQ(waves[0].value.size(), kScopeWaveHeaderSize + kWindow);
    EXPECT_EQ(std::memcmp(waves[0].value.data() + kScopeWaveHeaderSize, bytes.data(), kWindow), 0);
}

}  // namespace
}  // namespace trlab::testing
