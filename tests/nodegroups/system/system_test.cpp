// The SYSTEM group's nodes and the connect-time checks of the device's image.
#include "nodegroups/system/system.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "device/bringup/group_roots.h"
#include "foundations/device_clock.h"
#include "foundations/qx_exception.h"
#include "nodegroups/group_fixture.h"
#include "nodegroups/system/system_checks.h"
#include "usb/embedded_blob.h"

namespace trlab::testing {
namespace {

constexpr std::uint32_t kSystemBase = 0x7000;

class SystemGroupTest : public GroupFixture {
  protected:
    QXResult_enum buildSystem(std::vector<RangeSpec> ranges = {{kSystemBase, 1, 64}}) {
        return build<NodeDefs::KT5::System>(createSystemEPs, ranges, "SYSTEM  ");
    }

    // The replies of the build are dropped before the channel opens, so that a later onlyReply()
    // does not count them. Opening it sends command 19, which the test then has to answer or let
    // expire.
    void buildAndOpen() {
        ASSERT_EQ(buildSystem(), QX_SUCCESS);
        drainReplies(device);
        setCommandReady(device, true);
    }

    // Takes the queued replies away, so a call covers just what was sent since the last drain, and
    // none or two both count as a failure. It uses EXPECT because ASSERT needs a void function;
    // with no reply it returns a default Reply and the test runs on.
    Reply onlyReply() {
        std::vector<Reply> replies = drainReplies(device);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Reply{} : replies.front();
    }

    std::uint32_t shadowWord(const std::string& path) {
        auto node = DeviceStateEPNodesGet(device.deviceState->epNodes, epIdAt(device, path));
        return readLE<std::uint32_t>(node->bytes.data());
    }

    std::uint64_t shadowCount(const std::string& path) {
        auto node = DeviceStateEPNodesGet(device.deviceState->epNodes, epIdAt(device, path));
        return readLE<std::uint64_t>(node->bytes.data());
    }

    QXResult_enum deliver(std::uint32_t offset, std::vector<std::uint8_t> bytes) {
        return DeviceStateUpdateRegisters(device, kSystemBase + offset,
                                          static_cast<std::uint32_t>(bytes.size()), bytes.data());
    }

    std::vector<std::uint8_t> digest() const {
        const auto& d = embeddedBitstreamBlob().digest();
        return std::vector<std::uint8_t>(d.begin(), d.end());
    }

    LogCapture log;
};

// The length error must leave nothing behind: no node below the group root and no command held
// back for later. The channel is opened for that second point, as a queued command would show up
// then.
TEST_F(SystemGroupTest, RecordWithTwoRangesBuildsAndQueuesNothing) {
    EXPECT_EQ(buildSystem({{kSystemBase, 1, 64}, {0x7100, 1, 64}}), QX_ERROR_LENGTH);
    EXPECT_EQ(groupRoot->childCount(), 0u);
    setCommandReady(device, true);
    EXPECT_TRUE(sentCommands().empty());
}

TEST_F(SystemGroupTest, BuildsNodesWithSharedOptionTables) {
    ASSERT_EQ(buildSystem(), QX_SUCCESS);
    const char* names[] = {"EXTCLK",   "HWREVISION",      "SYNCENABLE", "SYNCRESET",
                           "SYNCTIME", "ACTIVEINTERFACE", "PROPERTIES"};
    ASSERT_EQ(groupRoot->childCount(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(findNode(device, std::string("SYSTEM/") + names[i])->orderIndex(),
                  static_cast<int>(i + 1));
    }
    EXPECT_EQ(findNode(device, "SYSTEM/PROPERTIES")->childCount(), 7u);
    EXPECT_TRUE(log.contains("__BITSTREAM_REV=38043"));

    auto options = std::get<NodeOptionList>(*findNode(device, "SYSTEM/EXTCLK")->property("values"));
    ASSERT_EQ(options.count, 2u);
    EXPECT_EQ(options.first[1].text, "External clock");
    EXPECT_EQ(options.first[1].value, 1);

    // A second device describes its EXTCLK with the very same table.
    FakeDevice other(nextSerial());
    ASSERT_EQ(DeviceStateCreate(other), QX_SUCCESS);
    {
        DispatcherTreeLocker locker(other.deviceState->tree);
        FeatureItem* item = nullptr;
        ASSERT_EQ(FeatureMapInsert(&other.deviceState->featureMap, kSystemBase, 1, 64, 0,
                                   "SYSTEM  ", &item),
                  QX_SUCCESS);
        DeviceStateNodeGroup* group =
            DeviceStateGetNodeGroup<NodeDefs::KT5::System>(other, locker.getTree()->node);
        auto items = std::shared_ptr<FeatureItem*[]>(new FeatureItem* [1] { item });
        ASSERT_EQ(createSystemEPs(other, group, group->root, 1, items, 1), QX_SUCCESS);
    }
    auto otherOptions =
        std::get<NodeOptionList>(*findNode(other, "SYSTEM/EXTCLK")->property("values"));
    // Compares where the tables start, not their entries, so a separate copy with equal texts
    // would fail.
    EXPECT_EQ(otherOptions.first, options.first);
    EXPECT_EQ(otherOptions.count, options.count);
}

// A client's value is reduced to a switch: 5 becomes 1, -3 and 0 become 0. The double 0.7 also
// gives 0, so being above zero is not enough. A word from the device is not reduced: 3 is
// published as 3, and a later get answers 3 too.
TEST_F(SystemGroupTest, ExtClkWritesOneOrZeroAndPublishesDeviceWord) {
    ASSERT_EQ(buildSystem(), QX_SUCCESS);
    drainReplies(device);
    struct Case {
        bool isDouble;
        double value;
        std::uint32_t word;
    };
    const Case cases[] = {{false, 5, 1}, {false, -3, 0}, {false, 0, 0}, {true, 0.7, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(c.isDouble ? setDouble(device, "SYSTEM/EXTCLK", c.value)
                             : setInteger(device, "SYSTEM/EXTCLK", static_cast<int>(c.value)),
                  QX_SUCCESS);
        EXPECT_EQ(onlyReply().integer(), c.word);
        EXPECT_EQ(shadowWord("SYSTEM/EXTCLK"), c.word);
    }
    ASSERT_EQ(deliver(0, {3, 0, 0, 0}), QX_SUCCESS);
    Reply published = onlyReply();
    EXPECT_EQ(published.integer(), 3);
    EXPECT_EQ(published.header.tagB, 0xFFFF);
    ASSERT_EQ(getNode(device, "SYSTEM/EXTCLK"), QX_SUCCESS);
    EXPECT_EQ(onlyReply().integer(), 3);
}

// A client's set and the device's word are treated differently. A set of 2 is answered with 2, yet
// the same word from the device reads as 0, because its bit 0 is what counts there. A negative set
// is answered with 0.
TEST_F(SystemGroupTest, SyncSwitchesStoreClientWordAndReportTheirBit) {
    ASSERT_EQ(buildSystem(), QX_SUCCESS);
    drainReplies(device);
    ASSERT_EQ(setInteger(device, "SYSTEM/SYNCENABLE", 2), QX_SUCCESS);
    EXPECT_EQ(onlyReply().integer(), 2);
    ASSERT_EQ(deliver(20, {2, 0, 0, 0}), QX_SUCCESS);  // bit 0 clear
    EXPECT_EQ(onlyReply().integer(), 0);
    ASSERT_EQ(setInteger(device, "SYSTEM/SYNCENABLE", -1), QX_SUCCESS);
    EXPECT_EQ(onlyReply().integer(), 0);

    // At offset 24 bit 1 decides: word 2 (binary 10) reports 1, word 1 (binary 01) reports 0.
    ASSERT_EQ(deliver(24, {2, 0, 0, 0}), QX_SUCCESS);
    EXPECT_EQ(onlyReply().integer(), 1);
    ASSERT_EQ(deliver(24, {1, 0, 0, 0}), QX_SUCCESS);
    EXPECT_EQ(onlyReply().integer(), 0);
    ASSERT_EQ(deliver(24, {1, 0, 0, 0}), QX_SUCCESS);
    EXPECT_TRUE(drainReplies(device).empty());
}

TEST_F(SystemGroupTest, SyncTimeCountsClockPeriods) {
    ASSERT_EQ(buildSystem(), QX_SUCCESS);
    drainReplies(device);
    struct Case {
        double set;
        std::uint64_t count;
    };
    // The node keeps whole periods of the 210 MHz clock, and the reply is that count turned back
    // into seconds: 1e-9 s is 0.21 of a period and reads back as 0. Negative values and NaN give 0
    // and 1e300 stops at the largest count, since a plain C++ conversion of such doubles to an
    // unsigned integer would be undefined.
    const Case cases[] = {{1.0, 210000000},
                          {5.0, 1050000000},
                          {1e-9, 0},
                          {-2.0, 0},
                          {std::numeric_limits<double>::quiet_NaN(), 0},
                          {1e300, std::numeric_limits<std::uint64_t>::max()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        ASSERT_EQ(setDouble(device, "SYSTEM/SYNCTIME", c.set), QX_SUCCESS);
        EXPECT_EQ(shadowCount("SYSTEM/SYNCTIME"), c.count);
        EXPECT_DOUBLE_EQ(onlyReply().number(), static_cast<double>(c.count) * kDeviceClockPeriod);
    }
    std::vector<std::uint8_t> word(8, 0);
    writeLE<std::uint64_t>(word.data(), 420000000);
    // 420000000 periods at 210 MHz are 2 s. The second, equal delivery must not add a reply.
    ASSERT_EQ(deliver(32, word), QX_SUCCESS);
    ASSERT_EQ(deliver(32, word), QX_SUCCESS);
    std::vector<Reply> replies = drainReplies(device);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_DOUBLE_EQ(replies[0].number(), 2.0);
}

TEST_F(SystemGroupTest, FixedPropertiesAnswerTheirConstantToTheRequester) {
    device.deviceState->hwRevision = 5;
    ASSERT_EQ(buildSystem(), QX_SUCCESS);
    drainReplies(device);

    ASSERT_EQ(getNode(device, "SYSTEM/PROPERTIES/TIMEBASE"), QX_SUCCESS);
    EXPECT_EQ(onlyReply().number(), 4.761904761904762e-09);
    // A set on this property succeeds but does not take the value: the requester gets the constant
    // 100000000, not 5. HWREVISION below answers a set with a warning instead.
    ASSERT_EQ(setInteger(device, "SYSTEM/PROPERTIES/MAXFREQ", 5), QX_SUCCESS);
    Reply r = onlyReply();
    EXPECT_EQ(r.number(), 100000000.0);
    EXPECT_EQ(r.header.replyFlag, QX_REPLY_TO_REQUESTER);
    ASSERT_EQ(getNode(device, "SYSTEM/PROPERTIES/NEGATIVEFREQ"), QX_SUCCESS);
    EXPECT_EQ(onlyReply().integer(), 0);
    ASSERT_EQ(getNode(device, "SYSTEM/PROPERTIES/FREQRESOLUTION"), QX_SUCCESS);
    EXPECT_EQ(onlyReply().integer(), 48);
    ASSERT_EQ(getNode(device, "SYSTEM/PROPERTIES/MAXTIMECONSTANT"), QX_SUCCESS);
    EXPECT_EQ(onlyReply().number(), 582.8884184714285);
    ASSERT_EQ(getNode(device, "SYSTEM/ACTIVEINTERFACE"), QX_SUCCESS);
    EXPECT_EQ(textOf(onlyReply().value), "USB");
    ASSERT_EQ(getNode(device, "SYSTEM/HWREVISION"), QX_SUCCESS);
    EXPECT_EQ(onlyReply().integer(), 5);
    EXPECT_EQ(setInteger(device, "SYSTEM/HWREVISION", 1), QX_WARNING_NOT_HANDLED);
}

// The build queues command 19 but sends nothing until the channel is ready. Its answer starts
// command 18, whose answer is the digest of the running image; a match with the embedded one ends
// without an exception or a reprogramming request.
TEST_F(SystemGroupTest, ChecksWaitForTheChannelThenLogStatusAndAcceptOwnImage) {
    ASSERT_EQ(buildSystem(), QX_SUCCESS);
    EXPECT_TRUE(sentCommands().empty());
    setCommandReady(device, true);
    EXPECT_EQ(sentCommands(), (std::vector<std::uint32_t>{19}));

    // The status answer is two little-endian words: the revision, then the flags. Five flag bits
    // are set, so of the 20 flags printed 5 read TRUE and 15 read FALSE.
    std::vector<std::uint8_t> status(8, 0);
    writeLE<std::uint32_t>(status.data(), 3);
    writeLE<std::uint32_t>(status.data() + 4,
                           (1u << 0) | (1u << 1) | (1u << 10) | (1u << 21) | (1u << 22));
    ASSERT_EQ(answerCommand(status), QX_SUCCESS);
    EXPECT_TRUE(log.contains("HWRevision: 3"));
    EXPECT_EQ(log.count(": TRUE"), 5);
    EXPECT_EQ(log.count(": FALSE"), 15);
    EXPECT_TRUE(
        log.contains(std::string("read calibration data") + std::string(17, ' ') + ": TRUE"));
    EXPECT_EQ(log.count(std::string(44, '=')), 2);
    EXPECT_EQ(sentCommands(), (std::vector<std::uint32_t>{19, 18}));

    ASSERT_NO_THROW(answerCommand(digest()));
    EXPECT_TRUE(log.contains("Comparing bitstream hashes."));
    EXPECT_FALSE(device.reprogramRequested.load());
}

struct ForeignDigestCase {
    const char* name;
    int answerLength;  // -1: no answer at all
    bool spoilLastByte;
};

// Printed by name, so that the test list is the same from build to build.
void PrintTo(const ForeignDigestCase& c, std::ostream* out) {
    *out << c.name;
}

class ForeignDigestTest : public SystemGroupTest,
                          public ::testing::WithParamInterface<ForeignDigestCase> {};

// Each mismatch has to end in the same signs: the exception with its text, the reprogram flag and
// the log line. The all-zero status answer only gets command 19 out of the way, so that the next
// answer or expiry belongs to the digest request.
TEST_P(ForeignDigestTest, MarksDeviceForReprogramming) {
    const ForeignDigestCase& c = GetParam();
    buildAndOpen();
    ASSERT_EQ(answerCommand(std::vector<std::uint8_t>(8, 0)), QX_SUCCESS);
    std::vector<std::uint8_t> answer = digest();
    // 15 cuts off the last byte and 17 appends a zero, so the digest bytes that are there still
    // match and the length itself must cause the refusal.
    answer.resize(c.answerLength < 0 ? 0 : c.answerLength, 0);
    if (c.spoilLastByte) {
        answer[15] ^= 1;
    }
    try {
        if (c.answerLength < 0) {
            expireCommand();
        } else {
            answerCommand(answer);
        }
        ADD_FAILURE() << "no exception";
    } catch (const QXException& e) {
        EXPECT_STREQ(e.what(), "There is an old bitstream running!");
    }
    EXPECT_TRUE(device.reprogramRequested.load());
    EXPECT_TRUE(log.contains("needBitstreamReprogram"));
}

// The lambda's result is appended to the test name, so GoogleTest needs it to be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Answers, ForeignDigestTest,
                         ::testing::Values(ForeignDigestCase{"LastByteDiffers", 16, true},
                                           ForeignDigestCase{"Short", 15, false},
                                           ForeignDigestCase{"Long", 17, false},
                                           ForeignDigestCase{"None", -1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With programmed set, the answer to command 19 leads to command 17, which sends the embedded
// digest to the device, instead of to 18, which asks for it.
TEST_F(SystemGroupTest, AfterOwnUploadTheEmbeddedDigestIsStored) {
    ASSERT_TRUE(embeddedBitstreamBlob().valid());
    device.programmed = true;
    buildAndOpen();
    ASSERT_EQ(answerCommand(std::vector<std::uint8_t>(8, 0)), QX_SUCCESS);
    EXPECT_TRUE(log.contains("storing bitstream hash"));
    EXPECT_EQ(sentCommands(), (std::vector<std::uint32_t>{19, 17}));
    std::vector<std::uint8_t> payload;
    // Collects the written bytes by address, so the order of the writes does not matter; a second
    // write to one address would lengthen the payload and fail the comparison.
    for (std::uint32_t offset = 0; offset < 16; offset += 4) {
        for (const OutOp& op : writesAt(kDataAddress + offset)) {
            payload.insert(payload.end(), op.data.begin(), op.data.end());
        }
    }
    EXPECT_EQ(payload, digest());
}

// Calls the completion handler directly, with no group built. Eight bytes are accepted, so 4 and
// 12 lie on either side. For the short answer the log line also shows its data, the 7 from the
// first byte. Unlike a foreign digest, this does not ask for reprogramming.
TEST_F(SystemGroupTest, DebugStatusOfWrongLengthEndsStartUp) {
    struct Case {
        std::uint32_t length;
        const char* line;
    };
    const Case cases[] = {
        {4, "Illegal length of debug status packet detected! Length = 4, Data 7."},
        {12, "Illegal length of debug status packet detected! Length = 12."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<std::uint8_t> answer(c.length, 0);
        answer[0] = 7;
        EXPECT_THROW(DebugStatusRequestComplete(device, answer.data(), c.length, nullptr),
                     QXDeviceException);
        EXPECT_TRUE(log.contains(c.line));
    }
    EXPECT_FALSE(device.reprogramRequested.load());
}

// A missing status answer is not fatal, while a missing digest answer is: command 18 still goes
// out, here after the guard has expired as well.
TEST_F(SystemGroupTest, DebugStatusTimeoutIsLoggedAndTheImageCheckGoesOn) {
    buildAndOpen();
    expireCommand();
    EXPECT_TRUE(log.contains("DebugStatusRequestTimeout"));
    expireCommand();  // the channel's late-answer guard
    EXPECT_EQ(sentCommands(), (std::vector<std::uint32_t>{19, 18}));
}

}  // namespace
}  // namespace trlab::testing
