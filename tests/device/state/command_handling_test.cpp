/*
 * Drives the device state from both sides: register blocks from the device, which are cut into
 * slices for the nodes mapped there, and client messages, which go to the callbacks of the
 * addressed node. The fixture's updateData callbacks record what they are fed, so tests read the
 * outcome of a delivery from updates, in feeding order. Tests of gets and sets install their own
 * callbacks or call the stock ones directly, then look at replies, queued transfers or the pending
 * set. State carries over within a test, so it is cleared between steps. The last test checks
 * reply records in a FIFO without a device.
 */
#include "device/state/bool_callbacks.h"
#include "device/state/command_handling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "device/bringup/create_ep.h"
#include "device/state/device_poll.h"
#include "device/state/value_reply.h"
#include "fake_device.h"
#include "foundations/log_summary.h"
#include "test_node_defs.h"
#include "tree/node_set.h"

namespace trlab {
namespace {

using testing::drainReplies;
using testing::FakeDevice;
using testing::LogCapture;
using testing::TestGroupDef;
using testing::TestInstanceDef;
using testing::TestOtherDef;
using testing::TestValueDef;

// One recorded updateData call. The bytes are copied so that the record outlives the buffer the
// callback was given.
struct Update {
    int epId;
    std::vector<std::uint8_t> data;
};

// Builds the byte form of a client message, little-endian: kind at offset 0, tagA at 4, tagB at 6,
// endpoint id at 8 and the value from 12 on. An 8-byte value thus makes a message of 20 bytes. The
// tags are fixed at 0x1234 and 7, which the callbacks can check.
std::vector<std::uint8_t> message(std::uint32_t kind, std::uint32_t epId, const void* value,
                                  std::uint32_t valueLength) {
    std::vector<std::uint8_t> m(12 + valueLength);
    writeLE<std::uint32_t>(m.data(), kind);
    writeLE<std::uint16_t>(m.data() + 4, 0x1234);
    writeLE<std::uint16_t>(m.data() + 6, 7);
    writeLE<std::uint32_t>(m.data() + 8, epId);
    // Messages without a value pass a null pointer, which memcpy must not be given even for a
    // length of 0.
    if (valueLength > 0) {
        std::memcpy(m.data() + 12, value, valueLength);
    }
    return m;
}

// A range of two 16-byte instances at 0x4000: A (instance 0, bytes 0..3), B (instance 0,
// bytes 8..15), C (instance 1, bytes 0..3), and an unmapped node D.
class CommandHandlingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(DeviceStateCreate(device), QX_SUCCESS);
        // Two instances of 0x10 bytes make the range 0x4000 to 0x401F; addresses outside it belong
        // to no item.
        ASSERT_EQ(FeatureMapInsert(&state().featureMap, 0x4000, 2, 0x10, 0, "TESTGRP ", &item),
                  QX_SUCCESS);
        DispatcherTreeLocker lock(state().tree);
        group = DeviceStateGetNodeGroup<TestGroupDef>(device, lock.getNode());
        // After the item come the instance and the byte offset in it, so A lies at 0x4000, B at
        // 0x4008 and C at 0x4010. D gets -1 in place of an item and is not reached by address.
        a = DeviceStateCreateEP<TestValueDef>(device, group, group->root, 4, 4, item, 0, 0, -1);
        b = DeviceStateCreateEP<TestOtherDef>(device, group, group->root, 8, 8, item, 0, 8, -1);
        c = DeviceStateCreateEP<TestInstanceDef>(device, group, group->root, 4, 4, item, 1, 0, -1);
        d = DeviceStateCreateEP<TestInstanceDef>(device, group, group->root, 4, 0, -1, 0, 0, -1);
        for (const auto& node : {a, b, c, d}) {
            node->updateData = [this](impl::DeviceCore&, const DeviceStateEPNodePtr& n,
                                      const std::uint8_t* data, std::uint32_t length) {
                updates.push_back({n->epId, std::vector<std::uint8_t>(data, data + length)});
                return QX_SUCCESS;
            };
        }
    }

    DeviceState& state() { return *device.deviceState; }

    QXResult_enum deliver(std::uint32_t address, const std::vector<std::uint8_t>& data) {
        return DeviceStateUpdateRegisters(device, address, static_cast<std::uint32_t>(data.size()),
                                          data.data());
    }

    FakeDevice device{testing::nextSerial()};
    FeatureItem* item = nullptr;
    DeviceStateNodeGroup* group = nullptr;
    DeviceStateEPNodePtr a, b, c, d;
    std::vector<Update> updates;
};

// The bytes 0, 1, 2 and so on, so that a recorded slice shows by its contents where in the block
// it was cut. Values wrap after 255; the blocks used here are at most 0x40 long.
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>(i);
    }
    return v;
}

TEST_F(CommandHandlingTest, BlockSpanningTwoInstancesFeedsEachNodeItsSlice) {
    // The block starts at the range's first byte, so a node's address minus 0x4000 is its place in
    // the block: C at 0x4010 gets bytes 16 to 19. Bytes 4 to 7 belong to no node and are passed
    // over.
    EXPECT_EQ(deliver(0x4000, counting(0x20)), QX_SUCCESS);
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[0].epId, a->epId);
    EXPECT_EQ(updates[0].data, (std::vector<std::uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(updates[1].epId, b->epId);
    EXPECT_EQ(updates[1].data, (std::vector<std::uint8_t>{8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(updates[2].epId, c->epId);
    EXPECT_EQ(updates[2].data, (std::vector<std::uint8_t>{16, 17, 18, 19}));

    // A block that starts inside instance 0 reaches only the nodes wholly inside it.
    updates.clear();
    // This block covers 0x4008 to 0x4013. A lies before it, and C starts 8 bytes in and ends
    // exactly on the last byte, which still counts as inside.
    EXPECT_EQ(deliver(0x4008, counting(0x0C)), QX_SUCCESS);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].epId, b->epId);
    EXPECT_EQ(updates[1].epId, c->epId);
    EXPECT_EQ(updates[1].data, (std::vector<std::uint8_t>{8, 9, 10, 11}));
}

TEST_F(CommandHandlingTest, BlockInAGapIsDroppedAndTheRestOfARunIsCut) {
    // An address below the range is no error: the block is dropped and the result is still
    // QX_SUCCESS.
    EXPECT_EQ(deliver(0x3000, counting(16)), QX_SUCCESS);
    EXPECT_TRUE(updates.empty());
    // The block would end at 0x4050 but the range ends at 0x4020, so the last 0x30 bytes are
    // ignored without hiding C, which lies before the cut.
    EXPECT_EQ(deliver(0x4010, counting(0x40)), QX_SUCCESS);  // instance 1, then past the end
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].epId, c->epId);
}

TEST_F(CommandHandlingTest, AtMostFourNodesPerInstanceAreFed) {
    {
        DispatcherTreeLocker lock(state().tree);
        for (int i = 0; i < 3; ++i) {
            // One-byte nodes at offsets 4, 5 and 6 join A and B, which makes five candidates in
            // instance 0, each of them inside the block delivered below.
            auto extra = DeviceStateCreateEP<TestInstanceDef>(device, group, group->root, 1, 1,
                                                              item, 0, 4 + i, -1);
            // Sharing A's callback is fine because it records the id of the node it is called
            // with, not A's.
            extra->updateData = a->updateData;
        }
    }
    EXPECT_EQ(deliver(0x4000, counting(0x10)), QX_SUCCESS);
    EXPECT_EQ(updates.size(), 4u);  // a, b and the first two extras; the third is cut
}

TEST_F(CommandHandlingTest, AnsweredReadIsMarkedDoneBeforeTheUpdateRuns) {
    DeviceStateRequestRead(device, a->epId);
    // No poll runs in this test, so the flag for a read that has been sent is set by hand.
    a->flags |= kEPNodeReadRequested;
    bool flagsClearAtUpdate = false;
    // The flags are sampled inside the callback, since after deliver they would look the same
    // whichever came first. Clearing them after the update would also wipe out a read that the
    // update itself asks for.
    a->updateData = [&](impl::DeviceCore&, const DeviceStateEPNodePtr& n, const std::uint8_t*,
                        std::uint32_t) {
        flagsClearAtUpdate = (n->flags & (kEPNodeReadWanted | kEPNodeReadRequested)) == 0;
        return QX_SUCCESS;
    };
    EXPECT_EQ(deliver(0x4000, counting(4)), QX_SUCCESS);
    EXPECT_TRUE(flagsClearAtUpdate);
    EXPECT_EQ(state().epNodes.bringUpHold.outstandingReads(), 0);
}

// A client's write made while the node's read is wanted or on its way: the device answers the
// read (sent first) with the value from before the write; that answer must not replace the
// written value, and the next delivery is taken again.
TEST_F(CommandHandlingTest, ReadAnswerOlderThanAWriteDoesNotReplaceTheWrittenValue) {
    // Both orders of write and read are tried, and the flags are set by hand to what a poll would
    // have left.
    for (const bool writtenBeforeTheReadWasSent : {true, false}) {
        SCOPED_TRACE(writtenBeforeTheReadWasSent ? "read wanted" : "read requested");
        updates.clear();
        DeviceStateRequestRead(device, a->epId);
        if (writtenBeforeTheReadWasSent) {
            DeviceStateEPNodeSetChanged(state().epNodes, a);
            a->flags |= kEPNodeReadRequested;  // the poll sends the read, then the write
            a->flags &= static_cast<std::uint8_t>(~(kEPNodeChanged | kEPNodeReadWanted));
        } else {
            a->flags |= kEPNodeReadRequested;
            // Here the read is already on its way when the write is marked. The write itself has
            // not been sent, so kEPNodeChanged stays set during the delivery.
            a->flags &= static_cast<std::uint8_t>(~kEPNodeReadWanted);
            DeviceStateEPNodeSetChanged(state().epNodes, a);
        }
        EXPECT_EQ(deliver(0x4000, counting(4)), QX_SUCCESS);
        EXPECT_TRUE(std::none_of(updates.begin(), updates.end(),
                                 [&](const Update& u) { return u.epId == a->epId; }));
        // Although its value is refused, the answer still counts as an answer. Otherwise the count
        // would stay above 0 and the bring-up would not end.
        EXPECT_EQ(state().epNodes.bringUpHold.outstandingReads(), 0);
        // The mark covers a single answer; the same delivery repeated below has to reach A again.
        EXPECT_EQ(a->flags & kEPNodeWrittenWhileReading, 0);

        updates.clear();
        EXPECT_EQ(deliver(0x4000, counting(4)), QX_SUCCESS);
        EXPECT_TRUE(std::any_of(updates.begin(), updates.end(),
                                [&](const Update& u) { return u.epId == a->epId; }));
        // No poll has taken the write out of the pending set, so flags and set are emptied by hand
        // to give the second case the same start as the first.
        a->flags = 0;
        state().epNodes.pending.clear();
    }
}

TEST_F(CommandHandlingTest, NodeAddedAfterADeliveryIsReachedByTheNext) {
    // This first delivery finds C alone. The next one has the same address and length, so a lookup
    // kept from here would miss the node added in between at 0x4012.
    EXPECT_EQ(deliver(0x4010, counting(4)), QX_SUCCESS);
    EXPECT_EQ(updates.size(), 1u);
    {
        DispatcherTreeLocker lock(state().tree);
        auto late =
            DeviceStateCreateEP<TestInstanceDef>(device, group, group->root, 2, 2, item, 1, 2, -1);
        late->updateData = a->updateData;
    }
    updates.clear();
    EXPECT_EQ(deliver(0x4010, counting(4)), QX_SUCCESS);
    EXPECT_EQ(updates.size(), 2u);
}

// A stream repeats one delivery packet after packet, which reuses the first one's lookup;
// another length at the same address, or a changed register map, must be looked up afresh.
TEST_F(CommandHandlingTest, RepeatedDeliveriesFollowLengthAndRegisterMapChanges) {
    for (int i = 0; i < 3; ++i) {
        // Four bytes hold A but not B, so three deliveries give three updates.
        EXPECT_EQ(deliver(0x4000, counting(4)), QX_SUCCESS);
    }
    EXPECT_EQ(updates.size(), 3u);
    updates.clear();
    EXPECT_EQ(deliver(0x4000, counting(0x10)), QX_SUCCESS);  // now B fits in as well
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].epId, b->epId);

    // The range goes and a range of one 4-byte instance takes its place: the node set and
    // the subfeature count are as before, yet nothing of the old lookup may be used.
    FeatureMapRemove(&state().featureMap, FeatureMapItemIndex(&state().featureMap, item));
    updates.clear();
    // With the range gone the address is unmapped, and the nodes that used to lie there are not
    // fed.
    EXPECT_EQ(deliver(0x4000, counting(0x10)), QX_SUCCESS);
    EXPECT_TRUE(updates.empty());
    FeatureItem* replacement = nullptr;
    ASSERT_EQ(FeatureMapInsert(&state().featureMap, 0x4000, 1, 4, 0, "TESTGRP ", &replacement),
              QX_SUCCESS);
    // A, B and C were created for the removed item. A new range at the same address does not take
    // them over, so nothing is fed here either.
    EXPECT_EQ(deliver(0x4000, counting(0x10)), QX_SUCCESS);
    EXPECT_TRUE(updates.empty());
}

TEST_F(CommandHandlingTest, RawReadAddressSeesTheWholeBlockFirst) {
    // D has no register of its own, but as the raw data node it receives the whole block that
    // arrives at this address. It comes before A, B and C, which then get their slices as usual.
    state().rawReadAddress = 0x4000;
    state().rawDataEPId = d->epId;
    EXPECT_EQ(deliver(0x4000, counting(0x20)), QX_SUCCESS);
    ASSERT_EQ(updates.size(), 4u);
    EXPECT_EQ(updates[0].epId, d->epId);
    EXPECT_EQ(updates[0].data.size(), 0x20u);

    // When the raw update fails, its code becomes the result of the delivery and the mapped nodes
    // are not fed. The replaced callback records nothing, so an empty list shows that A, B and C
    // were left out.
    d->updateData = [](impl::DeviceCore&, const DeviceStateEPNodePtr&, const std::uint8_t*,
                       std::uint32_t) { return QX_WARNING_OVERFLOW; };
    updates.clear();
    EXPECT_EQ(deliver(0x4000, counting(0x20)), QX_WARNING_OVERFLOW);
    EXPECT_TRUE(updates.empty());
}

TEST_F(CommandHandlingTest, MessagesReachTheCallbacksWithBothNumberForms) {
    struct Seen {
        double value;
        std::int64_t integer;
    };
    std::vector<Seen> seen;
    a->writeNumber = [&](impl::DeviceCore&, const DeviceStateEPNodePtr&, std::uint16_t tagA,
                         std::uint16_t tagB, double value, std::int64_t integer) {
        EXPECT_EQ(tagA, 0x1234);
        EXPECT_EQ(tagB, 7);
        seen.push_back({value, integer});
        return QX_SUCCESS;
    };
    // The double reaches the callback together with an integer made from it by truncating and
    // saturating: 2.7 gives 2, NaN and -1e30 give the smallest std::int64_t, and infinity gives
    // the largest.
    const double doubles[] = {2.7, std::nan(""), std::numeric_limits<double>::infinity(), -1e30};
    for (double v : doubles) {
        auto m = message(NODE_ACTION_SET_DOUBLE, a->epId, &v, 8);
        EXPECT_EQ(DeviceStateMsgHandler(device, m.data(), static_cast<std::uint32_t>(m.size())),
                  QX_SUCCESS);
    }
    const std::int64_t minusThree = -3;
    // The other direction: an integer message carries -3 as eight signed bytes, and the callback
    // gets -3.0 beside it.
    auto m = message(NODE_ACTION_SET_INTEGER, a->epId, &minusThree, 8);
    EXPECT_EQ(DeviceStateMsgHandler(device, m.data(), static_cast<std::uint32_t>(m.size())),
              QX_SUCCESS);
    // Four doubles and one integer. The check has to be fatal because the lines below index up to
    // seen[4].
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].integer, 2);
    EXPECT_DOUBLE_EQ(seen[0].value, 2.7);
    EXPECT_EQ(seen[1].integer, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(seen[2].integer, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(seen[3].integer, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(seen[4].integer, -3);
    EXPECT_DOUBLE_EQ(seen[4].value, -3.0);
}

TEST_F(CommandHandlingTest, ClientSetsTravelThroughTheInputFifoToTheCallback) {
    std::vector<std::pair<int, double>> seen;
    // B and D get no number callback, so a message that went to either would be refused and fail
    // the QX_SUCCESS check in the loop below.
    for (const auto& node : {a, c}) {
        node->writeNumber = [&seen](impl::DeviceCore&, const DeviceStateEPNodePtr& n,
                                    std::uint16_t tagA, std::uint16_t tagB, double value,
                                    std::int64_t) {
            EXPECT_EQ(tagA, 42);
            EXPECT_EQ(tagB, 3);
            seen.emplace_back(n->epId, value);
            return QX_SUCCESS;
        };
    }
    const std::uint16_t requester = 3;
    std::shared_ptr<TreeNode> aNode, cNode;
    // The sender takes tree nodes, not endpoint ids, so the two are looked up among the root's
    // children by id.
    for (const auto& child : group->root->children()) {
        if (child->endpoint() && child->endpoint()->id == a->epId) {
            aNode = child;
        }
        if (child->endpoint() && child->endpoint()->id == c->epId) {
            cNode = child;
        }
    }
    // The requester 3 arrives as tagB and the 42 as tagA. Having the group's root in the set adds
    // no callback: it neither counts itself nor stands for its children.
    DispatcherSendSetDouble(&requester, 42, NodeSet{cNode, group->root, aNode}, 0.5);
    // Plays the device's side of the FIFO until no block is left. A block is committed after the
    // handler has run, since the handler reads from the block's own memory.
    for (;;) {
        QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(device.inputFifo, 0);
        if (!block.isValid()) {
            break;
        }
        EXPECT_EQ(DeviceStateMsgHandler(device, block.data(), block.length()), QX_SUCCESS);
        block.commit();
    }
    // Sorting by id keeps the check independent of the order in which the set is sent.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<int, double>>{{a->epId, 0.5}, {c->epId, 0.5}}));
}

TEST_F(CommandHandlingTest, MissingNodesAndCallbacksAreRefusedAndLogged) {
    LogCapture log;
    // As a byte array value this is a length word of 4 followed by four zero bytes; for the double
    // message the same 8 bytes are just a number.
    const std::uint32_t bytes[2] = {4, 0};
    struct Case {
        std::uint32_t kind;
        std::uint32_t epId;
        const char* line;
    };
    // An epId of 0 in this table stands for A, which has an updateData but no callback for gets or
    // sets. The ids are cut off the expected texts because A's id is known only at run time.
    const Case cases[] = {
        {NODE_ACTION_GET_VALUE, 999, "DeviceStateMsgHandler node not found (EPId=999)."},
        {NODE_ACTION_GET_VALUE, 0, "node not readable - no ReadDataFunc set (EPId="},
        {NODE_ACTION_SET_DOUBLE, 0, "node not writeable for numbers (EPId="},
        {NODE_ACTION_SET_BYTES, 0, "node not writeable for byte arrays (EPId="},
    };
    for (const Case& c : cases) {
        ProcessLogSummary().clear();  // each refusal is then the first of its kind
        const std::uint32_t length = c.kind == NODE_ACTION_GET_VALUE ? 0 : 8;
        auto m = message(c.kind, c.epId == 0 ? a->epId : c.epId, bytes, length);
        EXPECT_EQ(DeviceStateMsgHandler(device, m.data(), static_cast<std::uint32_t>(m.size())),
                  QX_WARNING_NOT_HANDLED)
            << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    auto unknown = message(4, a->epId, nullptr, 0);
    // Kind 4 ends in QX_SUCCESS although A has no callback for gets or sets, so it is passed over
    // rather than refused.
    EXPECT_EQ(DeviceStateMsgHandler(device, unknown.data(), 12), QX_SUCCESS);
    auto truncated = message(NODE_ACTION_SET_BYTES, a->epId, bytes, 8);
    // Four bytes follow the length word in this message of 20, so a claim of 100 has to be refused
    // before the bytes are used.
    writeLE<std::uint32_t>(truncated.data() + 12, 100);  // claims more bytes than it holds
    EXPECT_EQ(DeviceStateMsgHandler(device, truncated.data(), 20), QX_ERROR_LENGTH);
}

TEST_F(CommandHandlingTest, FailingGetIsReportedAsOverflow) {
    LogCapture log;
    ProcessLogSummary().clear();
    a->readData = [](impl::DeviceCore&, const DeviceStateEPNodePtr&, std::uint16_t, std::uint16_t) {
        return QX_WARNING_OVERFLOW;
    };
    auto m = message(NODE_ACTION_GET_VALUE, a->epId, nullptr, 0);
    // The callback's code comes back unchanged, and the log names both the code and the node's id.
    EXPECT_EQ(DeviceStateMsgHandler(device, m.data(), 12), QX_WARNING_OVERFLOW);
    EXPECT_TRUE(log.contains("QX_WARNING_OVERFLOW:"));
    EXPECT_TRUE(log.contains("DeviceStateMsgHandler ERROR OUT 1 (EPId=" + std::to_string(a->epId)));
}

TEST_F(CommandHandlingTest, BoolCallbacksStoreMarkAndReplyWithTheRightFlags) {
    // The integer form decides, not the double: 0.0 with 5 counts as true and is stored as 1, not
    // as 5.
    EXPECT_EQ(BoolWriteData(device, a, 5, 7, 0.0, 5), QX_SUCCESS);
    EXPECT_EQ(readLE<std::uint32_t>(a->bytes.data()), 1u);
    // The inverted callback stores the opposite, 0, while its reply still tells the client 1.
    // Reading C through the inverted callback below turns the stored 0 back into 1.
    EXPECT_EQ(InvertedBoolWriteData(device, c, 6, 7, 0.0, 5), QX_SUCCESS);
    EXPECT_EQ(readLE<std::uint32_t>(c->bytes.data()), 0u);
    EXPECT_EQ(state().epNodes.pending, (std::set<int>{a->epId, c->epId}));
    EXPECT_EQ(BoolReadData(device, a, 8, 7), QX_SUCCESS);
    EXPECT_EQ(InvertedBoolReadData(device, c, 9, 7), QX_SUCCESS);
    const std::uint8_t word[4] = {2, 0, 0, 0};
    // C's stored word changes from 0 to 2, so this update sends a record, and a nonzero word is
    // reported as 1.
    EXPECT_EQ(BoolUpdateData(device, c, word, 4), QX_SUCCESS);
    EXPECT_EQ(BoolUpdateData(device, c, word, 4), QX_SUCCESS);  // same word: no record

    auto replies = drainReplies(device);
    // Two writes, two reads and one update. The check has to be fatal because the loop below uses
    // the reply count to index expected.
    ASSERT_EQ(replies.size(), 5u);
    struct Expect {
        std::uint16_t tagA, tagB, flag;
        int epId;
        std::int64_t value;
    };
    // Replies to reads carry flag 1, those to writes 0. The update answers no client, so it has
    // tagA 0 and tagB 0xFFFF.
    const Expect expected[] = {
        {5, 7, 0, a->epId, 1}, {6, 7, 0, c->epId, 1},      {8, 7, 1, a->epId, 1},
        {9, 7, 1, c->epId, 1}, {0, 0xFFFF, 0, c->epId, 1},
    };
    for (std::size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i].header.tagA, expected[i].tagA) << i;
        EXPECT_EQ(replies[i].header.tagB, expected[i].tagB) << i;
        EXPECT_EQ(replies[i].header.replyFlag, expected[i].flag) << i;
        EXPECT_EQ(replies[i].header.epId, static_cast<std::uint32_t>(expected[i].epId)) << i;
        EXPECT_EQ(replies[i].header.valueType, QX_VALUE_TYPE_INTEGER) << i;
        EXPECT_EQ(replies[i].integer(), expected[i].value) << i;
    }
}

TEST_F(CommandHandlingTest, SendCallbacksQueueTheShadow) {
    writeLE<std::uint32_t>(a->bytes.data(), 0xCAFEF00D);
    // Address 0 means the node has no register to write: that is a success, and nothing is queued.
    EXPECT_EQ(DeviceStateSendWrite(device, a, 0), QX_SUCCESS);
    EXPECT_TRUE(device.ops.empty());
    EXPECT_EQ(DeviceStateSendWrite(device, a, 0x4000), QX_SUCCESS);
    // The length comes from the node, so B asks for 8 bytes.
    EXPECT_EQ(DeviceStateSendReadRequest(device, b, 0x4008), QX_SUCCESS);
    ASSERT_EQ(device.ops.size(), 2u);
    EXPECT_EQ(device.ops[0].kind, testing::OutOp::kWrite);
    EXPECT_EQ(device.ops[0].word(), 0xCAFEF00Du);
    EXPECT_EQ(device.ops[1].kind, testing::OutOp::kRead);
    EXPECT_EQ(device.ops[1].length, 8u);
    // A node without bytes has nothing to transfer, so both directions refuse it even with a
    // usable address.
    DeviceStateEPNodePtr empty = DeviceStateEPNodesAdd(state().epNodes, 5000, 0);
    EXPECT_EQ(DeviceStateSendWrite(device, empty, 0x4000), QX_ERROR_LENGTH);
    EXPECT_EQ(DeviceStateSendReadRequest(device, empty, 0x4000), QX_ERROR_LENGTH);
}

TEST(ValueReplyTest, RecordLayoutAndOverflow) {
    auto fifo = std::make_shared<BufferFifo<4, 256>>();
    std::shared_ptr<QXFifo> out = fifo;
    const std::uint8_t bytes[3] = {1, 2, 3};
    ASSERT_EQ(ReturnParamValueByteArray(out, 0x0102, 0x0304, 0x05060708, 2, bytes, 3), QX_SUCCESS);
    {
        QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(out, 0);
        ASSERT_TRUE(block.isValid());
        const std::vector<std::uint8_t> record(block.data(), block.end());
        // Little-endian fields: the two tags, the endpoint id, a 16-bit 7 that the function adds
        // itself, the flag 2 and a 32-bit byte count of 3. The bytes follow without padding, so
        // the record is 16 + 3 = 19 bytes long.
        EXPECT_EQ(record, (std::vector<std::uint8_t>{2, 1, 4, 3, 8, 7, 6, 5, 7, 0, 2, 0, 3, 0, 0, 0,
                                                     1, 2, 3}));
        // Releases the slot; otherwise the fourth double below would find the FIFO full.
        block.commit();
    }
    LogCapture log;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(ReturnParamValueDouble(out, 0, 0xFFFF, 1, 0, 1.5), QX_SUCCESS);
    }
    // The four doubles fill the four slots, so a fifth record is turned away with a warning code
    // and a log line.
    EXPECT_EQ(ReturnParamValueInteger(out, 0, 0xFFFF, 1, 0, 1), QX_WARNING_OVERFLOW);
    EXPECT_TRUE(
        log.contains("QX_WARNING_OVERFLOW in QXResult_enum trlab::ReturnParamValueInteger("));
}

}  // namespace
}  // namespace trlab
