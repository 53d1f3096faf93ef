/*
 * Exercises the per-device state on a fake device, from creation through timers, endpoint
 * registration and group clearing to destruction. Creating an endpoint links several records: a
 * tree node with its endpoint, an entry in the endpoint node table, membership in a node group
 * and, where a feature item is given, a subfeature in the feature map. Clearing the group has to
 * undo these links together. Code that uses the tree first takes a DispatcherTreeLocker and
 * reaches the root through it. Timers run on times passed in by the test, so nothing waits on a
 * real clock.
 */
#include "device/state/device_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "device/bringup/create_ep.h"
#include "device/state/device_poll.h"
#include "fake_device.h"
#include "modules/server_module_base.h"
#include "support/stub_module.h"
#include "test_node_defs.h"
#include "tree/dispatcher_tree.h"

namespace trlab {
namespace {

using testing::FakeDevice;
using testing::LogCapture;
using testing::TestGroupDef;
using testing::TestOtherDef;
using testing::TestValueDef;
using namespace std::chrono_literals;

using TestModule = testing::StubModule;

class DeviceStateTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so state() can dereference the
    // pointer without a check.
    void SetUp() override { ASSERT_EQ(DeviceStateCreate(device), QX_SUCCESS); }

    // The reference is valid until DeviceStateDestroy, which resets the pointer behind it.
    DeviceState& state() { return *device.deviceState; }

    std::string devicePath() const { return "/DEV" + std::to_string(device.serial); }

    FakeDevice device{testing::nextSerial()};
    // Counter that the timer callbacks change through their captured this pointer.
    int fired = 0;
};

TEST_F(DeviceStateTest, CreationBuildsTheTreeAndArmsTheDownload) {
    ASSERT_TRUE(state().tree);
    EXPECT_EQ(state().tree->node->name(), "DEV" + std::to_string(device.serial));
    EXPECT_EQ(state().featureListState, FeatureListState::kRequestHeader);
    EXPECT_EQ(state().featureListAddress, 0x08020000u);
    EXPECT_EQ(state().featureListHeaderLength, 12u);
    EXPECT_EQ(state().deferredWriteState, 2);
    EXPECT_EQ(state().gainRangeTables[1][1].size(), 30u);
    // The expected value is the float 0.005 widened to double. It differs from the double literal
    // 0.005 by far more than EXPECT_DOUBLE_EQ tolerates.
    EXPECT_DOUBLE_EQ(state().gainRangeTables[0][0].front().value, static_cast<double>(0.005f));
    EXPECT_DOUBLE_EQ(state().gainRangeTables[0][0].back().value, 2.0);
    EXPECT_EQ(state().demodOscIndex[7], 7);
    EXPECT_EQ(state().signalIndexMap[31], -1);
}

TEST_F(DeviceStateTest, TimersCountFromTheLastTickAndFireOnce) {
    auto count = [this](impl::DeviceCore&) { ++fired; };
    const DeviceTime tick = device.clock;
    DeviceStateRunTimers(device, tick);
    device.advance(2s);  // started 2 s after the tick, still due 5 s after it
    DeviceStateTimer* timer = nullptr;
    ASSERT_EQ(DeviceStateAddTimer(device, 5s, count, &timer), QX_SUCCESS);
    // The due time is tick + 5 s, not tick + 7 s, because the duration counts from the last run
    // and not from the advanced clock. This run is 1 ms short of it.
    DeviceStateRunTimers(device, tick + 4999ms);
    EXPECT_EQ(fired, 0);
    DeviceStateRunTimers(device, tick + 5s);
    EXPECT_EQ(fired, 1);
    DeviceStateRunTimers(device, tick + 6s);
    EXPECT_EQ(fired, 1);
    // Cancelling a timer that already fired changes nothing.
    EXPECT_EQ(DeviceStateRemoveTimer(device, timer), QX_SUCCESS);
    // All four slots are free again; a fifth would mean the late removal had released the same
    // slot twice.
    EXPECT_EQ(state().timerFreeCount, 4u);
}

TEST_F(DeviceStateTest, ZeroDurationTimerStartedInACallbackFiresAtTheNextTick) {
    // The outer callback adds 1 and the inner one adds 10, so the total shows which of them ran:
    // 0, then 1, then 11.
    std::function<void(impl::DeviceCore&)> chain = [this](impl::DeviceCore& d) {
        ++fired;
        DeviceStateAddTimer(
            d, 0us, [this](impl::DeviceCore&) { fired += 10; }, nullptr);
    };
    DeviceStateRunTimers(device, device.clock);
    ASSERT_EQ(DeviceStateAddTimer(device, 0us, chain, nullptr), QX_SUCCESS);
    EXPECT_EQ(fired, 0);
    // The inner timer is already due when the callback adds it, yet this run must leave it for the
    // next one. Otherwise fired would be 11 here, and a callback that keeps re-arming itself could
    // hold the run in a loop.
    DeviceStateRunTimers(device, device.clock);
    EXPECT_EQ(fired, 1);
    DeviceStateRunTimers(device, device.clock);
    EXPECT_EQ(fired, 11);
}

TEST_F(DeviceStateTest, FifthTimerIsRefusedAndCancelledTimersNeverFire) {
    auto count = [this](impl::DeviceCore&) { ++fired; };
    DeviceStateTimer* timers[4] = {};
    // Binding by reference lets each handle land in the array, where the removal below needs it.
    for (auto*& t : timers) {
        ASSERT_EQ(DeviceStateAddTimer(device, 1s, count, &t), QX_SUCCESS);
    }
    DeviceStateTimer* fifth = nullptr;
    // With all four slots taken the call reports an error and leaves the caller's handle null.
    EXPECT_EQ(DeviceStateAddTimer(device, 1s, count, &fifth), QX_ERROR_LENGTH);
    EXPECT_EQ(fifth, nullptr);
    EXPECT_EQ(DeviceStateRemoveTimer(device, timers[1]), QX_SUCCESS);
    // Removing the same timer again succeeds but must not release its slot a second time; the free
    // count at the end would show it.
    EXPECT_EQ(DeviceStateRemoveTimer(device, timers[1]), QX_SUCCESS);
    DeviceStateRunTimers(device, device.clock + 1s);
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(state().timerFreeCount, 4u);
}

TEST_F(DeviceStateTest, EndpointCreationRegistersTreeNodeEndpointGroupAndModules) {
    const std::string valuePath = devicePath() + "/TESTGROUP/VALUE";
    // A module is attached to an endpoint when its list contains the endpoint's path. The third
    // module has the path in second place, so the whole list has to be searched.
    auto listsIt = std::make_shared<TestModule>(std::vector<std::string>{valuePath});
    auto listsOther = std::make_shared<TestModule>(std::vector<std::string>{"/elsewhere"});
    auto listsItToo = std::make_shared<TestModule>(std::vector<std::string>{"/x", valuePath});
    device.modules = {listsIt, listsOther, listsItToo};

    FeatureItem* item = nullptr;
    // Two instances of 0x20 bytes starting at 0x4000. The name is padded with a space to eight
    // characters.
    ASSERT_EQ(FeatureMapInsert(&state().featureMap, 0x4000, 2, 0x20, 0, "TESTGRP ", &item),
              QX_SUCCESS);
    DispatcherTreeLocker lock(state().tree);
    DeviceStateNodeGroup* group = DeviceStateGetNodeGroup<TestGroupDef>(device, lock.getNode());
    // Asking again returns the existing group and adds no second child to the root.
    EXPECT_EQ(DeviceStateGetNodeGroup<TestGroupDef>(device, lock.getNode()), group);
    EXPECT_EQ(lock.getNode()->childCount(), 1u);

    // Instance 1 at offset 8 gives the address 0x4000 + 0x20 + 8 = 0x4028, checked below.
    auto value =
        DeviceStateCreateEP<TestValueDef>(device, group, group->root, 4, 4, item, 1, 8, -1);
    // Row -1 ties this endpoint to no feature item. The last argument, 3, becomes the node's
    // number, although the node is the second child and is found at index 1.
    auto other = DeviceStateCreateEP<TestOtherDef>(device, group, group->root, 0, 0, -1, 0, 0, 3);

    ASSERT_TRUE(group->root->childAt(0)->endpoint());
    EXPECT_EQ(group->root->childAt(0)->endpoint()->path, valuePath);
    EXPECT_EQ(group->root->childAt(0)->endpoint()->precision, 6);  // low 16 bits
    EXPECT_EQ(group->root->childAt(1)->endpoint()->precision, 0);  // no property
    EXPECT_EQ(group->root->childAt(1)->name(), "OTHER");
    EXPECT_EQ(group->root->childAt(1)->number(), 3u);

    EXPECT_EQ(value->bytes.size(), 4u);
    EXPECT_TRUE(other->bytes.empty());
    EXPECT_EQ(value->row, FeatureMapItemIndex(&state().featureMap, item));
    // The list grows to the highest instance used plus one, so using instance 1 gives two entries.
    ASSERT_EQ(item->instances.size(), 2u);
    EXPECT_EQ(item->instances[1].front().address, 0x4028u);
    EXPECT_EQ(group->epIds, (std::set<int>{value->epId, other->epId}));
    ASSERT_EQ(value->modules.size(), 2u);
    // Attached modules keep their order from device.modules.
    EXPECT_EQ(value->modules[0], listsIt);
    EXPECT_EQ(value->modules[1], listsItToo);
    EXPECT_TRUE(other->modules.empty());

    EXPECT_THROW(
        DeviceStateCreateEP<TestOtherDef>(device, group, group->root, 0, 4, item, 2, 0, -1),
        QXException);  // instance beyond the range: "Can't add subfeature."
}

TEST_F(DeviceStateTest, RegisteringTwiceLogsAndKeepsOneEntry) {
    LogCapture log;
    DispatcherTreeLocker lock(state().tree);
    DeviceStateNodeGroup* group = DeviceStateGetNodeGroup<TestGroupDef>(device, lock.getNode());
    auto node = DeviceStateCreateEP<TestValueDef>(device, group, group->root, 4, 0, -1, 0, 0, -1);
    // DeviceStateCreateEP has already registered the node, so this is a repeat: it succeeds, logs
    // a message and leaves the id set unchanged.
    EXPECT_EQ(DeviceStateNodeGroupRegisterEPNode(device, group, node), QX_SUCCESS);
    EXPECT_TRUE(log.contains("Already registered!"));
    EXPECT_EQ(group->epIds.size(), 1u);
    // This item lives on the stack and not in the feature map, so it has no row to register.
    FeatureItem stranger;
    EXPECT_EQ(DeviceStateNodeGroupRegisterRow(device, group, &stranger), QX_WARNING_NOT_HANDLED);
    // An id already in the table is refused by an exception, unlike the repeated group
    // registration above.
    EXPECT_THROW(DeviceStateEPNodesAdd(state().epNodes, node->epId, 4), QXException);
}

TEST_F(DeviceStateTest, ClearingAGroupRemovesItsNodesRowsAndOutstandingReads) {
    FeatureItem* item = nullptr;
    ASSERT_EQ(FeatureMapInsert(&state().featureMap, 0x4000, 1, 0x20, 0, "TESTGRP ", &item),
              QX_SUCCESS);
    // Declared outside the locked block because the ids and the group are still needed after the
    // lock is released.
    DeviceStateEPNodePtr a, b;
    DeviceStateNodeGroup* group = nullptr;
    {
        DispatcherTreeLocker lock(state().tree);
        group = DeviceStateGetNodeGroup<TestGroupDef>(device, lock.getNode());
        ASSERT_EQ(DeviceStateNodeGroupRegisterRow(device, group, item), QX_SUCCESS);
        a = DeviceStateCreateEP<TestValueDef>(device, group, group->root, 4, 4, item, 0, 0, -1);
        b = DeviceStateCreateEP<TestOtherDef>(device, group, group->root, 4, 4, item, 0, 4, -1);
    }
    DeviceStateRequestRead(device, a->epId);
    DeviceStateRequestRead(device, b->epId);
    // Two reads are outstanding, but both requests went into a single batch.
    EXPECT_EQ(state().epNodes.bringUpHold.outstandingReads(), 2);
    EXPECT_EQ(state().readBatches, 1);
    const std::uint32_t changes = state().epNodes.changeCount;
    {
        // Clearing removes nodes from the tree, so the lock is taken again for it.
        DispatcherTreeLocker lock(state().tree);
        EXPECT_EQ(DeviceStateNodeGroupClear(device, group, lock.getNode()), QX_SUCCESS);
    }
    // Reads still pending for removed nodes must be dropped, or the count would keep including
    // endpoints that no longer exist.
    EXPECT_EQ(state().epNodes.bringUpHold.outstandingReads(), 0);
    EXPECT_FALSE(DeviceStateEPNodesGet(state().epNodes, a->epId));
    // One change is counted for each of the two removed nodes.
    EXPECT_EQ(state().epNodes.changeCount, changes + 2);
    EXPECT_FALSE(item->filled);
    // The group itself survives the clear, with its root still in place but empty.
    EXPECT_TRUE(group->rows.empty());
    EXPECT_TRUE(group->epIds.empty());
    EXPECT_EQ(group->root->childCount(), 0u);
    EXPECT_EQ(state().tree->endpoints.size(), 0u);
}

TEST_F(DeviceStateTest, DestroyingAnnouncesRemovalOnlyForAnAnnouncedDevice) {
    DeviceStateDestroy(device);
    EXPECT_FALSE(device.deviceState);
    EXPECT_TRUE(device.notifications.empty());

    FakeDevice announced(testing::nextSerial());
    ASSERT_EQ(DeviceStateCreate(announced), QX_SUCCESS);
    // Fetched before the destruction, since the state that leads to it is gone afterwards.
    auto node = announced.deviceState->tree->node;
    announced.deviceState->deviceAnnounced = 1;
    DeviceStateDestroy(announced);
    ASSERT_EQ(announced.notifications.size(), 1u);
    EXPECT_EQ(announced.notifications[0].first, node);
    EXPECT_EQ(announced.notifications[0].second, QX_DEVICE_REMOVED);
    EXPECT_EQ(node->childCount(), 0u);
}

// Resident memory of this process in bytes.
std::int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t total = 0, resident = 0;
    // The first two fields are the total and resident sizes in pages, hence the multiplication by
    // the page size.
    statm >> total >> resident;
    return resident * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(DeviceStateTest, StreamBuffersStayLeanUntilDataArrives) {
    std::vector<DeviceStateEPNodePtr> streams;
    const std::int64_t before = residentBytes();
    {
        DispatcherTreeLocker lock(state().tree);
        DeviceStateNodeGroup* group = DeviceStateGetNodeGroup<TestGroupDef>(device, lock.getNode());
        for (int i = 0; i < 40; ++i) {
            auto node =
                DeviceStateCreateEP<TestOtherDef>(device, group, group->root, 0, 0, -1, 0, 0, i);
            DeviceStateEPNodeBuffer(device, node, QX_VALUE_TYPE_DEMOD_SAMPLE);
            streams.push_back(node);
        }
    }
    // 40 stream buffers reserve 480 MiB of address space; only what is touched is resident.
    EXPECT_LT(residentBytes() - before, std::int64_t{32} << 20);
    ASSERT_TRUE(streams.front()->stream);
    // The endpoint node and the tree endpoint share one stream object.
    EXPECT_EQ(streams.front()->stream, state().tree->endpoints.at(streams.front()->epId)->stream);
}

TEST(TimestampExtenderTest, CarriesIntoTheHighPartOnWrap) {
    TimestampExtender ext;
    // Sixteen ticks before a 48-bit counter wraps.
    const std::uint64_t top = (std::uint64_t{1} << 48) - 16;
    EXPECT_EQ(ext.extend(top), top);
    // The input falls from 2^48 - 16 to 5, a drop of nearly the full range, which counts as a wrap
    // and adds 2^48.
    EXPECT_EQ(ext.extend(5), (std::uint64_t{1} << 48) + 5);
    EXPECT_EQ(ext.extend(3), (std::uint64_t{1} << 48) + 3);  // small step back: no carry
}

}  // namespace
}  // namespace trlab
