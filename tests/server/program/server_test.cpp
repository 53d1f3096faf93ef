#include "server/program/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "../server_test_support.h"
#include "foundations/qx_exception.h"
#include "server/server_version.h"
#include "tree/dispatch_state.h"
#include "tree/path_resolution.h"

namespace trlab {
namespace {

using namespace testing_support;

// A worker that hands one exception to its carrier and ends.
class FailingWorker : public impl::QXBaseImpl {
  public:
    // The failure is kept as an exception_ptr so that run() rethrows it with its own type, which
    // decides whether the server root goes on or ends.
    FailingWorker(exception::ExceptionCarrier& carrier, std::exception_ptr failure)
        : QXBaseImpl("Failing", carrier), failure_(std::move(failure)) {}
    void pre() override {}
    void run() override { std::rethrow_exception(failure_); }

  private:
    std::exception_ptr failure_;
};

class FailingDevice : public QXBase {
  public:
    FailingDevice(exception::ExceptionCarrier& carrier, std::exception_ptr failure)
        : QXBase(std::make_shared<FailingWorker>(carrier, std::move(failure))) {}
    void pre() override {}
    void run() override {}
};

// Hands out a prepared device object at the next scan.
class FakeDeviceGroup : public DeviceGroup {
  public:
    void scan(std::vector<std::shared_ptr<QXBase>>& devices) override {
        // The server's thread scans while a test may ask for a scan through scanDeviceGroups(), so
        // handing out `next` and counting down the failures happen under one lock.
        std::lock_guard<std::mutex> hold(lock);
        // Counted before the throw, so failed scans are included: with failingScans at 3, a count
        // of 5 means that two scans got through.
        ++scans;
        if (failingScans > 0) {
            --failingScans;
            // What the device enumeration raises when it cannot read the device list.
            QX_THROW(QXIOInternalException());
        }
        if (next) {
            devices.push_back(std::move(next));
            next.reset();
        }
    }
    void cleanup() override {}
    void setProgAlways(bool value) override { progAlways = value; }

    std::mutex lock;
    std::shared_ptr<QXBase> next;
    std::atomic<int> scans{0};
    std::atomic<int> failingScans{0};
    std::atomic<bool> progAlways{false};
};

// The factories capture `this`, so a FakeParts must outlive the server built from its options.
// Tests declare it before the ServerRootHolder, whose destructor then runs first and waits for the
// server to finish.
struct FakeParts {
    std::shared_ptr<FakeDeviceGroup> group = std::make_shared<FakeDeviceGroup>();
    std::atomic<int> debugTrigger{0};
    std::atomic<int> pushed{0};
    bool overflow = false;

    impl::ServerImpl::Options options() {
        auto options = ServerRootHolder::fastOptions();
        options.makeDeviceGroup = [this](exception::ExceptionCarrier&,
                                         std::weak_ptr<DiscoveryResponder>) { return group; };
        options.makeServerNode = [this](exception::ExceptionCarrier&,
                                        std::shared_ptr<ServerNodeHost>) {
            ServerNodePart part;
            part.takeDebugTrigger = [this](int code) {
                int expected = code;
                // Takes the trigger only if it holds exactly this code. With -97 stored, a call
                // for -98 returns false and changes only the local `expected`; a call for -97
                // returns true and stores 0, so a second one returns false.
                return debugTrigger.compare_exchange_strong(expected, 0);
            };
            part.pushDeviceMessage = [this](const std::shared_ptr<TreeNode>&, char) {
                if (overflow) {
                    QX_THROW(QXOverflowException());
                }
                ++pushed;
            };
            return part;
        };
        return options;
    }
};

TEST(ServerRoot, InformationTexts) {
    // Holds after other tests too, because the holder's destructor resets globalServer.
    EXPECT_EQ(getServerImpl(), nullptr) << "none published";
    ServerRootHolder root;
    auto server = root.server->getImpl();
    EXPECT_EQ(std::string(kServerRelease), "16.04");
    EXPECT_EQ(ServerRevisionText(), "revision 38985");
    EXPECT_EQ(ServerVersionLine(), "veRodove V16.04 revision 38985/Linux");
    EXPECT_EQ(root.server->getVersionString(), "veRodove V16.04 revision 38985/Linux");
    EXPECT_EQ(std::string(kServerCopyright), "Copyright (c) Tessaro Labs");
    EXPECT_EQ(server->getInfoString(0), "16.04");
    EXPECT_EQ(server->getInfoString(1), "revision 38985");
    EXPECT_EQ(server->getInfoString(2), "veRodove V16.04 revision 38985/Linux");
    EXPECT_EQ(server->getInfoString(3), "Copyright (c) Tessaro Labs");
    // Ids 0 to 3 are valid, so these lie just past either end.
    for (int id : {4, -1}) {
        try {
            server->getInfoString(id);
            ADD_FAILURE() << id;
        } catch (const QXException& e) {
            EXPECT_STREQ(e.what(), "Illegal string id.");
        }
    }
    EXPECT_EQ(getServerImpl(), server);
}

TEST(ServerRoot, ConfigureReachesListenerAndDeviceGroup) {
    FakeParts parts;
    ServerRootHolder root(parts.options());
    root.server->configure(40000, true, 1);
    EXPECT_TRUE(parts.group->progAlways);
    EXPECT_EQ(root.server->getImpl()->listener()->getPort(), 40000);
    EXPECT_EQ(root.server->getImpl()->listener()->getBindMode(), 1);
    root.server->getImpl()->setOpen(0);
    EXPECT_EQ(root.server->getImpl()->listener()->getBindMode(), 0);
}

TEST(ServerRoot, FullTreeChangeStreamDropsTheEventInsteadOfRaising) {
    FakeParts parts;
    ServerRootHolder root(parts.options());
    auto node = std::make_shared<TreeNode>();
    auto services = getServerRootServices();
    ASSERT_TRUE(services);
    services->pushDeviceMessage(node, 1);
    EXPECT_EQ(parts.pushed, 1);
    // From here the fake raises QXOverflowException, which must be caught before it reaches the
    // caller of the service.
    parts.overflow = true;
    EXPECT_NO_THROW(services->pushDeviceMessage(node, 2));
}

TEST(ServerRoot, ScansStartNewDevicesAndSurviveDeviceErrors) {
    FakeParts parts;
    ServerRootHolder root(parts.options());
    root.server->configure(freePort(), false, 0);
    // The device object fails with a device error once it runs.
    std::exception_ptr deviceError;
    // QX_THROW throws on the spot, so the exception is raised and caught here to get a pointer to
    // it.
    try {
        QX_THROW(QXDeviceException("device gone"));
    } catch (...) {
        deviceError = std::current_exception();
    }
    // Placed before start(), so the first scan of the server's thread picks it up. Its worker
    // reports to the carrier the server was built with.
    parts.group->next = std::make_shared<FailingDevice>(root.workerCarrier, deviceError);
    root.server->start();
    ASSERT_TRUE(waitFor([&]() { return parts.group->scans.load() >= 3; }));
    // Reported and survived: the server root keeps scanning.
    const int scans = parts.group->scans;
    // At least three further scans: from a snapshot of 3, the count must reach 6.
    ASSERT_TRUE(waitFor([&]() { return parts.group->scans.load() > scans + 2; }));
    EXPECT_FALSE(root.serverCarrier.pending());
    EXPECT_FALSE(root.server->hasError());

    // The debug triggers are taken once each.
    parts.debugTrigger = -97;
    // Only the compare-and-exchange in takeDebugTrigger stores 0, so reaching it shows that the
    // server asked for this very code.
    ASSERT_TRUE(waitFor([&]() { return parts.debugTrigger.load() == 0; }));
    parts.debugTrigger = -98;
    ASSERT_TRUE(waitFor([&]() { return parts.debugTrigger.load() == 0; }));
}

// With no descriptor left the device enumeration fails; that used to end the server (exit
// code 1). A failed scan is logged and the next one tries again.
TEST(ServerRoot, FailedScansAreRetriedAndNeverEndTheServer) {
    FakeParts parts;
    ServerRootHolder root(parts.options());
    root.server->configure(freePort(), false, 0);
    parts.group->failingScans = 3;
    root.server->start();
    ASSERT_TRUE(waitFor([&]() { return parts.group->scans.load() >= 5; }));
    EXPECT_FALSE(root.serverCarrier.pending());
    EXPECT_FALSE(root.server->hasError());
    EXPECT_FALSE(root.server->isFinished());

    // A client's rescan request meets a failing scan the same way.
    parts.group->failingScans = 1;
    auto services = getServerRootServices();
    ASSERT_TRUE(services);
    EXPECT_NO_THROW(services->scanDeviceGroups());
}

TEST(ServerRoot, OtherWorkerFailuresEndTheServerRoot) {
    FakeParts parts;
    ServerRootHolder root(parts.options());
    root.server->configure(freePort(), false, 0);
    std::exception_ptr failure;
    try {
        QX_THROW(QXException("broken"));
    } catch (...) {
        failure = std::current_exception();
    }
    parts.group->next = std::make_shared<FailingDevice>(root.workerCarrier, failure);
    root.server->start();
    // Unlike a device error, a plain QXException from the same worker is passed on to
    // serverCarrier.
    ASSERT_TRUE(waitFor([&]() { return root.serverCarrier.pending(); }));
    std::exception_ptr reached;
    ASSERT_TRUE(root.serverCarrier.takeException(reached));
    try {
        std::rethrow_exception(reached);
    } catch (const QXDeviceException&) {
        ADD_FAILURE() << "not a device error";
    } catch (const QXException& e) {
        EXPECT_STREQ(e.what(), "broken");
    }
}

// A client accepted as soon as the listener listens must find the server's own tree: the
// greeting is no promise when `tr /qx` then says "Invalid Path".
TEST(ServerRoot, ServerNodeTreeIsRegisteredBeforeTheListenerListens) {
    // The default options build an empty node part, so the real factory is needed for a /qx tree
    // to exist.
    auto options = ServerRootHolder::fastOptions();
    options.makeServerNode = makeServerNodePart;
    ServerRootHolder root(options);
    root.server->configure(freePort(), false, 0);
    // -1 means the observer has not run, 0 that the listener was listening without a /qx tree, 1
    // that the tree was there.
    std::atomic<int> qxFoundWhenListening{-1};
    // Installed before start() so that the first listen is not missed.
    root.server->getImpl()->listener()->getImpl()->setPortObserver([&](std::uint16_t) {
        std::shared_lock lock(commandLock());
        qxFoundWhenListening = DispatcherFindNodes(std::string(), "/qx").empty() ? 0 : 1;
    });
    root.server->start();
    {
        std::shared_lock lock(commandLock());
        EXPECT_FALSE(DispatcherFindNodes(std::string(), "/qx").empty()) << "right after start()";
    }
    ASSERT_TRUE(waitFor([&]() { return qxFoundWhenListening.load() >= 0; }));
    EXPECT_EQ(qxFoundWhenListening.load(), 1);
}

}  // namespace
}  // namespace trlab
