// The core nodes of every device: CLOCKBASE, STATS and the hidden RAW group.
#include "device/bringup/core_nodes.h"

#include <gtest/gtest.h>

#include <cmath>

#include "device/state/device_poll.h"
#include "fake_device.h"
#include "node_client.h"

namespace trlab::testing {
namespace {

// A fake device whose core nodes come from the real createCoreEPs, so the tests run the node
// callbacks under test while the fake records the device operations in ops.
class CoreDevice : public FakeDevice {
  public:
    using FakeDevice::FakeDevice;
    QXResult_enum buildCoreNodes() override { return createCoreEPs(*this); }
};

class CoreNodesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Operations and replies left over from creating the state are dropped, so each test
        // counts only what it causes itself.
        ASSERT_EQ(DeviceStateCreate(device), QX_SUCCESS);
        device.ops.clear();
        drainReplies(device);
    }

    // Empties the whole reply queue and expects exactly one entry. The size check does not stop
    // the test, hence the default Reply for an empty queue, where front() would be undefined.
    Reply onlyReply() {
        std::vector<Reply> replies = drainReplies(device);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Reply{} : replies.front();
    }

    CoreDevice device{nextSerial()};
};

TEST_F(CoreNodesTest, TreeHasCoreGroupsInOrderWithRawHidden) {
    std::shared_ptr<TreeNode> root = device.deviceState->tree->node;
    EXPECT_EQ(root->name(), "DEV" + std::to_string(device.serial));
    ASSERT_TRUE(findNode(device, "CLOCKBASE"));
    EXPECT_EQ(findNode(device, "CLOCKBASE")->orderIndex(), 1);
    EXPECT_EQ(findNode(device, "STATS")->orderIndex(), 5);
    EXPECT_EQ(findNode(device, "RAW")->orderIndex(), 6);
    EXPECT_TRUE(std::get<bool>(*findNode(device, "RAW")->property("nolist")));
    // A property that was not set reads as a null pointer, which is how a listed group differs
    // from the hidden RAW.
    EXPECT_EQ(findNode(device, "STATS")->property("nolist"), nullptr);
    EXPECT_TRUE(findNode(device, "STATS/PHYSICAL/TEMP"));
    EXPECT_EQ(
        std::get<std::int64_t>(*findNode(device, "STATS/PHYSICAL/3V3")->property("precision")), 3);

    // Endpoint identifiers follow the creation order, CLOCKBASE last.
    const char* order[] = {"STATS/BYTESSENT",
                           "STATS/BYTESRECEIVED",
                           "STATS/MEANMSGCNT",
                           "STATS/MEANPOLLCNT",
                           "STATS/PHYSICAL/1V2",
                           "STATS/PHYSICAL/1V8",
                           "STATS/PHYSICAL/2V5",
                           "STATS/PHYSICAL/3V3",
                           "STATS/PHYSICAL/5V0",
                           "STATS/PHYSICAL/TEMP",
                           "RAW/READ/ADDRESS",
                           "RAW/READ/REQUEST",
                           "RAW/READ/DATA",
                           "RAW/WRITE",
                           "RAW/PROPERTIES/TIMECONSTANT",
                           "CLOCKBASE"};
    // Starting at -1 lets the first identifier be 0. The strict comparison also catches two paths
    // that share an identifier.
    int previous = -1;
    for (const char* path : order) {
        const int id = epIdAt(device, path);
        EXPECT_GT(id, previous) << path;
        previous = id;
    }
    // The device state keeps some identifiers outside the tree as well; these must name the same
    // endpoints as the paths do.
    EXPECT_EQ(device.deviceState->statsEPIds[STATS_TEMP], epIdAt(device, "STATS/PHYSICAL/TEMP"));
    EXPECT_EQ(device.deviceState->rawDataEPId, epIdAt(device, "RAW/READ/DATA"));
}

TEST_F(CoreNodesTest, ClockBaseAnswersDeviceClockToRequester) {
    // The tags 11 and 12 are arbitrary but different, so the checks below would notice if the
    // reply lost or exchanged them.
    ASSERT_EQ(getNode(device, "CLOCKBASE", 11, 12), QX_SUCCESS);
    Reply r = onlyReply();
    EXPECT_EQ(r.header.valueType, QX_VALUE_TYPE_INTEGER);
    EXPECT_EQ(r.header.replyFlag, QX_REPLY_TO_REQUESTER);
    EXPECT_EQ(r.header.tagA, 11);
    EXPECT_EQ(r.header.tagB, 12);
    EXPECT_EQ(r.integer(), 210000000);
}

TEST_F(CoreNodesTest, StatsPublishCountsOnChangeAndRatesAlways) {
    ASSERT_EQ(getNode(device, "STATS/BYTESSENT"), QX_SUCCESS);
    EXPECT_EQ(onlyReply().number(), 0.0);

    DeviceStateSetStats(device, STATS_BYTES_SENT, 100.0);
    // Repeating the same byte count publishes nothing, so two calls leave one reply. The mean poll
    // count below is published on each call, and its two equal values leave two.
    DeviceStateSetStats(device, STATS_BYTES_SENT, 100.0);
    std::vector<Reply> replies = drainReplies(device);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].header.valueType, QX_VALUE_TYPE_DOUBLE);
    EXPECT_EQ(replies[0].header.tagB, 0xFFFF);
    EXPECT_EQ(replies[0].number(), 100.0);

    DeviceStateSetStats(device, STATS_MEAN_POLL_COUNT, 5.0);
    DeviceStateSetStats(device, STATS_MEAN_POLL_COUNT, 5.0);
    EXPECT_EQ(drainReplies(device).size(), 2u);

    // The product need not have exactly the bits of the literal 3.3, so the comparison allows the
    // small rounding difference of EXPECT_DOUBLE_EQ.
    DeviceStateSetStats(device, STATS_V3V3, 3300 * 0.001);
    EXPECT_DOUBLE_EQ(onlyReply().number(), 3.3);
    ASSERT_EQ(getNode(device, "STATS/PHYSICAL/3V3"), QX_SUCCESS);
    EXPECT_DOUBLE_EQ(onlyReply().number(), 3.3);
}

TEST_F(CoreNodesTest, RawAddressKeepsLow32BitsAndEchoesWhatWasWritten) {
    // The value has bit 32 set. The echo returns all of it, while the stored address keeps the low
    // word 0x00000010, which the later get reports as 16.
    ASSERT_EQ(setInteger(device, "RAW/READ/ADDRESS", 0x100000010LL), QX_SUCCESS);
    Reply echo = onlyReply();
    EXPECT_EQ(echo.integer(), 0x100000010LL);
    EXPECT_EQ(echo.header.replyFlag, QX_REPLY_TO_SUBSCRIBERS);
    ASSERT_EQ(getNode(device, "RAW/READ/ADDRESS"), QX_SUCCESS);
    EXPECT_EQ(onlyReply().integer(), 16);
}

TEST_F(CoreNodesTest, DeliveryStartingAtAddressIsPublishedOnData) {
    ASSERT_EQ(setInteger(device, "RAW/READ/ADDRESS", 0x2000), QX_SUCCESS);
    drainReplies(device);
    const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(DeviceStateUpdateRegisters(device, 0x2000, 8, data), QX_SUCCESS);
    Reply r = onlyReply();
    EXPECT_EQ(r.header.epId, static_cast<std::uint32_t>(epIdAt(device, "RAW/READ/DATA")));
    EXPECT_EQ(r.header.valueType, QX_VALUE_TYPE_BYTE_ARRAY);
    // The published value starts with the payload length as four little-endian bytes, here 8, 0,
    // 0, 0, and the eight data bytes follow.
    EXPECT_EQ(r.value, (std::vector<std::uint8_t>{8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));

    // A delivery that merely covers the address is not one of the raw reads.
    ASSERT_EQ(DeviceStateUpdateRegisters(device, 0x1FFC, 8, data), QX_SUCCESS);
    EXPECT_TRUE(drainReplies(device).empty());
}

TEST_F(CoreNodesTest, RequestAsksDeviceAndRefusesLengthsBeyondReadBuffer) {
    // Neither 0x2002 nor the length 7 is a multiple of four; both must reach the device unrounded.
    ASSERT_EQ(setInteger(device, "RAW/READ/ADDRESS", 0x2002), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "RAW/READ/REQUEST", 7), QX_SUCCESS);
    ASSERT_EQ(device.ops.size(), 1u);
    EXPECT_EQ(device.ops[0].kind, OutOp::kRead);
    EXPECT_EQ(device.ops[0].address, 0x2002u);
    EXPECT_EQ(device.ops[0].length, 7u);
    drainReplies(device);
    device.ops.clear();

    // The first length lies just beyond the limit, the second is the largest 32-bit value. Both
    // must be refused before a read is issued or an echo is queued. The 64-bit type keeps the sum
    // and the large value from being narrowed.
    for (std::int64_t length : {std::int64_t{kRawReadMaxLength} + 4, std::int64_t{0xFFFFFFFF}}) {
        EXPECT_EQ(setInteger(device, "RAW/READ/REQUEST", length), QX_ERROR_LENGTH) << length;
    }
    EXPECT_TRUE(device.ops.empty());
    EXPECT_TRUE(drainReplies(device).empty());
    // The full-value echo keeps bits beyond 32 while the request uses the low word.
    ASSERT_EQ(setInteger(device, "RAW/READ/REQUEST", 0x100000008LL), QX_SUCCESS);
    ASSERT_EQ(device.ops.size(), 1u);
    EXPECT_EQ(device.ops[0].length, 8u);
    EXPECT_EQ(onlyReply().integer(), 0x100000008LL);
}

TEST_F(CoreNodesTest, RawWriteSendsDataAndRefusesMalformedArrays) {
    // The first four bytes are the little-endian address 0x10 and the other four are the payload.
    // The answer of 8 equals the size of the whole array, address included, not that of the
    // payload.
    ASSERT_EQ(setBytes(device, "RAW/WRITE", {0x10, 0, 0, 0, 1, 2, 3, 4}), QX_SUCCESS);
    ASSERT_EQ(device.ops.size(), 1u);
    EXPECT_EQ(device.ops[0].kind, OutOp::kWrite);
    EXPECT_EQ(device.ops[0].address, 0x10u);
    EXPECT_EQ(device.ops[0].data, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    Reply answer = onlyReply();
    EXPECT_EQ(answer.integer(), 8);
    EXPECT_EQ(answer.header.replyFlag, QX_REPLY_TO_REQUESTER);
    device.ops.clear();

    // Arrays of 0, 1 and 3 bytes hold no complete address. Those of 5 and 10 bytes leave payloads
    // of 1 and 6 bytes, which are not whole 32-bit words.
    const std::vector<std::vector<std::uint8_t>> malformed = {
        {}, {0x10}, {0x10, 0, 0}, {0x10, 0, 0, 0, 1}, {0x10, 0, 0, 0, 1, 2, 3, 4, 5, 6}};
    for (const auto& bytes : malformed) {
        EXPECT_EQ(setBytes(device, "RAW/WRITE", bytes), QX_ERROR_LENGTH) << bytes.size();
    }
    EXPECT_TRUE(device.ops.empty());
    EXPECT_TRUE(drainReplies(device).empty());
}

TEST_F(CoreNodesTest, TimeConstantSnapsAndClamps) {
    struct Case {
        double set;
        double echo;
        double tolerance;
    };
    // A request for 1000 comes back as about 582.89, while zero and a negative value both end at
    // the smallest setting, about 7.832e-7. The echo therefore reports the value in effect, not
    // the one requested.
    const Case cases[] = {
        {1000.0, 582.88842263, 1e-8}, {0.0, 7.832e-7, 1e-10}, {-5.0, 7.832e-7, 1e-10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        ASSERT_EQ(setDouble(device, "RAW/PROPERTIES/TIMECONSTANT", c.set), QX_SUCCESS);
        Reply echo = onlyReply();
        EXPECT_NEAR(echo.number(), c.echo, c.tolerance);
        ASSERT_EQ(getNode(device, "RAW/PROPERTIES/TIMECONSTANT"), QX_SUCCESS);
        // Exact equality is intended: the get must return the very value that was echoed, with no
        // second rounding.
        EXPECT_EQ(onlyReply().number(), echo.number());
    }
    EXPECT_TRUE(device.ops.empty());
    // Reads the setting before the NaN is tried, so the last check can show that a refused value
    // leaves it unchanged and queues no echo.
    const double kept = [&] {
        EXPECT_EQ(getNode(device, "RAW/PROPERTIES/TIMECONSTANT"), QX_SUCCESS);
        return onlyReply().number();
    }();
    EXPECT_EQ(setDouble(device, "RAW/PROPERTIES/TIMECONSTANT", std::nan("")), QX_ERROR_LENGTH);
    EXPECT_TRUE(drainReplies(device).empty());
    ASSERT_EQ(getNode(device, "RAW/PROPERTIES/TIMECONSTANT"), QX_SUCCESS);
    EXPECT_EQ(onlyReply().number(), kept);
}

TEST_F(CoreNodesTest, CallbacksMissingForAKindAreRefused) {
    // The refusal depends on the kind of access, not on the node alone: RAW/READ/ADDRESS accepts
    // integers in the tests above but not a byte array, and CLOCKBASE can be read but not set.
    EXPECT_EQ(getNode(device, "RAW/READ/REQUEST"), QX_WARNING_NOT_HANDLED);
    EXPECT_EQ(getNode(device, "RAW/WRITE"), QX_WARNING_NOT_HANDLED);
    EXPECT_EQ(setInteger(device, "CLOCKBASE", 1), QX_WARNING_NOT_HANDLED);
    EXPECT_EQ(setBytes(device, "RAW/READ/ADDRESS", {1, 2, 3, 4}), QX_WARNING_NOT_HANDLED);
}

}  // namespace
}  // namespace trlab::testing
