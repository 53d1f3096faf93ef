#include "device/state/command_intake.h"

#include <gtest/gtest.h>

#include <vector>

#include "device/bringup/create_ep.h"
#include "device/state/value_reply.h"
#include "fake_device.h"
#include "test_node_defs.h"
#include "tree/command_messages.h"
#include "tree/commands_handled.h"
#include "tree/dispatcher_tree.h"

namespace trlab {
namespace {

using testing::drainReplies;
using testing::FakeDevice;
using testing::LogCapture;

// One readable node whose gets answer their own tag A; `readResult` lets a test make the next
// answer fail as a full FIFO would.
class CommandIntakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(DeviceStateCreate(device), QX_SUCCESS);
        DispatcherTreeLocker lock(device.deviceState->tree);
        DeviceStateNodeGroup* group =
            DeviceStateGetNodeGroup<testing::TestGroupDef>(device, lock.getNode());
        node = DeviceStateCreateEP<testing::TestValueDef>(device, group, group->root, 4, 0, -1, 0,
                                                          0, -1);
        node->readData = [this](impl::DeviceCore& d, const DeviceStateEPNodePtr& n,
                                std::uint16_t tagA, std::uint16_t tagB) {
            ++reads;
            if (failNextReads > 0) {
                --failNextReads;
                return QX_WARNING_OVERFLOW;
            }
            return ReturnParamValueInteger(d.outputFifo, tagA, tagB, n->epId, 1, tagA);
        };
    }

    void queueGet(std::uint16_t tagA, std::uint16_t requester) {
        std::uint8_t message[kNodeActionHeaderSize];
        writeLE<std::uint32_t>(message, NODE_ACTION_GET_VALUE);
        writeLE<std::uint16_t>(message + 4, tagA);
        writeLE<std::uint16_t>(message + 6, requester);
        writeLE<std::uint32_t>(message + 8, static_cast<std::uint32_t>(node->epId));
        QXFifo::DataAccessor<QXFifo::WriterPolicy> writer(device.inputFifo, sizeof message);
        ASSERT_TRUE(writer.isValid());
        writer.commit(message, sizeof message);
    }

    // Records of the device's own (values it delivers) that leave `room` fewer than the
    // backlog the intake allows.
    void fillOutput(std::uint32_t records) {
        for (std::uint32_t i = 0; i < records; ++i) {
            ASSERT_EQ(
                ReturnParamValueInteger(device.outputFifo, 0, kNoRequester, node->epId, 0, -1),
                QX_SUCCESS);
        }
    }

    // The answers the dispatcher takes, without the intake's reports of what it handled.
    std::vector<std::int64_t> answers() {
        std::vector<std::int64_t> values;
        for (const auto& reply : drainReplies(device)) {
            if (reply.header.replyFlag == 1 && !IsCommandsHandledRecord(reply.header)) {
                values.push_back(reply.integer());
            }
        }
        return values;
    }

    FakeDevice device{testing::nextSerial()};
    DeviceStateEPNodePtr node;
    int reads = 0;
    int failNextReads = 0;
};

// A flood whose answers have no room waits in the input FIFO, in order, instead of losing
// answers; once the dispatcher has taken the backlog, every request is answered.
TEST_F(CommandIntakeTest, RequestsWaitWhileTheAnswersHaveNoRoomAndAreAllAnsweredInOrder) {
    fillOutput(kDeviceAnswerRoom.backlogRecords);
    for (std::uint16_t i = 0; i < 120; ++i) {
        queueGet(i, 7);
    }
    LogCapture log;
    CommandIntake intake = DeviceTakeCommands(device, 50);
    EXPECT_EQ(intake.taken, 0u);
    EXPECT_TRUE(intake.waitsForAnswerRoom);
    EXPECT_EQ(device.inputFifo->size(), 120u);
    EXPECT_EQ(reads, 0);

    std::vector<std::int64_t> answered = answers();  // the dispatcher's pass
    EXPECT_TRUE(answered.empty());
    for (int pass = 0; pass < 3; ++pass) {
        intake = DeviceTakeCommands(device, 50);
        EXPECT_FALSE(intake.waitsForAnswerRoom);
        const auto more = answers();
        answered.insert(answered.end(), more.begin(), more.end());
    }
    ASSERT_EQ(answered.size(), 120u);
    for (std::int64_t i = 0; i < 120; ++i) {
        EXPECT_EQ(answered[i], i);
    }
    EXPECT_FALSE(log.contains("OVERFLOW"));
    EXPECT_FALSE(log.contains("Error"));
}

// The check before a request cannot foresee how large its answers are: a get whose answer
// still found no room is asked again later, not lost. Only when the FIFO is empty, so that
// the answer can never fit, is it given up.
TEST_F(CommandIntakeTest, AGetWhoseAnswerFoundNoRoomIsAskedAgain) {
    fillOutput(1);
    queueGet(1, 7);
    queueGet(2, 7);
    failNextReads = 1;
    CommandIntake intake = DeviceTakeCommands(device, 50);
    EXPECT_EQ(intake.taken, 0u);
    EXPECT_TRUE(intake.waitsForAnswerRoom);
    EXPECT_EQ(device.inputFifo->size(), 2u);
    intake = DeviceTakeCommands(device, 50);
    EXPECT_EQ(intake.taken, 2u);
    EXPECT_EQ(answers(), (std::vector<std::int64_t>{1, 2}));

    queueGet(3, 7);
    failNextReads = 1;
    intake = DeviceTakeCommands(device, 50);
    EXPECT_EQ(intake.taken, 1u);
    EXPECT_FALSE(intake.waitsForAnswerRoom);
    EXPECT_EQ(device.inputFifo->size(), 0u);
}

// Every message taken is reported by its requester, so that the senders can keep each
// requester's queue short.
TEST_F(CommandIntakeTest, TakenMessagesAreReportedByRequester) {
    DispatcherTree& tree = *device.deviceState->tree;
    EXPECT_EQ(tree.requesterQueueLimit, kRequesterQueueLimit);
    {
        std::lock_guard guard(tree.lock);
        tree.queuedByRequester[7] = 3;
        tree.queuedByRequester[9] = 1;
    }
    queueGet(1, 7);
    queueGet(2, 9);
    queueGet(3, 7);
    EXPECT_EQ(DeviceTakeCommands(device, 50).taken, 3u);
    std::lock_guard guard(tree.lock);
    EXPECT_EQ(tree.queuedByRequester, (std::map<std::uint16_t, std::uint32_t>{{7, 1}}));
}

// After the messages it took, behind their answers, the intake tells each requester how many
// of its copies it handled (what a session its client ended waits for); messages no session
// sent are told to nobody.
TEST_F(CommandIntakeTest, TakenMessagesAreToldHandledBehindTheirAnswers) {
    queueGet(1, 7);
    queueGet(2, 9);
    queueGet(3, 7);
    queueGet(4, kNoRequester);
    EXPECT_EQ(DeviceTakeCommands(device, 50).taken, 4u);
    std::vector<std::string> seen;
    for (const auto& reply : drainReplies(device)) {
        if (IsCommandsHandledRecord(reply.header)) {
            std::uint8_t record[kCommandsHandledSize] = {};
            ASSERT_EQ(reply.value.size(), 4u);
            std::copy(reply.value.begin(), reply.value.end(), record + kParamValueHeaderSize);
            seen.push_back("handled " + std::to_string(reply.header.tagB) + " x" +
                           std::to_string(CommandsHandledCount(record, sizeof record)));
        } else {
            seen.push_back("answer " + std::to_string(reply.integer()));
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"answer 1", "answer 2", "answer 3", "answer 4",
                                              "handled 7 x2", "handled 9 x1"}));
}

}  // namespace
}  // namespace trlab
