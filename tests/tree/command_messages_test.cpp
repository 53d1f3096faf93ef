#include "tree/command_messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <thread>

#include "tree/path_resolution.h"
#include "tree/server_root_services.h"
#include "tree/value_record.h"
#include "tree_fixture.h"

namespace trlab::test {
namespace {

using Reader = QXFifo::DataAccessor<QXFifo::ReaderPolicy>;
using Writer = QXFifo::DataAccessor<QXFifo::WriterPolicy>;

std::vector<std::uint8_t> takeMessage(QXFifo& fifo) {
    Reader reader(&fifo, 0);
    if (!reader.isValid()) {
        return {};
    }
    std::vector<std::uint8_t> bytes(reader.data(), reader.data() + reader.length());
    reader.commit();
    return bytes;
}

// True once a sender waits at `tree` for room; false when none does within 30 s (the test
// then fails instead of hanging).
bool aSenderWaits(const DispatcherTree& tree) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tree.inputRoomWaiters.load() == 0) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

class CommandMessagesTest : public TreeFixture {
  protected:
    void SetUp() override {
        device_ = &makeDevice(1234, 2);
        other_ = &makeDevice(77, 1);
    }

    NodeSet find(const std::string& path) {
        std::shared_lock guard(commandLock());
        return DispatcherFindNodes("", path);
    }

    TestDevice* device_ = nullptr;
    TestDevice* other_ = nullptr;
    const std::uint16_t requester_ = 0x1234;
};

TEST_F(CommandMessagesTest, GetWritesOneMessagePerEndpointInSetOrder) {
    DispatcherSendGet(&requester_, 0x10007, find("dev1234/demods/0/*"));
    for (const char* path : {"DEMODS/0/RATE", "DEMODS/0/ORDER", "DEMODS/0/SAMPLE"}) {
        const auto message = takeMessage(*device_->input);
        ASSERT_EQ(message.size(), 12u) << path;
        NodeActionMessage parsed;
        ASSERT_EQ(NodeActionMessageParse(message.data(), 12, &parsed), QX_SUCCESS);
        EXPECT_EQ(parsed.kind, NODE_ACTION_GET_VALUE);
        EXPECT_EQ(parsed.tagA, 7);  // the low 16 bits of the reference
        EXPECT_EQ(parsed.tagB, 0x1234);
        EXPECT_EQ(static_cast<std::int32_t>(parsed.epId), device_->epId(path));
    }
    EXPECT_EQ(device_->input->size(), 0u);
}

TEST_F(CommandMessagesTest, SetsCarryTheirValuesAndGroupNodesGetNothing) {
    DispatcherSendSetInteger(&requester_, 1, find("dev1234/demods"), 5);
    EXPECT_EQ(device_->input->size(), 0u);

    DispatcherSendSetInteger(&requester_, 1, find("dev1234/demods/0/order"), -5);
    auto message = takeMessage(*device_->input);
    ASSERT_EQ(message.size(), 20u);
    EXPECT_EQ(readLE<std::int64_t>(message.data() + 12), -5);

    // Integers travel as 64-bit values, never cut to 32 bits.
    DispatcherSendSetInteger(&requester_, 1, find("dev1234/demods/0/order"), 0x100000010LL);
    message = takeMessage(*device_->input);
    EXPECT_EQ(readLE<std::int64_t>(message.data() + 12), 0x100000010LL);

    DispatcherSendSetDouble(&requester_, 2, find("dev1234/demods/0/rate"), 1674.5);
    message = takeMessage(*device_->input);
    ASSERT_EQ(message.size(), 20u);
    EXPECT_EQ(readLE<std::uint32_t>(message.data()), NODE_ACTION_SET_DOUBLE);
    EXPECT_EQ(readLE<double>(message.data() + 12), 1674.5);

    const std::uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    DispatcherSendSetBytes(&requester_, 3, find("dev1234/sigins/0/range"), bytes, 10);
    message = takeMessage(*device_->input);
    ASSERT_EQ(message.size(), 26u);
    EXPECT_EQ(readLE<std::uint32_t>(message.data() + 12), 10u);
    EXPECT_EQ(std::memcmp(message.data() + 16, bytes, 10), 0);
    NodeActionMessage parsed;
    ASSERT_EQ(NodeActionMessageParse(message.data(), 26, &parsed), QX_SUCCESS);
    EXPECT_EQ(parsed.byteCount, 10u);
}

TEST_F(CommandMessagesTest, AFullInputFifoLosesOnlyItsOwnCopy) {
    // Fill device 1234's input FIFO to its last descriptor.
    while (true) {
        Writer writer(device_->input.get(), 12);
        if (!writer.isValid()) {
            break;
        }
        writer.commit();
    }
    const unsigned before = device_->input->size();
    testing::internal::CaptureStdout();
    EXPECT_EQ(DispatcherSendGet(&requester_, 0, find("dev77/demods/0/rate dev1234/demods/0/rate")),
              1u);  // only the copy that was queued counts
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "Can't write to tree -> OVERFLOW\n");
    EXPECT_EQ(device_->input->size(), before);
    EXPECT_EQ(other_->input->size(), 1u);
}

// A sender given a wait does not lose its copy to a full FIFO: it waits, with the tree's
// lock released, until the owner takes a message and says so.
TEST_F(CommandMessagesTest, AWaitingSenderQueuesOnceTheOwnerTakesAMessage) {
    while (DispatcherSendGet(&requester_, 0, find("dev1234/sigins/0/range")) == 1) {
    }
    const unsigned full = device_->input->size();
    std::thread owner([&] {
        ASSERT_TRUE(aSenderWaits(*device_->tree));
        takeMessage(*device_->input);
        device_->tree->inputTaken();
    });
    const DispatcherSendWait wait{[] { return false; }, std::chrono::seconds(60)};
    testing::internal::CaptureStdout();
    EXPECT_EQ(DispatcherSendGet(&requester_, 0, find("dev1234/demods/1/rate"), &wait), 1u);
    owner.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(device_->input->size(), full);
}

// The wait ends when the requester gives up (its session ended): the copy is dropped as
// without a wait.
TEST_F(CommandMessagesTest, AWaitEndsWhenTheRequesterGivesUp) {
    while (DispatcherSendGet(&requester_, 0, find("dev1234/sigins/0/range")) == 1) {
    }
    int asked = 0;
    const DispatcherSendWait wait{[&] { return ++asked == 3; }, std::chrono::seconds(60)};
    testing::internal::CaptureStdout();
    EXPECT_EQ(DispatcherSendGet(&requester_, 0, find("dev1234/demods/1/rate"), &wait), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't write to tree -> OVERFLOW\n");
    EXPECT_EQ(asked, 3);
}

// Once a wait for a tree has ended, the further copies of the same request for that tree
// are dropped at once: a wildcard set over a stuck owner's endpoints waits once, not once per
// endpoint. (A requester that gave up stays given up; the same holds after the time limit.)
TEST_F(CommandMessagesTest, AWaitThatEndedIsNotRepeatedForTheSameTree) {
    while (DispatcherSendGet(&requester_, 0, find("dev1234/sigins/0/range")) == 1) {
    }
    int asked = 0;
    // Gives up when first asked; asked again (a second wait) it would go on waiting a while.
    const DispatcherSendWait wait{[&] { return ++asked == 1 || asked > 5; },
                                  std::chrono::seconds(60)};
    testing::internal::CaptureStdout();
    EXPECT_EQ(DispatcherSendGet(&requester_, 0, find("dev1234/demods/0/*"), &wait), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Can't write to tree -> OVERFLOW\n"
              "Can't write to tree -> OVERFLOW\n"
              "Can't write to tree -> OVERFLOW\n");
    EXPECT_EQ(asked, 1);
}

// With a limit per requester, a requester's copies beyond it wait in the sender until the
// owner reports taking earlier ones, while another requester's request goes straight in: one
// client's flood does not stand in front of another client's single request. A sender that
// cannot wait queues anyway rather than lose the copy.
TEST_F(CommandMessagesTest, ARequesterAtItsLimitWaitsWhileOthersQueue) {
    DispatcherTree& tree = *device_->tree;
    tree.requesterQueueLimit = 2;
    const std::uint16_t flooder = 5;
    const std::uint16_t bystander = 6;
    const DispatcherSendWait wait{[] { return false; }, std::chrono::seconds(60)};
    std::uint32_t flooderQueued = 0;
    std::thread flood(
        [&] { flooderQueued = DispatcherSendGet(&flooder, 0, find("dev1234/demods/0/*"), &wait); });
    ASSERT_TRUE(aSenderWaits(tree)) << "the flooder never waited";
    EXPECT_EQ(DispatcherSendGet(&bystander, 0, find("dev1234/demods/1/rate"), &wait), 1u);

    const auto tagB = [](const std::vector<std::uint8_t>& message) {
        return message.size() >= 8 ? readLE<std::uint16_t>(message.data() + 6) : 0xFFFF;
    };
    const auto first = takeMessage(*device_->input);
    EXPECT_EQ(tagB(first), flooder);
    const std::uint16_t taken[] = {flooder};
    tree.inputTaken(taken, 1);
    flood.join();
    EXPECT_EQ(flooderQueued, 3u);
    std::vector<std::uint16_t> order;
    for (auto message = takeMessage(*device_->input); !message.empty();
         message = takeMessage(*device_->input)) {
        order.push_back(tagB(message));
    }
    EXPECT_EQ(order, (std::vector<std::uint16_t>{flooder, bystander, flooder}));
    {
        std::lock_guard guard(tree.lock);
        EXPECT_EQ(tree.queuedByRequester[flooder], 2u);
        EXPECT_EQ(tree.queuedByRequester[bystander], 1u);
    }

    // Without a wait nothing is held back, and nothing lost.
    testing::internal::CaptureStdout();
    EXPECT_EQ(DispatcherSendGet(&flooder, 0, find("dev1234/demods/0/*")), 3u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const std::uint16_t all[] = {flooder, flooder, bystander, flooder, flooder, flooder};
    tree.inputTaken(all, 6);
    std::lock_guard guard(tree.lock);
    EXPECT_TRUE(tree.queuedByRequester.empty());
}

// An owner that takes nothing for the whole wait (a stalled instrument) costs a requester at
// its limit time, never a request: once the wait is over, its copy goes in where there is
// room, and the copies after it do not wait again.
TEST_F(CommandMessagesTest, ARequesterThatWaitedOutItsLimitQueuesWhereThereIsRoom) {
    DispatcherTree& tree = *device_->tree;
    tree.requesterQueueLimit = 1;
    const std::uint16_t flooder = 5;
    const DispatcherSendWait wait{[] { return false; }, std::chrono::milliseconds(50)};
    testing::internal::CaptureStdout();
    EXPECT_EQ(DispatcherSendGet(&flooder, 0, find("dev1234/demods/0/*"), &wait), 3u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(device_->input->size(), 3u);
    const std::uint16_t all[] = {flooder, flooder, flooder};
    tree.inputTaken(all, 3);
    std::lock_guard guard(tree.lock);
    EXPECT_TRUE(tree.queuedByRequester.empty());
}

// A requester waiting at its limit holds no dispatch lock: the owner can rebuild its nodes
// meanwhile (as a device brought up again does, under commandLock() exclusively), and the
// sender then queues nothing for the endpoints that went away. The session's `meanwhile`
// runs while it waits.
TEST_F(CommandMessagesTest, ARequesterAtItsLimitHoldsNoLockWhileTheOwnerRebuilds) {
    DispatcherTree& tree = *device_->tree;
    tree.requesterQueueLimit = 1;
    const std::uint16_t flooder = 5;
    std::atomic<int> meanwhile{0};
    DispatcherSendWait wait{[] { return false; }, std::chrono::seconds(60)};
    wait.meanwhile = [&] { ++meanwhile; };
    const NodeSet set = find("dev1234/demods/0/*");
    std::uint32_t flooderQueued = 0;
    testing::internal::CaptureStdout();
    std::thread flood([&] { flooderQueued = DispatcherSendGet(&flooder, 0, set, &wait); });
    ASSERT_TRUE(aSenderWaits(tree)) << "the flooder never waited";

    bool exclusive = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(exclusive = commandLock().try_lock()) && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(exclusive) << "the waiting sender holds the command lock";
    commandLock().unlock();
    {
        DispatcherTreeLocker locker(device_->tree);
        ASSERT_EQ(DispatcherTreeRemoveNodeChildren(device_->tree, device_->node("DEMODS/0")),
                  QX_SUCCESS);
    }
    const auto first = takeMessage(*device_->input);
    const std::uint16_t taken[] = {flooder};
    tree.inputTaken(taken, 1);
    flood.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(flooderQueued, 1u);  // RATE before the rebuild; ORDER and SAMPLE are gone
    EXPECT_EQ(device_->input->size(), 0u);
    EXPECT_GT(meanwhile.load(), 0);
}

TEST(NodeActionMessageParse, RejectsMessagesShorterThanTheyNeedOrAnnounce) {
    std::uint8_t message[32] = {};
    NodeActionMessage parsed;
    writeLE<std::uint32_t>(message, NODE_ACTION_GET_VALUE);
    EXPECT_EQ(NodeActionMessageParse(message, 11, &parsed), QX_ERROR_LENGTH);
    writeLE<std::uint32_t>(message, NODE_ACTION_SET_DOUBLE);
    EXPECT_EQ(NodeActionMessageParse(message, 19, &parsed), QX_ERROR_LENGTH);
    writeLE<std::uint32_t>(message, NODE_ACTION_SET_BYTES);
    writeLE<std::uint32_t>(message + 12, 17);
    EXPECT_EQ(NodeActionMessageParse(message, 32, &parsed), QX_ERROR_LENGTH);
    writeLE<std::uint32_t>(message + 12, 0xFFFFFFFF);
    EXPECT_EQ(NodeActionMessageParse(message, 32, &parsed), QX_ERROR_LENGTH);
    writeLE<std::uint32_t>(message + 12, 16);
    EXPECT_EQ(NodeActionMessageParse(message, 32, &parsed), QX_SUCCESS);
}

TEST_F(CommandMessagesTest, NodePathsAndNames) {
    const auto rate = device_->node("DEMODS/0/RATE");
    EXPECT_EQ(DispatcherGetNodePath(rate), "/DEV1234/DEMODS/0/RATE");
    EXPECT_EQ(DispatcherGetNodePath(treeRoot()), "/");
    EXPECT_EQ(DispatcherGetNodeName(rate), "RATE");
    EXPECT_EQ(DispatcherNodePath(rate, device_->node("DEMODS")), "0/RATE");
    EXPECT_EQ(DispatcherNodePath(rate, rate), "");
    std::shared_lock held(commandLock());  // the ASCII interface asks while holding it
    EXPECT_EQ(DispatcherGetNodePath(rate), "/DEV1234/DEMODS/0/RATE");
}

struct FakeServer : ServerRootServices {
    void scanDeviceGroups() override { ++scans; }
    void pushDeviceMessage(const std::shared_ptr<TreeNode>& node, char kind) override {
        events.emplace_back(node->name(), kind);
    }
    int scans = 0;
    std::vector<std::pair<std::string, char>> events;
};

// A device thread still notifying while the program exits (its device is destroyed on that
// thread after the main thread stopped waiting for it): the exit must not free what the
// notification reads. The child exits while another thread keeps notifying.
TEST(ServerRootServicesAtExit, NotifyingDuringExitFindsNoServerRootInsteadOfFreedMemory) {
    EXPECT_EXIT(
        {
            auto server = std::make_shared<FakeServer>();
            setServerRootServices(server);
            server.reset();
            std::atomic<bool> started{false};
            std::thread([&started] {
                for (;;) {
                    started.store(true);
                    DispatcherRescanDevices();
                }
            }).detach();
            while (!started.load()) {
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CommandMessagesTest, NotificationsAndRescanReachTheServerRootWhileItExists) {
    DispatcherNotifyDeviceAdded(device_->tree->node);  // no server: nothing happens
    DispatcherRescanDevices();
    auto server = std::make_shared<FakeServer>();
    setServerRootServices(server);
    DispatcherNotifyDeviceAdded(device_->tree->node);
    DispatcherNotifyDeviceChanged(device_->tree->node);
    DispatcherNotifyDeviceRemoved(device_->tree->node);
    DispatcherRescanDevices();
    EXPECT_EQ(server->scans, 1);
    const std::vector<std::pair<std::string, char>> expected{
        {"DEV1234", 1}, {"DEV1234", 2}, {"DEV1234", 0}};
    EXPECT_EQ(server->events, expected);
    server.reset();
    EXPECT_EQ(getServerRootServices(), nullptr);  // a gone server root reads as none
    DispatcherRescanDevices();
    setServerRootServices({});
}

}  // namespace
}  // namespace trlab::test
