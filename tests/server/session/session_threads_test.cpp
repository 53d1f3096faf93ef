#include "server/session/session_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundations/qx_base.h"
#include "foundations/thread_class.h"
#include "../server_test_support.h"

namespace trlab {
namespace {

using namespace testing_support;

// What a test session did, and a gate its end (post) waits at while the test holds it.
struct Trace {
    std::mutex lock;
    std::condition_variable opened;
    bool endHeld = false;
    std::atomic<bool> ran{false};
    std::atomic<bool> ended{false};
    std::thread::id ranOn;
    std::atomic<std::thread::id> destroyedOn{};

    void holdEnd() {
        std::lock_guard<std::mutex> hold(lock);
        endHeld = true;
    }
    void openEnd() {
        {
            std::lock_guard<std::mutex> hold(lock);
            endHeld = false;
        }
        opened.notify_all();
    }
};

// A session stand-in: runs until stopped, then ends (waiting at the trace's gate, as a
// session's teardown waits for the dispatcher).
class Worker : public impl::QXBaseImpl {
  public:
    Worker(exception::ExceptionCarrier& carrier, std::shared_ptr<Trace> trace)
        : QXBaseImpl("Session", carrier), trace_(std::move(trace)) {}
    ~Worker() override { trace_->destroyedOn = std::this_thread::get_id(); }
    void pre() override {
        trace_->ranOn = std::this_thread::get_id();
        trace_->ran = true;
    }
    void run() override { std::this_thread::sleep_for(std::chrono::microseconds(200)); }
    void post() override {
        std::unique_lock<std::mutex> hold(trace_->lock);
        trace_->opened.wait(hold, [this] { return !trace_->endHeld; });
        trace_->ended = true;
    }

  private:
    std::shared_ptr<Trace> trace_;
};

class Facade : public QXBase {
  public:
    Facade(exception::ExceptionCarrier& carrier, std::shared_ptr<Trace> trace)
        : QXBase(std::make_shared<Worker>(carrier, std::move(trace))) {}
    void pre() override { worker_->pre(); }
    void run() override { worker_->run(); }
};

class SessionThreadsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        pool = std::make_shared<SessionThreads>(root.workerCarrier, 64);
        pool->start();
    }
    void TearDown() override {
        if (pool) {
            pool->stop();
            EXPECT_TRUE(waitFor([&]() { return pool->isFinished(); }));
        }
    }
    // A session handed to the pool; the pool holds it from then on.
    std::shared_ptr<Trace> handOver() {
        auto trace = std::make_shared<Trace>();
        pool->getImpl()->run(std::make_shared<Facade>(root.workerCarrier, trace));
        return trace;
    }

    ServerRootHolder root;
    std::shared_ptr<SessionThreads> pool;
};

// A session runs on a thread of the pool, ends there and is let go of there. A session whose end
// waits (as a teardown waits for the dispatcher's pass) holds up no other session's start; and
// sessions that come one after another run on threads kept from before: the pool makes no
// thread, and joins none, for each.
TEST_F(SessionThreadsTest, SessionsRunOnKeptThreadsAndNoneWaitsForAnothersEnd) {
    std::weak_ptr<QXBase> first;
    auto firstTrace = std::make_shared<Trace>();
    {
        auto facade = std::make_shared<Facade>(root.workerCarrier, firstTrace);
        first = facade;
        pool->getImpl()->run(std::move(facade));
    }
    ASSERT_TRUE(waitFor([&]() { return firstTrace->ran.load(); }));
    EXPECT_NE(firstTrace->ranOn, std::this_thread::get_id());
    firstTrace->holdEnd();
    first.lock()->stop();  // its client left: it ends, and its end waits

    auto second = std::make_shared<Trace>();
    std::weak_ptr<QXBase> secondSession;
    {
        auto facade = std::make_shared<Facade>(root.workerCarrier, second);
        secondSession = facade;
        pool->getImpl()->run(std::move(facade));
    }
    EXPECT_TRUE(waitFor([&]() { return second->ran.load(); }))
        << "a new session waited for another's end";
    EXPECT_FALSE(firstTrace->ended.load());
    firstTrace->openEnd();
    ASSERT_TRUE(waitFor([&]() { return first.expired(); }));
    EXPECT_TRUE(firstTrace->ended.load());
    EXPECT_EQ(firstTrace->destroyedOn.load(), firstTrace->ranOn)
        << "let go of on the thread that ran it";

    secondSession.lock()->stop();
    ASSERT_TRUE(waitFor([&]() { return secondSession.expired(); }));
    // Once every thread made so far waits for work (none is on its way):
    ASSERT_TRUE(
        waitFor([&]() { return pool->getImpl()->idleCount() == pool->getImpl()->threadCount(); }));
    const std::size_t made = pool->getImpl()->threadCount();
    for (int i = 0; i < 20; ++i) {
        std::weak_ptr<QXBase> session;
        auto trace = std::make_shared<Trace>();
        {
            auto facade = std::make_shared<Facade>(root.workerCarrier, trace);
            session = facade;
            pool->getImpl()->run(std::move(facade));
        }
        ASSERT_TRUE(waitFor([&]() { return trace->ran.load(); }));
        session.lock()->stop();
        ASSERT_TRUE(waitFor([&]() { return session.expired(); }));
    }
    EXPECT_EQ(pool->getImpl()->threadCount(), made) << "threads made for sessions one by one";
}

// The pool's stop reaches every session it runs, and it ends once they have: also a session
// handed over while the stop comes down (it is stopped as the pool ends, not run for good and
// waited for). A session handed over after the pool has ended is finished at once, on the
// caller's thread, without running: the server is going down.
TEST_F(SessionThreadsTest, AStopEndsEverySessionHandedOverAlsoWhileItComesAndAfterItEndsAtOnce) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto running = handOver();
        ASSERT_TRUE(waitFor([&]() { return running->ran.load(); }));
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            pool->stop();
            stopped = true;
        });
        // Handed over while the stop comes down, as many as a listener's batches could bring
        // (not without bound: a stopper thread the system leaves waiting would pile up sessions
        // without limit).
        std::vector<std::shared_ptr<Trace>> handed;
        while ((!stopped && handed.size() < 512) || handed.size() < 3) {
            handed.push_back(handOver());
        }
        stopper.join();
        ASSERT_TRUE(waitFor([&]() { return pool->isFinished(); }))
            << "a session handed over during the stop kept the pool running";
        EXPECT_TRUE(running->ended.load());

        auto late = std::make_shared<Trace>();
        std::weak_ptr<QXBase> lateSession;
        {
            auto facade = std::make_shared<Facade>(root.workerCarrier, late);
            lateSession = facade;
            pool->getImpl()->run(std::move(facade));
        }
        EXPECT_TRUE(lateSession.expired()) << "kept after the pool ended";
        EXPECT_FALSE(late->ran.load());
        EXPECT_EQ(late->destroyedOn.load(), std::this_thread::get_id());

        pool = std::make_shared<SessionThreads>(root.workerCarrier, 64);
        pool->start();
    }
}

}  // namespace
}  // namespace trlab
