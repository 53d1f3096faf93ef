/*
 * Steps the device's poll pass by hand and checks which register reads and writes it sends, in
 * which order and at what time. Nodes marked as changed or to be read wait in epNodes.pending
 * until DeviceStatePoll sends them; what was sent lands in device.ops, which takeOps empties, and
 * deliver plays the instrument's answers. Tests about nodes first set featureListState to kDone,
 * since the download of the feature list comes before that state. Time moves by device.advance, so
 * the limits can be checked to the millisecond. Reads not yet answered are counted in bringUpHold,
 * and the device is announced when that count returns to zero.
 */
#include "device/state/device_poll.h"

#include <gtest/gtest.h>

#include <cstring>

#include "device/bringup/create_ep.h"
#include "device/state/command_handling.h"
#include "device/state/shadow_word.h"
#include "fake_device.h"
#include "test_node_defs.h"

namespace trlab {
namespace {

using testing::FakeDevice;
using testing::LogCapture;
using testing::OutOp;
using testing::TestGroupDef;
using testing::TestInstanceDef;
using namespace std::chrono_literals;

// Builds the 12 bytes that start a feature list: eight characters without a terminator, then the
// little-endian length of what follows them. A listLength of 1000 therefore describes a list of
// 1012 bytes in all. The magic must have at least eight characters, as that many are copied.
std::vector<std::uint8_t> header(const char magic[8], std::uint32_t listLength) {
    std::vector<std::uint8_t> h(12);
    std::memcpy(h.data(), magic, 8);
    writeLE<std::uint32_t>(h.data() + 8, listLength);
    return h;
}

class DevicePollTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(DeviceStateCreate(device), QX_SUCCESS); }

    DeviceState& state() { return *device.deviceState; }

    // Plays data arriving from the instrument. It carries an address but no hint of which read it
    // answers, so the code under test has to match answers to reads by their order.
    QXResult_enum deliver(std::uint32_t address, const std::vector<std::uint8_t>& data) {
        return DeviceStateUpdateRegisters(device, address, static_cast<std::uint32_t>(data.size()),
                                          data.data());
    }

    // Leaves device.ops empty, so the next call returns just what was sent since this one.
    std::vector<OutOp> takeOps() { return std::exchange(device.ops, {}); }

    // Endpoint nodes with 4-byte shadows; mapped nodes lie in a range at 0x6000.
    DeviceStateEPNodePtr makeNode(bool mapped = false, int instance = 0) {
        // The range is mapped once, on the first mapped node, with eight instances of 4 bytes.
        // Instance i lies at 0x6000 + 4 * i, so instance 3 is at 0x600C. A test that clears the
        // group must set range back to nullptr before it makes mapped nodes again.
        if (mapped && range == nullptr) {
            EXPECT_EQ(FeatureMapInsert(&state().featureMap, 0x6000, 8, 4, 0, "TESTGRP ", &range),
                      QX_SUCCESS);
        }
        // The lock is held until the node is complete, and its tree node is what the group is
        // looked up under.
        DispatcherTreeLocker lock(state().tree);
        DeviceStateNodeGroup* group = DeviceStateGetNodeGroup<TestGroupDef>(device, lock.getNode());
        auto node = mapped ? DeviceStateCreateEP<TestInstanceDef>(device, group, group->root, 4, 4,
                                                                  range, instance, 0, -1)
                           : DeviceStateCreateEP<TestInstanceDef>(device, group, group->root, 4, 4,
                                                                  -1, 0, 0, -1);
        // The real register senders, so that a poll shows up in device.ops; tests that record or
        // fail a send replace them on the node.
        node->sendWrite = &DeviceStateSendWrite;
        node->sendRead = &DeviceStateSendReadRequest;
        return node;
    }

    FakeDevice device{testing::nextSerial()};
    FeatureItem* range = nullptr;
};

TEST_F(DevicePollTest, FeatureListHeaderIsRequestedAgainEvery400ms) {
    LogCapture log;
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    auto ops = takeOps();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].kind, OutOp::kRead);
    EXPECT_EQ(ops[0].address, 0x08020000u);
    EXPECT_EQ(ops[0].length, 12u);
    EXPECT_EQ(state().featureListState, FeatureListState::kAwaitHeader);

    for (int round = 0; round < 3; ++round) {
        // One millisecond short of the limit nothing may go out, and at 400 ms exactly one read
        // does. The wait starts again with that read, so the rounds repeat alike.
        device.advance(399ms);
        DeviceStatePoll(device);
        EXPECT_TRUE(takeOps().empty()) << round;
        device.advance(1ms);
        DeviceStatePoll(device);
        ops = takeOps();
        ASSERT_EQ(ops.size(), 1u) << round;
        EXPECT_EQ(ops[0].address, 0x08020000u);
        EXPECT_EQ(ops[0].length, 12u);
    }
    // Four reads were sent but three lines are logged: the first request is not a repeated one.
    EXPECT_EQ(log.count("Requesting featurelist aperture again (Address=08020000, Length=12)!"), 3);
}

TEST_F(DevicePollTest, ValidHeaderMapsTheWholeListAndRequestsIt) {
    LogCapture log;
    DeviceStatePoll(device);
    takeOps();
    ASSERT_EQ(deliver(0x08020000, header("FEATURE ", 1000)), QX_SUCCESS);
    // The read of the whole list is sent from within the delivery of the header, without a poll.
    // Its length is the header's 12 bytes plus the 1000 announced.
    auto ops = takeOps();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].address, 0x08020000u);
    EXPECT_EQ(ops[0].length, 1012u);
    EXPECT_EQ(state().featureListState, FeatureListState::kAwaitList);
    ASSERT_NE(state().featuresItem, nullptr);
    EXPECT_STREQ(state().featuresItem->name, "FEATURES");
    // The row ends 4095 bytes past its start, so it covers more than the 1012 bytes of the list.
    EXPECT_EQ(state().featuresItem->word1, 0x08020FFFu);

    std::vector<std::uint8_t> list(1012, 0);
    std::memcpy(list.data(), "FEATURE ", 8);
    ASSERT_EQ(deliver(0x08020000, list), QX_SUCCESS);
    // Once the list is awaited, a delivery at the same address is passed on as the list instead of
    // being read as a header again.
    ASSERT_EQ(device.featureListDeliveries.size(), 1u);
    EXPECT_EQ(device.featureListDeliveries[0].second.size(), 1012u);

    // While the list is awaited, it is asked for again.
    DeviceStatePoll(device);
    device.advance(400ms);
    DeviceStatePoll(device);
    ops = takeOps();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].length, 1012u);
    EXPECT_TRUE(
        log.contains("Requesting whole featurelist again (Address=08020000, Length=1012)!"));
}

TEST_F(DevicePollTest, BadHeadersChangeNothing) {
    DeviceStatePoll(device);
    takeOps();
    // A wrong magic is passed over with success, while data shorter than a header is an error;
    // neither moves the download on.
    EXPECT_EQ(deliver(0x08020000, header("FEATURX ", 100)), QX_SUCCESS);
    EXPECT_EQ(deliver(0x08020000, std::vector<std::uint8_t>(8, 'F')), QX_ERROR_LENGTH);
    // A length the read buffer could never hold is refused; the header is asked for again.
    EXPECT_EQ(deliver(0x08020000, header("FEATURE ", 0x80000 - 11)), QX_ERROR_LENGTH);
    // Adding the 12 header bytes to this length wraps to 11 in 32 bits, so a check made on the
    // wrapped sum would let it through.
    EXPECT_EQ(deliver(0x08020000, header("FEATURE ", 0xFFFFFFFF)), QX_ERROR_LENGTH);
    EXPECT_EQ(state().featureListState, FeatureListState::kAwaitHeader);
    EXPECT_EQ(state().featuresRow, -1);
    EXPECT_TRUE(takeOps().empty());
    // The largest length accepted: with the 12 header bytes it comes to 0x80000 exactly, while the
    // one refused above comes to 0x80001.
    EXPECT_EQ(deliver(0x08020000, header("FEATURE ", 0x80000 - 12)), QX_SUCCESS);
    EXPECT_EQ(state().featureListState, FeatureListState::kAwaitList);
}

TEST_F(DevicePollTest, RestartedDownloadsDoNotUseUpTheRegisterMap) {
    for (int restart = 0; restart < 400; ++restart) {
        // Puts the download back to its start while the row of the previous round is still in the
        // map.
        state().featureListState = FeatureListState::kRequestHeader;
        DeviceStatePoll(device);
        ASSERT_EQ(deliver(0x08020000, header("FEATURE ", 64)), QX_SUCCESS) << restart;
        takeOps();
    }
    // Mapping the list again has to replace its row; adding one instead would leave 400 here.
    EXPECT_EQ(state().featureMap.filledCount, 1u);
}

TEST_F(DevicePollTest, PendingNodesGoOutInEPIdOrderReadsBeforeWrites) {
    std::vector<DeviceStateEPNodePtr> nodes;
    for (int i = 0; i < 13; ++i) {
        nodes.push_back(makeNode());
    }
    std::vector<std::string> sent;
    for (auto& node : nodes) {
        node->sendWrite = [&sent](impl::DeviceCore&, const DeviceStateEPNodePtr& n, std::uint32_t) {
            sent.push_back("W" + std::to_string(n->epId));
            return QX_SUCCESS;
        };
        node->sendRead = [&sent](impl::DeviceCore&, const DeviceStateEPNodePtr& n, std::uint32_t) {
            sent.push_back("R" + std::to_string(n->epId));
            return QX_SUCCESS;
        };
    }
    // Marked in the order 12, 5, 9, so that the order of sending can't come from the order of
    // marking.
    const int e12 = nodes[12]->epId, e5 = nodes[5]->epId, e9 = nodes[9]->epId;
    DeviceStateEPNodesSetChanged(state().epNodes, e12);
    DeviceStateEPNodesSetChanged(state().epNodes, e5);
    DeviceStateEPNodesSetChanged(state().epNodes, e9);
    DeviceStateEPNodesRequestRead(state().epNodes, e9);
    DeviceStateEPNodesRequestRead(state().epNodes, e9);  // once until answered
    // Node 9 is marked both as changed and to be read, yet it is pending once; its two read
    // requests also count as one outstanding read.
    EXPECT_EQ(state().epNodes.pending.size(), 3u);
    EXPECT_EQ(state().epNodes.bringUpHold.outstandingReads(), 1);
    state().featureListState = FeatureListState::kDone;

    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    const std::vector<std::string> expected = {"W" + std::to_string(e5), "R" + std::to_string(e9),
                                               "W" + std::to_string(e9), "W" + std::to_string(e12)};
    EXPECT_EQ(sent, expected);
    EXPECT_TRUE(state().epNodes.pending.empty());
    // Sending the write clears the changed mark, but the read mark stays until the answer arrives.
    // It no longer makes the node pending, so the next poll sends nothing.
    EXPECT_EQ(nodes[9]->flags, kEPNodeReadRequested);
    sent.clear();
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    EXPECT_TRUE(sent.empty());
}

TEST_F(DevicePollTest, AFailingNodeDoesNotHoldUpTheOthers) {
    LogCapture log;
    state().featureListState = FeatureListState::kDone;
    auto broken = makeNode(true, 0);
    auto fine = makeNode(true, 1);
    auto unreadable = makeNode(true, 2);
    broken->sendWrite = [](impl::DeviceCore&, const DeviceStateEPNodePtr&, std::uint32_t) {
        return QX_ERROR_LENGTH;
    };
    unreadable->sendRead = broken->sendWrite;
    // The second pass shows that a failed send leaves no mark behind that would keep the node from
    // being marked and tried again.
    for (int pass = 0; pass < 2; ++pass) {
        DeviceStateEPNodesSetChanged(state().epNodes, broken->epId);
        DeviceStateEPNodesSetChanged(state().epNodes, fine->epId);
        // The failure is still returned, although the pass goes on to the nodes behind the failing
        // one; the single operation sent is the write of instance 1 at 0x6004.
        EXPECT_EQ(DeviceStatePoll(device), QX_ERROR_LENGTH) << pass;
        auto ops = takeOps();
        ASSERT_EQ(ops.size(), 1u) << pass;
        EXPECT_EQ(ops[0].address, 0x6004u);
        // The failed write is dropped and not kept for a later pass, otherwise one node that can't
        // be sent would fail each poll from then on.
        EXPECT_EQ(broken->flags, 0);
        EXPECT_TRUE(state().epNodes.pending.empty());
    }
    EXPECT_TRUE(log.contains("Can't send node (EPId=" + std::to_string(broken->epId)));

    // A read that cannot be sent counts as answered: the device is still announced.
    DeviceStateAddLEDRegister(device, 0x100);
    DeviceStateRequestRead(device, unreadable->epId);
    EXPECT_EQ(DeviceStatePoll(device), QX_ERROR_LENGTH);
    // If the failed read stayed in the count, the announcement would wait for an answer to
    // something that was never sent.
    EXPECT_EQ(state().epNodes.bringUpHold.outstandingReads(), 0);
    ASSERT_EQ(device.notifications.size(), 1u);
    EXPECT_EQ(device.notifications[0].second, QX_DEVICE_ADDED);
}

TEST_F(DevicePollTest, ReadOfAnInstanceOutsideItsRangeDoesNotHoldUpTheAnnouncement) {
    LogCapture log;
    state().featureListState = FeatureListState::kDone;
    auto reachable = makeNode(true, 0);
    auto outside = makeNode(true, 7);
    range->count = 4;  // the range shrank after the node was made: instance 7 has no address
    DeviceStateBeginReadBatch(device);
    DeviceStateRequestRead(device, reachable->epId);
    DeviceStateRequestRead(device, outside->epId);
    DeviceStateEndReadBatch(device);
    // Unlike a sender that fails, a node without an address is logged and skipped, and the poll
    // still succeeds.
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    auto ops = takeOps();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].address, 0x6000u);
    EXPECT_EQ(outside->flags, 0);
    EXPECT_TRUE(log.contains("Node (EPId=" + std::to_string(outside->epId) +
                             ") has no register address"));
    // The read of instance 0 is still unanswered; dropping the other one must not announce the
    // device early.
    EXPECT_TRUE(device.notifications.empty());
    deliver(0x6000, {1, 0, 0, 0});
    EXPECT_EQ(state().epNodes.bringUpHold.outstandingReads(), 0);
    ASSERT_EQ(device.notifications.size(), 1u);
    EXPECT_EQ(device.notifications[0].second, QX_DEVICE_ADDED);
}

TEST_F(DevicePollTest, DeviceIsAnnouncedWhenTheLastInitialReadIsAnswered) {
    LogCapture log;
    state().featureListState = FeatureListState::kDone;
    auto first = makeNode(true, 0);
    auto second = makeNode(true, 3);
    DeviceStateBeginReadBatch(device);
    DeviceStateRequestRead(device, first->epId);
    DeviceStateRequestRead(device, second->epId);
    DeviceStateEndReadBatch(device);
    // Closing the batch does not announce the device while reads requested in it are unanswered.
    EXPECT_TRUE(device.notifications.empty());
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    auto ops = takeOps();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].kind, OutOp::kRead);
    EXPECT_EQ(ops[0].address, 0x6000u);
    EXPECT_EQ(ops[1].address, 0x600Cu);

    deliver(0x6000, {1, 0, 0, 0});
    EXPECT_TRUE(device.notifications.empty());
    deliver(0x600C, {1, 0, 0, 0});
    ASSERT_EQ(device.notifications.size(), 1u);
    EXPECT_EQ(device.notifications[0].first, state().tree->node);
    // The first announcement says that the device was added; those after it say that it changed.
    EXPECT_EQ(device.notifications[0].second, QX_DEVICE_ADDED);
    EXPECT_TRUE(log.contains("Start LED animation."));
    // Bit 0 of ledFlags is set while the LED animation runs, and the announcement starts it.
    EXPECT_EQ(state().ledFlags & 1, 1);

    DeviceStateBeginReadBatch(device);
    // A batch closed with no read outstanding has nothing to wait for and announces at once.
    DeviceStateEndReadBatch(device);
    ASSERT_EQ(device.notifications.size(), 2u);
    EXPECT_EQ(device.notifications[1].second, QX_DEVICE_CHANGED);
}

// A node with a confirmWrite slot has each write read back right behind it, its own read of
// the same pass still going first. The instrument answers in order: the answer to a read sent
// before a write, and to a read-back that a later write of the node overtook, is no value of
// the node; the answer to the last read-back is, and confirms the writes. Read-backs left
// unanswered for kReadAnswerLimit hold up no later answer.
TEST_F(DevicePollTest, WritesOfANodeThatConfirmsThemAreReadBackAndTheLastAnswerConfirms) {
    state().featureListState = FeatureListState::kDone;
    auto node = makeNode(true, 0);
    std::vector<std::uint32_t> updates;
    int confirms = 0;
    // Records the value and leaves the shadow alone, so in this test the shadow changes through
    // write alone. An answer that should have been dropped shows up as an extra entry in updates.
    node->updateData = [&](impl::DeviceCore&, const DeviceStateEPNodePtr&, const std::uint8_t* data,
                           std::uint32_t) {
        updates.push_back(data[0]);
        return QX_SUCCESS;
    };
    node->confirmWrite = [&](impl::DeviceCore&, const DeviceStateEPNodePtr& n) {
        // When writes are confirmed, the value last passed to updateData has to be the one in the
        // shadow; a mismatch means an overtaken answer was used.
        EXPECT_EQ(shadowWord(*n), updates.empty() ? 0u : updates.back());
        ++confirms;
        return QX_SUCCESS;
    };
    auto write = [&](std::uint8_t value) {
        // The word is stored before the node is marked, because the shadow is what the next poll
        // sends.
        storeWord(*node, value);
        DeviceStateEPNodeSetChanged(state().epNodes, node);
    };
    using Kinds = std::vector<OutOp::Kind>;
    auto kinds = [&]() {
        Kinds k;
        for (const OutOp& op : takeOps()) {
            // Flushes and other registers are left out, which leaves the reads and writes of this
            // node in the order they were sent.
            if (op.kind != OutOp::kFlush && op.address == 0x6000u) {
                k.push_back(op.kind);
            }
        }
        return k;
    };

    // Its initial read, then a write: read, write, read-back.
    DeviceStateRequestRead(device, node->epId);
    write(1);
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    EXPECT_EQ(kinds(), (Kinds{OutOp::kRead, OutOp::kWrite, OutOp::kRead}));
    deliver(0x6000, {0, 0, 0, 0});  // the read's answer: from before the write
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(confirms, 0);
    // The second answer belongs to the read-back sent behind the write, so it reaches updateData
    // and confirms.
    deliver(0x6000, {1, 0, 0, 0});
    EXPECT_EQ(updates, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(confirms, 1);

    // Two writes on their way: the first one's answer is overtaken.
    write(2);
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    // Marked after the first write went out and before its answer, so two read-backs are under
    // way. The first answer, 2, has to be dropped, or it would pass for the node's value while 3
    // is already written.
    write(3);
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    EXPECT_EQ(kinds(), (Kinds{OutOp::kWrite, OutOp::kRead, OutOp::kWrite, OutOp::kRead}));
    deliver(0x6000, {2, 0, 0, 0});
    EXPECT_EQ(shadowWord(*node), 3u);
    EXPECT_EQ(confirms, 1);
    // A write not yet sent overtakes the last one's answer too.
    write(4);
    deliver(0x6000, {3, 0, 0, 0});
    EXPECT_EQ(shadowWord(*node), 4u);
    EXPECT_EQ(confirms, 1);
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    deliver(0x6000, {4, 0, 0, 0});
    // One confirmation covers the writes of 2, 3 and 4: the answers to the first two were
    // overtaken, and the count goes from 1 to 2.
    EXPECT_EQ(confirms, 2);

    // A read asked for while a read-back is on its way goes out after it, and its answer
    // comes after the read-back's.
    kinds();
    write(5);
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    // Requested after the read-back has been sent, so two reads of the same register are under way
    // and only their order tells the answers apart.
    DeviceStateRequestRead(device, node->epId);
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    EXPECT_EQ(kinds(), (Kinds{OutOp::kWrite, OutOp::kRead, OutOp::kRead}));
    deliver(0x6000, {5, 0, 0, 0});
    EXPECT_EQ(confirms, 3);
    // The first answer was taken for the read-back, so the requested read still counts as
    // outstanding. A read-back itself does not add to this count.
    EXPECT_EQ(state().epNodes.bringUpHold.outstandingReads(), 1);
    deliver(0x6000, {5, 0, 0, 0});
    EXPECT_EQ(confirms, 3);
    EXPECT_EQ(state().epNodes.bringUpHold.outstandingReads(), 0);

    // A read-back never answered (a pipe cleared) is given up after the limit.
    write(6);
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    device.advance(kReadAnswerLimit);
    // Writing 7 leaves two read-backs sent, the older one past its limit. Were that one still
    // expected, the answer 7 would be taken for it and dropped as overtaken, and the write of 7
    // would stay unconfirmed.
    write(7);
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    deliver(0x6000, {7, 0, 0, 0});
    EXPECT_EQ(confirms, 4);
    // Any later delivery is the instrument's own.
    deliver(0x6000, {8, 0, 0, 0});
    EXPECT_EQ(updates.back(), 8u);
    EXPECT_EQ(confirms, 4);
}

TEST_F(DevicePollTest, LedAnimationToggles19TimesAtLeast100msApart) {
    state().featureListState = FeatureListState::kDone;
    ASSERT_EQ(DeviceStateAddLEDRegister(device, 0x100), QX_SUCCESS);
    ASSERT_EQ(DeviceStateAddLEDRegister(device, 0x104), QX_SUCCESS);
    DeviceStateStartLEDAnimation(device);
    auto ops = takeOps();
    // The start itself writes 1 to both registers and flushes, without waiting for a poll.
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].word(), 1u);
    EXPECT_EQ(ops[1].address, 0x104u);
    EXPECT_EQ(ops[2].kind, OutOp::kFlush);
    DeviceStateStartLEDAnimation(device);  // already running
    EXPECT_TRUE(takeOps().empty());

    DeviceStatePoll(device);  // starts the toggle clock
    std::vector<std::uint32_t> shown;
    // Bit 0 ends the loop when the animation stops; the 40 steps are a bound that keeps an endless
    // animation from hanging the test.
    for (int step = 0; step < 40 && (state().ledFlags & 1) != 0; ++step) {
        device.advance(99ms);
        DeviceStatePoll(device);
        EXPECT_TRUE(takeOps().empty());
        device.advance(1ms);
        DeviceStatePoll(device);
        for (const OutOp& op : takeOps()) {
            if (op.kind == OutOp::kWrite && op.address == 0x100) {
                shown.push_back(op.word());
            }
        }
    }
    ASSERT_EQ(shown.size(), 20u);  // 19 toggles, then the stop's 0
    for (std::size_t i = 0; i < 19; ++i) {
        // The start has already shown 1, so the first toggle shows 0, the second 1, and the
        // nineteenth, at index 18, shows 0 again.
        EXPECT_EQ(shown[i], i & 1) << i;
    }
    EXPECT_EQ(shown[18], 0u);
    EXPECT_EQ(shown[19], 0u);
    EXPECT_EQ(state().ledFlags & 1, 0);
}

TEST_F(DevicePollTest, DeferredSecondWriteComes200msAfterTheFirst) {
    state().featureListState = FeatureListState::kDone;
    auto inputA = makeNode(true, 4);
    auto inputB = makeNode(true, 5);
    DeviceStateArmDeferredWrite(device);
    // Arming leaves the state at 0. It becomes 1 when the first write is made and 2 once the
    // second one has been marked.
    EXPECT_EQ(state().deferredWriteState, 0);
    // What the signal-input builder does on its first write.
    state().deferredWriteEPIds[0] = inputA->epId;
    state().deferredWriteEPIds[1] = inputB->epId;
    DeviceStateEPNodesSetChanged(state().epNodes, inputA->epId);
    DeviceStateEPNodesSetChanged(state().epNodes, inputB->epId);
    state().deferredWriteTime = device.now();
    state().deferredWriteState = 1;
    DeviceStatePoll(device);
    EXPECT_EQ(takeOps().size(), 2u);

    device.advance(199ms);
    DeviceStatePoll(device);
    EXPECT_TRUE(takeOps().empty());
    device.advance(1ms);
    // The pass that finds the 200 ms over just marks the nodes; their writes go out with the next
    // pass, so two polls are needed.
    DeviceStatePoll(device);  // marks both
    EXPECT_EQ(state().deferredWriteState, 2);
    DeviceStatePoll(device);  // writes both again
    auto ops = takeOps();
    ASSERT_EQ(ops.size(), 2u);
    // Instances 4 and 5 lie at 0x6000 + 16 and 0x6000 + 20.
    EXPECT_EQ(ops[0].address, 0x6010u);
    EXPECT_EQ(ops[1].address, 0x6014u);

    // The time of the first write is left as it was, 200 ms back, so the next poll finds the
    // second write due at once. With -1 in place of a node there is nothing to mark for it, and
    // the poll reports that.
    state().deferredWriteState = 1;
    state().deferredWriteEPIds[1] = -1;
    EXPECT_EQ(DeviceStatePoll(device), QX_WARNING_NOT_HANDLED);
}

TEST_F(DevicePollTest, PidUpdateRegisterIsWrittenOnceWhenEnabled) {
    state().featureListState = FeatureListState::kDone;
    state().pidUpdatePending = 1;
    DeviceStatePoll(device);
    EXPECT_TRUE(takeOps().empty());
    // The request is used up even while the update is disabled; enabling it later does not bring
    // the write back, so the test sets pidUpdatePending again.
    EXPECT_EQ(state().pidUpdatePending, 0);
    state().pidUpdateEnabled = 1;
    state().pidUpdateAddress = 0x7000;
    state().pidUpdatePending = 1;
    DeviceStatePoll(device);
    auto ops = takeOps();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].address, 0x7000u);
    EXPECT_EQ(ops[0].word(), 1u);
}

TEST_F(DevicePollTest, AmplifierStatusIsAskedForWhileAnyReportsAState) {
    LogCapture log;
    state().featureListState = FeatureListState::kDone;
    // One state word for each amplifier. A single word other than 0 is enough to have the status
    // asked for again.
    const std::uint32_t busy[2] = {0, 3};
    TAmpUpdateComplete(device, reinterpret_cast<const std::uint8_t*>(busy), 8, nullptr);
    EXPECT_TRUE(log.contains("void trlab::TAmpUpdateComplete("));
    EXPECT_TRUE(log.contains("tamp 0 state=0"));
    EXPECT_TRUE(log.contains("tamp 1 state=3"));
    EXPECT_EQ(state().tampUpdateState, 1);
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    // State 1 means that the status is to be asked for and 2 that the request is queued, which
    // keeps further polls from queueing another. An answer with all words 0 leads back to 0.
    EXPECT_EQ(state().tampUpdateState, 2);
    EXPECT_EQ(state().Cmd.Fifo->size(), 1u);  // queued; the channel is not ready yet
    const std::uint32_t idle[2] = {0, 0};
    TAmpUpdateComplete(device, reinterpret_cast<const std::uint8_t*>(idle), 8, nullptr);
    EXPECT_EQ(state().tampUpdateState, 0);
    TAmpUpdateTimeout(device, nullptr);
    // A timeout goes back to 1, so the next poll asks again instead of waiting for an answer that
    // did not come.
    EXPECT_EQ(state().tampUpdateState, 1);
}

// A full output FIFO is a busy server: the value is skipped, the device kept. Any other
// failure of the node ends the device.
TEST_F(DevicePollTest, StatsReachTheirNodeAndOnlyAFailureOtherThanAFullFifoThrows) {
    auto stats = makeNode();
    state().statsEPIds[STATS_V3V3] = stats->epId;
    double seen = 0;
    stats->updateData = [&seen](impl::DeviceCore&, const DeviceStateEPNodePtr&,
                                const std::uint8_t* data, std::uint32_t length) {
        // The value arrives as the 8 bytes of a double, whatever the size of the node's shadow.
        EXPECT_EQ(length, 8u);
        std::memcpy(&seen, data, 8);
        return QX_SUCCESS;
    };
    DeviceStateSetStats(device, STATS_V3V3, 3.3);
    EXPECT_DOUBLE_EQ(seen, 3.3);
    // Neither 10 nor -1 may end in an exception.
    DeviceStateSetStats(device, 10, 1.0);
    DeviceStateSetStats(device, -1, 1.0);
    QXResult_enum result = QX_WARNING_OVERFLOW;
    // The result is captured by reference, so assigning to the local below changes what the node
    // returns.
    stats->updateData = [&result](impl::DeviceCore&, const DeviceStateEPNodePtr&,
                                  const std::uint8_t*, std::uint32_t) { return result; };
    EXPECT_NO_THROW(DeviceStateSetStats(device, STATS_V3V3, 3.3));
    result = QX_ERROR_LENGTH;
    try {
        DeviceStateSetStats(device, STATS_V3V3, 3.3);
        FAIL() << "no exception";
    } catch (const QXDeviceException& e) {
        EXPECT_STREQ(e.what(), "Can't get stats, error 32784");
    }
}

// A server brought up against an instrument in use: what a device update marks while the
// instrument's values are still coming waits for all of them, and only a value the
// instrument does not hold goes out.
class BringUpWriteTest : public DevicePollTest {
  protected:
    void SetUp() override {
        DevicePollTest::SetUp();
        state().featureListState = FeatureListState::kDone;
        for (int i = 0; i < 3; ++i) {
            nodes.push_back(makeNode(true, i));
            // Takes the answer into the shadow, as a plain setting would; nodes 0 and 2 get hooks
            // of their own below.
            nodes.back()->updateData = [](impl::DeviceCore&, const DeviceStateEPNodePtr& n,
                                          const std::uint8_t* data, std::uint32_t) {
                storeWord(*n, readLE<std::uint32_t>(data));
                return QX_SUCCESS;
            };
        }
        // Node 0's word is composed into node 1, as a hook that writes a partner does; node 2
        // keeps its word at most 6 and puts the kept word into the register.
        nodes[0]->updateData = [this](impl::DeviceCore& d, const DeviceStateEPNodePtr& n,
                                      const std::uint8_t* data, std::uint32_t) {
            storeWord(*n, readLE<std::uint32_t>(data));
            storeWord(*nodes[1], shadowWord(*n));
            DeviceStateEPNodeSetChanged(d.deviceState->epNodes, nodes[1]);
            return QX_SUCCESS;
        };
        nodes[2]->updateData = [](impl::DeviceCore& d, const DeviceStateEPNodePtr& n,
                                  const std::uint8_t* data, std::uint32_t) {
            const std::uint32_t word = readLE<std::uint32_t>(data);
            storeWord(*n, word > 6 ? 6 : word);
            // Marked from inside the update, so during bring-up the write is held: an answer of 9
            // leaves 6 in the shadow and a write waiting.
            if (word > 6) {
                DeviceStateEPNodeSetChanged(d.deviceState->epNodes, n);
            }
            return QX_SUCCESS;
        };
        DeviceStateAddLEDRegister(device, 0x100);
        for (const auto& node : nodes) {
            DeviceStateRequestRead(device, node->epId);
        }
        // The three reads go out here and are dropped from the record, so a test starts with three
        // unanswered reads and an empty device.ops.
        EXPECT_EQ(DeviceStatePoll(device), QX_SUCCESS);
        takeOps();
    }

    std::vector<OutOp> settingWrites() {
        std::vector<OutOp> writes;
        for (OutOp& op : takeOps()) {
            // The range spans eight instances of 4 bytes, 0x20 in all. The bounds keep out the LED
            // register at 0x100, which the animation writes once the device is announced.
            if (op.kind == OutOp::kWrite && op.address >= 0x6000 && op.address < 0x6020) {
                writes.push_back(std::move(op));
            }
        }
        return writes;
    }

    std::vector<DeviceStateEPNodePtr> nodes;
};

TEST_F(BringUpWriteTest, AComposedWriteWaitsForTheReadsAndIsNotSentWhenTheInstrumentHoldsIt) {
    // The instrument holds node 0 = node 1 = 5; node 0 answers first.
    deliver(0x6000, {5, 0, 0, 0});
    // Node 0's answer has put 5 into node 1 and marked it, but two reads are still unanswered, so
    // the poll must hold that write.
    EXPECT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    EXPECT_TRUE(settingWrites().empty());
    deliver(0x6008, {4, 0, 0, 0});
    deliver(0x6004, {5, 0, 0, 0});
    ASSERT_EQ(device.notifications.size(), 1u);
    EXPECT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    EXPECT_TRUE(settingWrites().empty());
    EXPECT_EQ(shadowWord(*nodes[1]), 5u);
    // Node 1 answered with the same 5 that was composed for it, so its mark is removed without a
    // write. Node 2's 4 is within its limit and marks nothing.
    EXPECT_EQ(nodes[1]->flags, 0);
    EXPECT_TRUE(state().epNodes.pending.empty());
}

TEST_F(BringUpWriteTest, AWriteThatChangesTheInstrumentGoesOutOnceEveryReadIsAnswered) {
    deliver(0x6008, {9, 0, 0, 0});  // beyond what node 2 keeps
    EXPECT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    EXPECT_TRUE(settingWrites().empty());
    deliver(0x6000, {5, 0, 0, 0});
    // Node 1's own answer is the instrument's value, not a stale one: the write composed
    // from node 0 has not gone out.
    deliver(0x6004, {7, 0, 0, 0});
    EXPECT_EQ(shadowWord(*nodes[1]), 7u);
    EXPECT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    const std::vector<OutOp> writes = settingWrites();
    // Node 1's shadow and register both hold 7, so its held write is dropped. Node 2 keeps 6 while
    // the instrument reported 9, so that write goes out.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, 0x6008u);
    EXPECT_EQ(writes[0].word(), 6u);
    // Once up, a device update writes as before, also a value the instrument holds.
    deliver(0x6000, {7, 0, 0, 0});
    EXPECT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    // Node 0's hook puts 7 into node 1, which holds 7 already, and the write is sent all the same:
    // values are compared just for writes held during bring-up.
    ASSERT_EQ(settingWrites().size(), 1u);
}

TEST_F(BringUpWriteTest, AClientsWriteDuringBringUpGoesOutAtOnceAndBeatsTheAnswer) {
    deliver(0x6000, {5, 0, 0, 0});  // holds a write of node 1
    storeWord(*nodes[1], 3);
    // Marked outside a device update, so it does not wait for the outstanding reads, and it takes
    // the place of the 5 composed from node 0.
    DeviceStateEPNodesSetChanged(state().epNodes, nodes[1]->epId);
    EXPECT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    std::vector<OutOp> writes = settingWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].word(), 3u);
    deliver(0x6004, {5, 0, 0, 0});  // the answer from before the write
    deliver(0x6008, {1, 0, 0, 0});
    // The answer 5 was read before the 3 was written; storing it would bring back the value the
    // client has just replaced.
    EXPECT_EQ(shadowWord(*nodes[1]), 3u);
    EXPECT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    EXPECT_TRUE(settingWrites().empty());
}

TEST_F(BringUpWriteTest, HooksWaitingForTheReadsRunBeforeTheAnnouncementOncePerKey) {
    std::vector<std::string> ran;
    auto hook = [&](const char* name) {
        return [&ran, this, name](impl::DeviceCore&) {
            // A hook that runs after the announcement adds " late" to its name, so the comparison
            // of names below also checks the order.
            ran.push_back(name + std::string(device.notifications.empty() ? "" : " late"));
            return QX_SUCCESS;
        };
    };
    EXPECT_EQ(DeviceStateAfterReads(device, 1, hook("first")), QX_SUCCESS);
    EXPECT_EQ(DeviceStateAfterReads(device, 2, hook("second")), QX_SUCCESS);
    EXPECT_EQ(DeviceStateAfterReads(device, 1, hook("first again")), QX_SUCCESS);
    deliver(0x6000, {5, 0, 0, 0});
    deliver(0x6004, {5, 0, 0, 0});
    EXPECT_TRUE(ran.empty());
    deliver(0x6008, {1, 0, 0, 0});
    // The second hook given for key 1 replaced the first one and still runs ahead of key 2.
    EXPECT_EQ(ran, (std::vector<std::string>{"first again", "second"}));
    EXPECT_EQ(device.notifications.size(), 1u);
    // With nothing outstanding a hook runs at once and its result is returned.
    EXPECT_EQ(
        DeviceStateAfterReads(device, 1, [](impl::DeviceCore&) { return QX_WARNING_NOT_HANDLED; }),
        QX_WARNING_NOT_HANDLED);
}

// What waits for the initial reads has an end also when a read is never answered: the group
// holding it is cleared, or the instrument stays silent on it for the answer limit.
TEST_F(BringUpWriteTest, ClearingTheGroupOfTheLastUnansweredReadEndsTheWait) {
    bool ran = false;
    DeviceStateAfterReads(device, 1, [&ran](impl::DeviceCore&) {
        ran = true;
        return QX_SUCCESS;
    });
    // Nodes 0 and 2 are answered, which leaves node 1's read as the one that holds up the hook and
    // the announcement.
    deliver(0x6000, {5, 0, 0, 0});
    deliver(0x6008, {1, 0, 0, 0});
    {
        DispatcherTreeLocker lock(state().tree);
        ASSERT_EQ(DeviceStateNodeGroupClear(
                      device, DeviceStateGetNodeGroup<TestGroupDef>(device, lock.getNode()),
                      lock.getNode()),
                  QX_SUCCESS);
    }
    EXPECT_TRUE(ran);
    // Clearing removes the node together with its read, so the count reaches zero without an
    // answer and the wait ends as if one had come.
    EXPECT_EQ(state().epNodes.bringUpHold.outstandingReads(), 0);
    ASSERT_EQ(device.notifications.size(), 1u);
    EXPECT_EQ(device.notifications[0].second, QX_DEVICE_ADDED);
    // The group built again reads again, and is announced again when answered.
    range = nullptr;
    // With range reset, makeNode maps 0x6000 again for the new node.
    auto rebuilt = makeNode(true, 0);
    DeviceStateRequestRead(device, rebuilt->epId);
    EXPECT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    deliver(0x6000, {5, 0, 0, 0});
    ASSERT_EQ(device.notifications.size(), 2u);
    EXPECT_EQ(device.notifications[1].second, QX_DEVICE_CHANGED);
}

TEST_F(BringUpWriteTest, AReadNeverAnsweredEndsTheWaitAtTheLimitAfterTheLastAnswer) {
    LogCapture log;
    bool ran = false;
    DeviceStateAfterReads(device, 1, [&ran](impl::DeviceCore&) {
        ran = true;
        return QX_SUCCESS;
    });
    // The two advances add up to nearly twice the limit, but the answers between them restart the
    // wait, so at the first poll 1 ms is still missing.
    device.advance(kReadAnswerLimit - 1ms);
    deliver(0x6000, {5, 0, 0, 0});  // holds a write of node 1, whose read is never answered
    deliver(0x6008, {1, 0, 0, 0});
    // Each answer starts the wait again.
    device.advance(kReadAnswerLimit - 1ms);
    EXPECT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(settingWrites().empty());
    EXPECT_TRUE(device.notifications.empty());

    // Completes the limit since the last answer; the next poll gives up node 1's read, runs the
    // hook and announces the device.
    device.advance(1ms);
    EXPECT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    EXPECT_TRUE(log.contains("No answer from the instrument to 1 read(s) within " +
                             std::to_string(kReadAnswerLimit.count()) +
                             " ms (first EPId=" + std::to_string(nodes[1]->epId) + ")"));
    EXPECT_TRUE(ran);
    EXPECT_EQ(state().epNodes.bringUpHold.outstandingReads(), 0);
    ASSERT_EQ(device.notifications.size(), 1u);
    // The held write goes out: nothing says the instrument holds it.
    const std::vector<OutOp> writes = settingWrites();
    ASSERT_EQ(writes.size(), 1u);
    // Node 1's register with the 5 composed from node 0's answer.
    EXPECT_EQ(writes[0].address, 0x6004u);
    EXPECT_EQ(writes[0].word(), 5u);
}

}  // namespace
}  // namespace trlab
