// FEATURES/SERIAL and FEATURES/DEVTYPE.
#include <gtest/gtest.h>

#include "device/bringup/feature_nodes.h"
#include "device/bringup/group_roots.h"
#include "nodegroups/group_fixture.h"

namespace trlab::testing {
namespace {

constexpr std::uint32_t kFeaturesBase = 0x6000;

// Each test starts with a FEATURES group built from a single range and an empty reply queue. Tests
// then feed register blocks in as if the device had sent them, and check what is published unasked
// and what a read of DEVTYPE answers.
class FeaturesGroupTest : public GroupFixture {
  protected:
    void SetUp() override {
        GroupFixture::SetUp();
        ASSERT_EQ(build<NodeDefs::KT5::Features>(
                      createFeaturesEPs, {{kFeaturesBase, 1, kFeaturesBlockLength}}, "FEATURES"),
                  QX_SUCCESS);
        // Drops any replies left from the build so that tests count only their own; the recorded
        // device.ops stay for the request check.
        drainReplies(device);
    }

    // Delivers a zeroed block with only the control byte set. A length too short to reach that
    // byte yields an all-zero block instead of writing out of bounds.
    QXResult_enum deliverControlByte(std::uint8_t first, std::uint32_t length = 60) {
        std::vector<std::uint8_t> block(length, 0);
        if (length > kFeatureControlWordOffset) {
            block[kFeatureControlWordOffset] = first;
        }
        return DeviceStateUpdateRegisters(device, kFeaturesBase, length, block.data());
    }

    std::vector<std::string> published() {
        std::vector<std::string> names;
        for (const Reply& r : drainReplies(device)) {
            names.push_back(textOf(r.value));
        }
        return names;
    }

    // Draining here also discards pending publications, and any extra reply makes the result
    // empty, so call published() first. EXPECT is used because ASSERT cannot return from a
    // non-void function.
    std::string devTypeAnswer() {
        EXPECT_EQ(getNode(device, "FEATURES/DEVTYPE"), QX_SUCCESS);
        std::vector<Reply> replies = drainReplies(device);
        return replies.size() == 1 ? textOf(replies[0].value) : "";
    }
};

TEST_F(FeaturesGroupTest, BlockIsRequestedOnceAtBuild) {
    ASSERT_EQ(device.ops.size(), 1u);
    EXPECT_EQ(device.ops[0].kind, OutOp::kRead);
    EXPECT_EQ(device.ops[0].address, kFeaturesBase);
    EXPECT_EQ(device.ops[0].length, kFeaturesBlockLength);
}

TEST_F(FeaturesGroupTest, SerialAnswersDecimalDigits) {
    ASSERT_EQ(getNode(device, "FEATURES/SERIAL"), QX_SUCCESS);
    std::vector<Reply> replies = drainReplies(device);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(textOf(replies[0].value), std::to_string(device.serial));
    EXPECT_EQ(replies[0].header.replyFlag, QX_REPLY_TO_REQUESTER);
    EXPECT_EQ(setBytes(device, "FEATURES/SERIAL", {1}), QX_WARNING_NOT_HANDLED);
}

TEST_F(FeaturesGroupTest, DevTypeFollowsBits7And6OfTheControlWord) {
    EXPECT_EQ(devTypeAnswer(), "DEFAULT");
    // Zero in both bits matches the initial DEFAULT, so nothing is published.
    ASSERT_EQ(deliverControlByte(0x00), QX_SUCCESS);
    EXPECT_TRUE(published().empty());

    struct Case {
        std::uint8_t first;
        std::vector<std::string> published;
        const char* answer;
    };
    // Rows run in order against one device, and each depends on the type left by the row before.
    // 0x7F has bit 7 clear and bit 6 set, the same pair as 0x40, so KT5LI stays and nothing is
    // published.
    const Case cases[] = {{0x80, {"KT5IS"}, "KT5IS"},
                          {0x80, {}, "KT5IS"},
                          {0x40, {"KT5LI"}, "KT5LI"},
                          {0x7F, {}, "KT5LI"},
                          {0xC0, {"UNKNOWN"}, "UNKNOWN"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.first));
        ASSERT_EQ(deliverControlByte(c.first), QX_SUCCESS);
        EXPECT_EQ(published(), c.published);
        EXPECT_EQ(devTypeAnswer(), c.answer);
    }
    EXPECT_EQ(device.deviceFlags & 0xFF, 0xC0u);
}

TEST_F(FeaturesGroupTest, OtherBlockLengthsChangeNothing) {
    // An unexpected length is still accepted with success, but the set type bit is ignored. The
    // direct call below reports a length error instead.
    ASSERT_EQ(deliverControlByte(0x80, 64), QX_SUCCESS);
    EXPECT_TRUE(published().empty());
    EXPECT_EQ(devTypeAnswer(), "DEFAULT");
    auto node =
        DeviceStateEPNodesGet(device.deviceState->epNodes, epIdAt(device, "FEATURES/DEVTYPE"));
    const std::uint8_t word[8] = {0x80};
    EXPECT_EQ(FeaturesDevTypeUpdateData(device, node, word, 4), QX_ERROR_LENGTH);
}

TEST_F(FeaturesGroupTest, RecordWithTwoRangesIsRefused) {
    // A second device is used because the fixture's own group already has its nodes, and the child
    // count must be zero here.
    FakeDevice other(nextSerial());
    ASSERT_EQ(DeviceStateCreate(other), QX_SUCCESS);
    DispatcherTreeLocker locker(other.deviceState->tree);
    DeviceStateNodeGroup* group =
        DeviceStateGetNodeGroup<NodeDefs::KT5::Features>(other, locker.getTree()->node);
    // Both items are null, so the range count must be rejected before either is dereferenced.
    auto items = std::shared_ptr<FeatureItem*[]>(new FeatureItem* [2] { nullptr, nullptr });
    EXPECT_EQ(createFeaturesEPs(other, group, group->root, 1, items, 2), QX_ERROR_LENGTH);
    EXPECT_EQ(group->root->childCount(), 0u);
}

}  // namespace
}  // namespace trlab::testing
