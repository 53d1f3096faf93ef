/*
 * Values set through the wrappers that buildNodeWrapperMap makes from paths must reach the
 * callbacks of the endpoint nodes behind them. The fixture creates two endpoints on a fake device
 * and puts recording callbacks into their slots. Each test then builds a map from paths, sets
 * values through it and compares what was recorded, in order.
 */
#include "device/bringup/node_wrapper.h"

#include <gtest/gtest.h>

#include <cmath>

#include "device/bringup/create_ep.h"
#include "fake_device.h"
#include "test_node_defs.h"

namespace trlab {
namespace {

using testing::FakeDevice;
using testing::TestGroupDef;
using testing::TestOtherDef;
using testing::TestValueDef;

// One callback invocation. The number slots leave bytes empty, and the byte slot leaves value and
// integer at 0.
struct Call {
    std::string slot;
    std::uint16_t tagA = 0;
    std::uint16_t tagB = 0;
    double value = 0;
    std::int64_t integer = 0;
    std::vector<std::uint8_t> bytes;
};

class NodeWrapperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(DeviceStateCreate(device), QX_SUCCESS);
        // The group look-up needs the locked tree's node. The lock lasts to the end of SetUp and
        // is released before a test builds its map.
        DispatcherTreeLocker lock(device.deviceState->tree);
        DeviceStateNodeGroup* group = DeviceStateGetNodeGroup<TestGroupDef>(device, lock.getNode());
        value = DeviceStateCreateEP<TestValueDef>(device, group, group->root, 8, 8, -1, 0, 0, -1);
        other = DeviceStateCreateEP<TestOtherDef>(device, group, group->root, 8, 8, -1, 0, 0, -1);
        // The returned callback keeps the slot pointer, not a copy of the text, so it must be
        // given string literals.
        auto number = [this](const char* slot) {
            return [this, slot](impl::DeviceCore&, const DeviceStateEPNodePtr&, std::uint16_t a,
                                std::uint16_t b, double v, std::int64_t i) {
                calls.push_back({slot, a, b, v, i, {}});
                return QX_SUCCESS;
            };
        };
        value->writeNumber = number("write");
        value->writeByteArray = [this](impl::DeviceCore&, const DeviceStateEPNodePtr&,
                                       std::uint16_t a, std::uint16_t b, const std::uint8_t* data,
                                       std::uint32_t length) {
            calls.push_back({"bytes", a, b, 0, 0, {data, data + length}});
            return QX_SUCCESS;
        };
        // This node gets no writeNumber, so a number that arrives here shows that the wrapper
        // falls back to setNumber.
        other->setNumber = number("set");
    }

    std::string pathOf(const DeviceStateEPNodePtr& node) {
        return device.deviceState->tree->endpoints.at(node->epId)->path;
    }

    // Members are destroyed in reverse order, so the node pointers are let go before the device
    // destroys its state.
    FakeDevice device{testing::nextSerial()};
    DeviceStateEPNodePtr value;
    DeviceStateEPNodePtr other;
    std::vector<Call> calls;
};

TEST_F(NodeWrapperTest, MapHoldsOnlyPathsThatHaveEndpoints) {
    const std::string valuePath = pathOf(value);
    EXPECT_EQ(valuePath, "/DEV" + std::to_string(device.serial) + "/TESTGROUP/VALUE");
    // Of the four paths one has no endpoint and one is a repeat, which leaves two entries.
    const auto map =
        buildNodeWrapperMap(&device, {valuePath, "/DEV1/NOWHERE", pathOf(other), valuePath});
    EXPECT_EQ(map->size(), 2u);
    EXPECT_EQ(map->count("/DEV1/NOWHERE"), 0u);
    EXPECT_EQ(map->count(pathOf(other)), 1u);
}

TEST_F(NodeWrapperTest, NumbersAndStringsReachTheNodeCallbacks) {
    const auto map = buildNodeWrapperMap(&device, {pathOf(value), pathOf(other)});
    NodeWrapper& v = *map->at(pathOf(value));
    v.setDouble(2.7);
    // The integer beside the double is cut toward zero: 2.7 gives 2 and -2.7 gives -2, not -3.
    v.setDouble(-2.7);
    v.setInt64(5);
    v.setDouble(std::nan(""));  // no undefined conversion
    v.setString("ab");
    map->at(pathOf(other))->setDouble(1.5);  // only a module setter: it is used

    // The NaN call counts among the six as calls[3], but what it carried is not checked.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].slot, "write");
    EXPECT_EQ(calls[0].tagA, 0);
    EXPECT_EQ(calls[0].tagB, 0xFFFF);
    EXPECT_DOUBLE_EQ(calls[0].value, 2.7);
    EXPECT_EQ(calls[0].integer, 2);
    EXPECT_DOUBLE_EQ(calls[1].value, -2.7);
    EXPECT_EQ(calls[1].integer, -2);
    EXPECT_DOUBLE_EQ(calls[2].value, 5.0);
    EXPECT_EQ(calls[2].integer, 5);
    EXPECT_EQ(calls[4].slot, "bytes");
    // The string arrives with its terminating zero, so two characters make three bytes.
    EXPECT_EQ(calls[4].bytes, (std::vector<std::uint8_t>{'a', 'b', 0}));
    EXPECT_EQ(calls[5].slot, "set");
    EXPECT_EQ(calls[5].integer, 1);
}

TEST_F(NodeWrapperTest, WrapperOfARemovedNodeDoesNothing) {
    const auto map = buildNodeWrapperMap(&device, {pathOf(value)});
    auto wrapper = map->begin()->second;
    {
        // The inner block ends the tree lock before the wrapper, which outlives the cleared group,
        // is used again.
        DispatcherTreeLocker lock(device.deviceState->tree);
        DeviceStateNodeGroup* group = DeviceStateGetNodeGroup<TestGroupDef>(device, lock.getNode());
        ASSERT_EQ(DeviceStateNodeGroupClear(device, group, lock.getNode()), QX_SUCCESS);
    }
    wrapper->setDouble(1.0);
    wrapper->setString("x");
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace trlab
