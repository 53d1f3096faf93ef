#include <gtest/gtest.h>

#include <atomic>
#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "foundations/exception_carrier.h"
#include "foundations/log_capture.h"
#include "foundations/qx_base.h"
#include "foundations/qx_base_impl.h"
#include "foundations/qx_exception.h"
#include "foundations/thread_class.h"
#include "platform/doorbell.h"

namespace trlab {
namespace {

using exception::ExceptionCarrier;
using namespace std::chrono_literals;

// Polls a condition that another thread makes true; gives up after a generous limit so that
// a broken frame fails the test instead of hanging it.
bool eventually(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What a test worker did; outlives the worker.
struct Probe {
    std::atomic<int> pre{0};
    std::atomic<int> runs{0};
    std::atomic<int> post{0};
    std::atomic<bool> destroyed{false};
    std::thread::id workerThread;
    std::thread::id destroyedOn;
};

class TestWorker : public impl::QXBaseImpl {
  public:
    TestWorker(std::string name, ExceptionCarrier& carrier, std::shared_ptr<Probe> probe)
        : QXBaseImpl(std::move(name), carrier), probe_(std::move(probe)) {}
    ~TestWorker() override {
        probe_->destroyedOn = std::this_thread::get_id();
        probe_->destroyed = true;
    }

    std::function<void()> onPre;
    std::function<void()> onRun;
    int stopAfterRuns = 0;  // 0: run until stopped from outside

    void pre() override {
        probe_->workerThread = std::this_thread::get_id();
        ++probe_->pre;
        if (onPre) {
            onPre();
        }
    }
    // Makes every pass an idle one that blocks on the doorbell until work (a ring) arrives.
    void blockWhenIdle() { setDoorbell(std::make_shared<Doorbell>()); }

    void run() override {
        const int runs = ++probe_->runs;
        if (onRun) {
            onRun();
        }
        if (doorbell()) {
            // Found no work: wait for a ring after this mark.
            waitForWork(doorbell()->mark(), std::chrono::milliseconds(-1));
            return;
        }
        if (stopAfterRuns != 0 && runs >= stopAfterRuns) {
            requestStop();
        }
        std::this_thread::sleep_for(100us);
    }
    void post() override { ++probe_->post; }

  private:
    std::shared_ptr<Probe> probe_;
};

class TestFacade : public QXBase {
  public:
    explicit TestFacade(std::shared_ptr<TestWorker> worker) : QXBase(worker), worker_(worker) {}
    void pre() override { worker_->pre(); }
    void run() override { worker_->run(); }
    TestWorker& impl() { return *worker_; }

  private:
    std::shared_ptr<TestWorker> worker_;
};

struct Node {
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    std::shared_ptr<TestFacade> facade;
};

Node makeNode(ExceptionCarrier& carrier, const std::string& name = "TestWorker") {
    Node node;
    node.facade =
        std::make_shared<TestFacade>(std::make_shared<TestWorker>(name, carrier, node.probe));
    return node;
}

class ThreadFrameTest : public ::testing::Test {
  protected:
    ExceptionCarrier carrier;
};

TEST_F(ThreadFrameTest, StartAndStopPassDownTheTree) {
    Node root = makeNode(carrier, "Root");
    Node childA = makeNode(carrier, "ChildA");
    Node childB = makeNode(carrier, "ChildB");
    Node grandchild = makeNode(carrier, "Grandchild");
    childA.facade->impl().addChild(grandchild.facade);
    root.facade->impl().addChildren({childA.facade, childB.facade});

    EXPECT_TRUE(root.facade->isFinished());  // nothing started yet
    root.facade->start();
    for (Node* node : {&root, &childA, &childB, &grandchild}) {
        ASSERT_TRUE(eventually([&] { return node->probe->runs > 0; }));
    }
    EXPECT_FALSE(root.facade->isFinished());
    EXPECT_TRUE(grandchild.facade->impl().isRunning());

    root.facade->stop();
    ASSERT_TRUE(eventually([&] { return root.facade->isFinished(); }));
    for (Node* node : {&root, &childA, &childB, &grandchild}) {
        EXPECT_EQ(node->probe->pre, 1);
        EXPECT_EQ(node->probe->post, 1);
        EXPECT_FALSE(node->facade->hasError());
        EXPECT_FALSE(node->facade->impl().isRunning());
    }
    EXPECT_FALSE(carrier.pending());
}

TEST_F(ThreadFrameTest, StopBeforeStartKeepsTheThreadFromRunning) {
    Node node = makeNode(carrier);
    node.facade->stop();
    node.facade->start();
    EXPECT_TRUE(node.facade->isFinished());
    node.facade.reset();
    EXPECT_TRUE(node.probe->destroyed);
    EXPECT_EQ(node.probe->pre, 0);
}

// A body may run on a thread it does not own, lent by a pool: made to run elsewhere, it counts
// as running until that thread runs it (its parent keeps it), start() makes no thread for it,
// and the lending thread runs pre, the passes and post to the end. A stop before that keeps it
// from running at all.
TEST_F(ThreadFrameTest, ABodyRunsOnALentThreadAndCountsAsRunningUntilThen) {
    Node node = makeNode(carrier);
    node.facade->impl().stopAfterRuns = 3;
    const std::shared_ptr<ThreadClass> thread = node.facade->impl().thread();
    thread->runElsewhere();
    EXPECT_FALSE(node.facade->isFinished()) << "counted out while it waits for its thread";
    node.facade->start();
    thread->runHere();
    EXPECT_TRUE(node.facade->isFinished());
    EXPECT_EQ(node.probe->pre, 1);
    EXPECT_EQ(node.probe->runs, 3);
    EXPECT_EQ(node.probe->post, 1);
    EXPECT_EQ(node.probe->workerThread, std::this_thread::get_id());
    node.facade.reset();
    EXPECT_EQ(node.probe->pre, 1) << "start() made a thread of its own for it";

    Node stopped = makeNode(carrier);
    const std::shared_ptr<ThreadClass> stoppedThread = stopped.facade->impl().thread();
    stoppedThread->runElsewhere();
    stopped.facade->stop();
    stoppedThread->runHere();
    EXPECT_TRUE(stopped.facade->isFinished());
    EXPECT_EQ(stopped.probe->pre, 0);
    EXPECT_EQ(stopped.probe->post, 0);
}

TEST_F(ThreadFrameTest, DroppingTheOnlyFacadeEndsTheWorkerOnItsOwnThread) {
    Node node = makeNode(carrier);
    node.facade->start();
    ASSERT_TRUE(eventually([&] { return node.probe->runs > 0; }));
    node.facade.reset();
    ASSERT_TRUE(eventually([&] { return node.probe->destroyed.load(); }));
    EXPECT_EQ(node.probe->post, 1);
    EXPECT_EQ(node.probe->destroyedOn, node.probe->workerThread);
}

// The last facade may go while the new thread has not even begun its body; the worker is
// then destroyed on the caller's thread, which must wait for the body without blocking it.
TEST_F(ThreadFrameTest, DroppingTheFacadeRightAfterStartEndsCleanly) {
    for (int i = 0; i < 20; ++i) {
        Node node = makeNode(carrier);
        node.facade->start();
        node.facade.reset();
        ASSERT_TRUE(eventually([&] { return node.probe->destroyed.load(); }));
        EXPECT_EQ(node.probe->pre, node.probe->post);
    }
    EXPECT_FALSE(carrier.pending());
}

TEST_F(ThreadFrameTest, IOFailureReachesTheCarrierAsDeviceFailureWithoutPost) {
    Node parent = makeNode(carrier, "Parent");
    Node child = makeNode(carrier, "Child");
    child.facade->impl().onRun = [] { QX_THROW(QXIOTimeoutException(121u)); };
    std::weak_ptr<TestFacade> childFacade = child.facade;
    parent.facade->impl().addChild(child.facade);
    child.facade.reset();  // the parent holds the only reference
    parent.facade->start();

    ASSERT_TRUE(eventually([&] { return carrier.pending(); }));
    std::exception_ptr taken;
    ASSERT_TRUE(carrier.takeException(taken));
    try {
        std::rethrow_exception(taken);
    } catch (const QXDeviceException& e) {
        EXPECT_STREQ(e.what(), "QXIOException with status code: 121");
        const boost::exception_ptr* nested =
            boost::get_error_info<boost::errinfo_nested_exception>(e);
        ASSERT_NE(nested, nullptr);
        EXPECT_THROW(boost::rethrow_exception(*nested), QXIOTimeoutException);
    } catch (...) {
        ADD_FAILURE() << "expected a QXDeviceException";
    }
    EXPECT_EQ(child.probe->post, 0);
    // The parent notices the failed child and drops it once its thread has ended.
    ASSERT_TRUE(eventually([&] { return parent.facade->impl().childCount() == 0; }));
    ASSERT_TRUE(eventually([&] { return child.probe->destroyed.load(); }));
    EXPECT_TRUE(childFacade.expired());
    parent.facade->stop();
    ASSERT_TRUE(eventually([&] { return parent.facade->isFinished(); }));
}

TEST_F(ThreadFrameTest, FailureOutsideTheFamilyReachesTheCarrierUnchanged) {
    Node node = makeNode(carrier);
    node.facade->impl().onPre = [] { throw std::runtime_error("pre failed"); };
    node.facade->start();
    ASSERT_TRUE(eventually([&] { return node.facade->isFinished(); }));
    EXPECT_TRUE(node.facade->hasError());
    std::exception_ptr taken;
    ASSERT_TRUE(carrier.takeException(taken));
    EXPECT_THROW(
        {
            try {
                std::rethrow_exception(taken);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "pre failed");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(node.probe->runs, 0);
    EXPECT_EQ(node.probe->post, 0);
}

TEST_F(ThreadFrameTest, SecondFailureWaitsUntilTheFirstIsTaken) {
    Node first = makeNode(carrier, "First");
    Node second = makeNode(carrier, "Second");
    first.facade->impl().onRun = [] { QX_THROW(QXException("first")); };
    second.facade->impl().onRun = [] { QX_THROW(QXException("second")); };

    first.facade->start();
    ASSERT_TRUE(eventually([&] { return first.facade->isFinished(); }));
    second.facade->start();
    ASSERT_TRUE(eventually([&] { return second.probe->runs > 0; }));
    // The second thread is held in the carrier: it cannot finish before the watcher takes.
    EXPECT_FALSE(second.facade->isFinished());

    std::exception_ptr taken;
    ASSERT_TRUE(carrier.takeException(taken));
    EXPECT_EQ(diagnosticReport(taken).find("second"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return second.facade->isFinished(); }));
    ASSERT_TRUE(carrier.takeException(taken));
    try {
        std::rethrow_exception(taken);
    } catch (const QXException& e) {
        EXPECT_STREQ(e.what(), "second");
    }
}

// Children are added from other threads while the parent prunes finished ones after every
// pass: no running child may be lost.
TEST_F(ThreadFrameTest, ChildrenAddedDuringPruningAreKept) {
    Node parent = makeNode(carrier, "Parent");
    parent.facade->start();
    constexpr int kChildren = 120;
    std::vector<Node> longLived;
    for (int i = 0; i < kChildren; ++i) {
        Node child = makeNode(carrier, "Child");
        if (i % 2 == 0) {
            child.facade->impl().stopAfterRuns = 1;
        } else {
            longLived.push_back(child);
        }
        parent.facade->worker()->addAndStartChild(child.facade);
    }
    ASSERT_TRUE(eventually([&] { return parent.facade->impl().childCount() == longLived.size(); }));
    for (const Node& child : longLived) {
        EXPECT_FALSE(child.facade->isFinished());
    }
    parent.facade->stop();
    ASSERT_TRUE(eventually([&] { return parent.facade->isFinished(); }));
}

TEST_F(ThreadFrameTest, ClassDataOfARunningWorkerWithTwoChildren) {
    testing::LogCapture log(logging::status);
    ASSERT_TRUE(log.ok());
    Node root = makeNode(carrier, "Dispatcher");
    Node a = makeNode(carrier, "A");
    Node b = makeNode(carrier, "B");
    root.facade->impl().addChildren({a.facade, b.facade});
    root.facade->start();
    ASSERT_TRUE(eventually([&] { return root.probe->runs > 0; }));
    root.facade->impl().logClassData();
    root.facade->stop();
    ASSERT_TRUE(eventually([&] { return root.facade->isFinished(); }));

    const std::vector<std::string> expected = {
        "-- Class Log Data Start -----------------------------",
        "Class name:     Dispatcher",
        "Children:       2",
        "Flags: Illegal: 0",
        "       Stopped: 0",
        "       Running: 1",
        "-- Class Log Data End   -----------------------------",
    };
    EXPECT_EQ(log.messages(), expected);
    EXPECT_NE(log.console().find("] [status] Class name:     Dispatcher"), std::string::npos);
}

TEST_F(ThreadFrameTest, PriorityOutsideTheRangeChangesNothingAndLogsNothing) {
    testing::LogCapture log(logging::trace);
    ASSERT_TRUE(log.ok());
    Node node = makeNode(carrier);
    node.facade->impl().setThreadPriority(static_cast<impl::QXBaseImpl::QXPriority>(7));
    node.facade->impl().setThreadPriority(impl::QXBaseImpl::PRIORITY_NORMAL);
    EXPECT_EQ(log.console(), "");
}

// A stop, or the last facade letting go, rings the doorbell; when that happens after the
// thread looked at its stop flag but before the pass took its mark, the idle pass must still
// end instead of blocking for good.
TEST_F(ThreadFrameTest, AnIdlePassEndsForAStopOrReleaseThatRangBeforeItsMark) {
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "last facade released" : "stop requested");
        Node node = makeNode(carrier);
        node.facade->impl().blockWhenIdle();
        std::atomic<bool> inPass{false};
        std::atomic<bool> goOn{false};
        // Holds the first pass after the thread's look at its flags and before the mark.
        node.facade->impl().onRun = [&] {
            inPass = true;
            while (!goOn) {
                std::this_thread::yield();
            }
        };
        node.facade->start();
        ASSERT_TRUE(eventually([&] { return inPass.load(); }));
        if (release) {
            node.facade.reset();  // the thread now holds the worker alone
        } else {
            node.facade->stop();
        }
        goOn = true;
        ASSERT_TRUE(eventually([&] { return node.probe->post.load() == 1; }));
        EXPECT_EQ(node.probe->runs, 1);
        if (release) {
            EXPECT_TRUE(eventually([&] { return node.probe->destroyed.load(); }));
        } else {
            EXPECT_TRUE(eventually([&] { return node.facade->isFinished(); }));
        }
    }
}

TEST_F(ThreadFrameTest, WorkerWithoutThreadIsNotRunning) {
    testing::LogCapture log(logging::trace);
    auto probe = std::make_shared<Probe>();
    TestWorker loose("Loose", carrier, probe);  // never given a facade, so no thread
    EXPECT_FALSE(loose.isRunning());
    EXPECT_TRUE(loose.isFinished());
    EXPECT_FALSE(loose.hasError());
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], "Warning: Tried to access an uninitialized thread.");
}

}  // namespace
}  // namespace trlab
