#include "tree/command_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../foundations/log_capture.h"
#include "foundations/log_summary.h"
#include "tree/path_resolution.h"
#include "tree/server_root_services.h"
#include "tree/value_record.h"
#include "tree_fixture.h"

namespace trlab::test {
namespace {

using ::testing::Contains;
using Reader = QXFifo::DataAccessor<QXFifo::ReaderPolicy>;

std::vector<std::uint8_t> takeMessage(QXFifo& fifo) {
    Reader reader(&fifo, 0);
    if (!reader.isValid()) {
        return {};
    }
    std::vector<std::uint8_t> bytes(reader.data(), reader.data() + reader.length());
    reader.commit();
    return bytes;
}

// A device loop slower than its clients, on a clock of its own that the test steps: each
// pass takes one command message once `every` has passed since it took the last, answers it
// (its requester and request reference, in the order taken) and reports it taken, as a device
// loop does.
class SlowOwner {
  public:
    SlowOwner(TestDevice& device, std::chrono::seconds every) : device_(device), every_(every) {}

    void advance(std::chrono::seconds step) { now_ += step; }
    void pass() {
        if (now_ < next_) {
            return;
        }
        Reader reader(device_.input.get(), 0);
        if (!reader.isValid()) {
            return;
        }
        NodeActionMessage message;
        ASSERT_EQ(NodeActionMessageParse(reader.data(), reader.length(), &message), QX_SUCCESS);
        reader.commit();
        answers.emplace_back(message.tagB, message.tagA);
        device_.tree->inputTaken(&message.tagB, 1);
        next_ = now_ + every_;
    }

    std::vector<std::pair<std::uint16_t, int>> answers;

  private:
    TestDevice& device_;
    std::chrono::seconds every_;
    std::chrono::seconds now_{0};
    std::chrono::seconds next_{0};
};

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

// A sender without a wait (it cannot wait where it is) refuses the copy that finds no room,
// tells its caller and the log, not the standard output; the other devices of the set still
// get theirs.
TEST_F(CommandMessagesTest, WithoutAWaitAFullInputFifoRefusesOnlyItsOwnCopy) {
    fillInput(*device_);
    const unsigned before = device_->input->size();
    testing::LogCapture log;
    ProcessLogSummary().clear();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(DispatcherSendGet(&requester_, 0, find("dev77/demods/0/rate dev1234/demods/0/rate")),
              1u);  // only the copy that was queued counts
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(device_->input->size(), before);
    EXPECT_EQ(other_->input->size(), 1u);
    EXPECT_THAT(log.messages(), Contains("Session 4660: a read of /DEV1234/DEMODS/0/RATE was not "
                                         "carried out: its input queue was full."));
}

// A sender given a wait does not lose its copy to a full FIFO: it waits, with the tree's
// lock released, until the owner takes a message and says so.
TEST_F(CommandMessagesTest, AWaitingSenderQueuesOnceTheOwnerTakesAMessage) {
    fillInput(*device_);
    const unsigned full = device_->input->size();
    std::thread owner([&] {
        ASSERT_TRUE(aSenderWaits(*device_->tree));
        takeMessage(*device_->input);
        device_->tree->inputTaken();
    });
    const DispatcherSendWait wait{[] { return false; }};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(DispatcherSendGet(&requester_, 0, find("dev1234/demods/1/rate"), &wait), 1u);
    owner.join();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(device_->input->size(), full);
}

// An owner slower than its clients by any measure (its own clock here, stepped by the test:
// one message taken every 6 s, longer than a sender ever waited before it gave up, and only
// while a client waits for room) keeps its input FIFO full, or three clients' requesters at
// their limit: every request is still carried out and answered, each client's in order, none
// refused.
TEST_F(CommandMessagesTest, AQueueKeptFullByASlowOwnerLosesNoRequest) {
    constexpr int kRequests = 100;
    constexpr std::uint16_t kRequesters[] = {11, 12, 13};
    struct Case {
        const char* what;
        std::uint32_t requesterLimit;  // 0: the FIFO's room alone holds the requests back
    };
    for (const Case& c : {Case{"full FIFO", 0}, Case{"requester limit", 4}}) {
        SCOPED_TRACE(c.what);
        device_->tree->requesterQueueLimit = c.requesterLimit;
        SlowOwner owner(*device_, std::chrono::seconds(6));
        std::vector<RefusedCommand> refused[3];
        std::atomic<int> finished{0};
        std::vector<std::thread> clients;
        ::testing::internal::CaptureStdout();
        for (int k = 0; k < 3; ++k) {
            clients.emplace_back([&, k] {
                DispatcherSendWait wait{[] { return false; }};
                wait.refused = &refused[k];
                for (int i = 1; i <= kRequests; ++i) {
                    EXPECT_EQ(
                        DispatcherSendGet(&kRequesters[k], i, find("dev1234/demods/0/rate"), &wait),
                        1u);
                }
                ++finished;
            });
        }
        while (owner.answers.size() < 3 * kRequests) {
            owner.advance(std::chrono::seconds(1));
            if (device_->tree->inputRoomWaiters.load() > 0 || finished.load() == 3) {
                owner.pass();
            }
            std::this_thread::yield();
        }
        for (auto& client : clients) {
            client.join();
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        for (int k = 0; k < 3; ++k) {
            std::vector<int> references;
            for (const auto& [requester, reference] : owner.answers) {
                if (requester == kRequesters[k]) {
                    references.push_back(reference);
                }
            }
            EXPECT_EQ(references.size(), static_cast<std::size_t>(kRequests));
            EXPECT_TRUE(std::is_sorted(references.begin(), references.end()));
            EXPECT_TRUE(refused[k].empty());
        }
        std::lock_guard guard(device_->tree->lock);
        EXPECT_TRUE(device_->tree->queuedByRequester.empty());
    }
}

// A copy that waits is refused, not lost, when its owner stops taking commands for good (its
// loop ends, or its tree is removed: the instrument has gone) or rebuilds the node (brought
// up again); the copies of the same request after it are refused at once. A requester that
// gives up drops the rest of its request, told to nobody but the log. Each kind is one line
// in the log summary, never a line on the standard output, which names the owner: an
// instrument, or the server's own nodes (the tree numbered 0).
TEST_F(CommandMessagesTest, AWaitingCopyIsRefusedWhenItsOwnerCanNoLongerTakeIt) {
    struct Case {
        const char* what;
        std::function<void(TestDevice&)> meanwhile;  // while the first copy waits
        CommandRefusal reason;
        std::string logged;
        bool serverOwned = false;
    };
    std::atomic<bool> giveUp{false};
    const std::string threeReads =
        "Session 4660: a read of /DEV1234/DEMODS/0/RATE (and 2 more nodes)";
    const Case cases[] = {
        {"loop ended", [](TestDevice& device) { device.tree->closeInput(); },
         CommandRefusal::OwnerGone,
         threeReads + " was not carried out: the instrument has gone or stopped."},
        {"tree removed", [](TestDevice& device) { DispatcherTreeRemover remover(device.tree); },
         CommandRefusal::OwnerGone,
         threeReads + " was not carried out: the instrument has gone or stopped."},
        {"brought up again",
         [](TestDevice& device) {
             DispatcherTreeLocker locker(device.tree);
             ASSERT_EQ(DispatcherTreeRemoveNodeChildren(device.tree, device.node("DEMODS/0")),
                       QX_SUCCESS);
         },
         CommandRefusal::NodeRebuilt,
         threeReads +
             " was not carried out: the instrument was brought up again and rebuilt the node."},
        {"requester gave up", [&](TestDevice&) { giveUp = true; }, CommandRefusal::RequesterGaveUp,
         threeReads + " was dropped while it waited for its instrument: its session ends or its "
                      "client has gone."},
        {"requester gave up at the server's own nodes", [&](TestDevice&) { giveUp = true; },
         CommandRefusal::RequesterGaveUp,
         threeReads + " was dropped while it waited for the server's own nodes: its session ends "
                      "or its client has gone.",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDevice& device = makeDevice(c.serverOwned ? 0 : 2000 + static_cast<int>(&c - cases), 1);
        const std::string name = "dev" + std::to_string(device.tree->number);
        const std::string upper = "/DEV" + std::to_string(device.tree->number);
        fillInput(device);
        giveUp = false;
        const NodeSet set = find(name + "/demods/0/*");
        std::vector<std::shared_ptr<Endpoint>> resolved;
        {
            std::shared_lock guard(commandLock());
            resolved = DispatcherResolveEndpoints(set);
        }
        std::vector<RefusedCommand> refused;
        DispatcherSendWait wait{[&] { return giveUp.load(); }};
        wait.resolved = &resolved;
        wait.refused = &refused;
        testing::LogCapture log;
        ProcessLogSummary().clear();
        ::testing::internal::CaptureStdout();
        std::uint32_t queued = 99;
        std::thread sender([&] { queued = DispatcherSendGet(&requester_, 0, set, &wait); });
        ASSERT_TRUE(aSenderWaits(*device.tree));
        c.meanwhile(device);
        sender.join();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(queued, 0u);
        const std::vector<std::string> paths{upper + "/DEMODS/0/RATE", upper + "/DEMODS/0/ORDER",
                                             upper + "/DEMODS/0/SAMPLE"};
        ASSERT_EQ(refused.size(), paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(refused[i].reason, c.reason);
            EXPECT_EQ(refused[i].path, paths[i]);
        }
        std::string logged = c.logged;
        logged.replace(logged.find("/DEV1234"), 8, upper);
        EXPECT_THAT(log.messages(), Contains(logged));
    }
}

// The endpoints the caller resolved with the set tell a node rebuilt before the sender first
// looks from one that never had an endpoint: the first is refused, the second is no copy.
TEST_F(CommandMessagesTest, ANodeRebuiltBeforeTheSendIsRefusedAGroupNodeIsSkipped) {
    const NodeSet set = find("dev1234/demods/0 dev1234/demods/0/rate dev1234/demods/1/rate");
    std::vector<std::shared_ptr<Endpoint>> resolved;
    {
        std::shared_lock guard(commandLock());
        resolved = DispatcherResolveEndpoints(set);
    }
    ASSERT_EQ(resolved.size(), 3u);
    EXPECT_EQ(resolved[0], nullptr);  // the instance node DEMODS/0
    {
        DispatcherTreeLocker locker(device_->tree);
        ASSERT_EQ(DispatcherTreeRemoveNodeChildren(device_->tree, device_->node("DEMODS/0")),
                  QX_SUCCESS);
    }
    std::vector<RefusedCommand> refused;
    DispatcherSendWait wait{[] { return false; }};
    wait.resolved = &resolved;
    wait.refused = &refused;
    EXPECT_EQ(DispatcherSendGet(&requester_, 0, set, &wait), 1u);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].reason, CommandRefusal::NodeRebuilt);
    EXPECT_EQ(refused[0].path, "/DEV1234/DEMODS/0/RATE");
    const auto message = takeMessage(*device_->input);
    ASSERT_EQ(message.size(), 12u);
    EXPECT_EQ(static_cast<std::int32_t>(readLE<std::uint32_t>(message.data() + 8)),
              device_->epId("DEMODS/1/RATE"));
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
    const DispatcherSendWait wait{[] { return false; }};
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
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(DispatcherSendGet(&flooder, 0, find("dev1234/demods/0/*")), 3u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    const std::uint16_t all[] = {flooder, flooder, bystander, flooder, flooder, flooder};
    tree.inputTaken(all, 6);
    std::lock_guard guard(tree.lock);
    EXPECT_TRUE(tree.queuedByRequester.empty());
}

// A requester waiting at its limit holds no dispatch lock: the owner can rebuild its nodes
// meanwhile (as a device brought up again does, under commandLock() exclusively), and the
// sender then refuses the copies for the endpoints that went away. The session's `meanwhile`
// runs while it waits.
TEST_F(CommandMessagesTest, ARequesterAtItsLimitHoldsNoLockWhileTheOwnerRebuilds) {
    DispatcherTree& tree = *device_->tree;
    tree.requesterQueueLimit = 1;
    const std::uint16_t flooder = 5;
    std::atomic<int> meanwhile{0};
    std::vector<RefusedCommand> refused;
    DispatcherSendWait wait{[] { return false; }};
    wait.meanwhile = [&] { ++meanwhile; };
    wait.refused = &refused;
    const NodeSet set = find("dev1234/demods/0/*");
    std::uint32_t flooderQueued = 0;
    ::testing::internal::CaptureStdout();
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
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(flooderQueued, 1u);  // RATE before the rebuild; ORDER and SAMPLE are gone
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].path, "/DEV1234/DEMODS/0/ORDER");
    EXPECT_EQ(refused[1].path, "/DEV1234/DEMODS/0/SAMPLE");
    EXPECT_EQ(refused[1].reason, CommandRefusal::NodeRebuilt);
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
