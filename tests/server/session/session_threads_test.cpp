#include "server/session/session_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../../foundations/log_capture.h"
#include "foundations/log_summary.h"
#include "foundations/qx_base.h"
#include "foundations/thread_class.h"
#include "../server_test_support.h"

namespace trlab {
namespace {

using namespace testing_support;
using Pool = impl::SessionThreadsImpl;

// What a test session did, and gates its end (post) and its destruction wait at while the test
// holds them.
struct Trace {
    std::mutex lock;
    std::condition_variable opened;
    bool endHeld = false;
    bool destructionHeld = false;
    std::atomic<bool> ran{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> destroying{false};
    std::thread::id ranOn;
    impl::QXBaseImpl* worker = nullptr;  // the session's worker, for stopHeldAtDestruction
    std::atomic<std::thread::id> destroyedOn{};
    std::weak_ptr<QXBase> session;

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
    void holdDestruction() {
        std::lock_guard<std::mutex> hold(lock);
        destructionHeld = true;
    }
    void openDestruction() {
        {
            std::lock_guard<std::mutex> hold(lock);
            destructionHeld = false;
        }
        opened.notify_all();
    }
    // Its client left: the session ends (and its end waits while held).
    void stop() {
        if (auto alive = session.lock()) {
            alive->stop();
        }
    }
    // The same for a session whose destruction is held: stopped through its worker, which
    // lives until the gate opens, so that the caller never holds the session's last reference
    // (it would be destroyed, waiting at the gate, on the caller's thread).
    void stopHeldAtDestruction() { worker->stop(); }
};

// A session stand-in: runs until stopped, then ends (waiting at the trace's gate, as a
// session's teardown waits for the dispatcher).
class Worker : public impl::QXBaseImpl {
  public:
    Worker(exception::ExceptionCarrier& carrier, std::shared_ptr<Trace> trace)
        : QXBaseImpl("Session", carrier), trace_(std::move(trace)) {
        trace_->worker = this;
    }
    ~Worker() override {
        trace_->destroying = true;
        std::unique_lock<std::mutex> hold(trace_->lock);
        trace_->opened.wait(hold, [this] { return !trace_->destructionHeld; });
        trace_->destroyedOn = std::this_thread::get_id();
    }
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

// The pool's thread start, watched and steered by the test: it counts the tries, the starts
// still under way, the threads alive and those whose body has returned, can be told to refuse
// (as the system does when it has no thread left), holds each start until the gate is open and
// each thread's exit (after its body) while exits are held.
struct ThreadStarts {
    std::mutex lock;
    std::condition_variable changed;
    bool open = true;
    bool refuse = false;
    bool holdExit = false;
    int tries = 0;
    int underWay = 0;
    int alive = 0;
    int mostAlive = 0;
    int bodiesReturned = 0;

    static Pool::ThreadStart of(const std::shared_ptr<ThreadStarts>& starts) {
        return [starts](std::function<void()> body) { return starts->start(std::move(body)); };
    }
    std::thread start(std::function<void()> body) {
        {
            std::lock_guard<std::mutex> hold(lock);
            ++tries;
            if (refuse) {
                throw std::system_error(
                    std::make_error_code(std::errc::resource_unavailable_try_again),
                    "no thread left");
            }
            ++underWay;
            mostAlive = std::max(mostAlive, ++alive);
        }
        std::thread thread([this, body = std::move(body)] {
            body();
            std::unique_lock<std::mutex> hold(lock);
            ++bodiesReturned;
            changed.notify_all();
            changed.wait(hold, [this] { return !holdExit; });
            --alive;
            changed.notify_all();
        });
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return open; });
        --underWay;
        return thread;
    }
    void set(bool ThreadStarts::*flag, bool value) {
        {
            std::lock_guard<std::mutex> hold(lock);
            this->*flag = value;
        }
        changed.notify_all();
    }
    int get(int ThreadStarts::*count) {
        std::lock_guard<std::mutex> hold(lock);
        return this->*count;
    }
};

class SessionThreadsTest : public ::testing::Test {
  protected:
    void TearDown() override { stopPool(); }
    // A pool of at most `most` threads whose threads `starts` makes (with `settings`; by
    // default no thread ends for want of work while a test runs, however slowly).
    void startPool(std::size_t most, Pool::Settings settings = {std::chrono::hours(1)}) {
        settings.startThread = ThreadStarts::of(starts);
        pool = std::make_shared<SessionThreads>(root.workerCarrier, most, std::move(settings));
        pool->start();
    }
    // Stops the pool; the next one's starts are counted afresh.
    void stopPool() {
        if (pool) {
            starts->set(&ThreadStarts::open, true);
            starts->set(&ThreadStarts::holdExit, false);
            pool->stop();
            EXPECT_TRUE(waitFor([&]() { return pool->isFinished(); }));
            pool.reset();
        }
        starts = std::make_shared<ThreadStarts>();
    }
    // A session handed to the pool; the pool holds it from then on.
    std::shared_ptr<Trace> handOver() {
        auto trace = std::make_shared<Trace>();
        auto facade = std::make_shared<Facade>(root.workerCarrier, trace);
        trace->session = facade;
        pool->getImpl()->run(std::move(facade));
        return trace;
    }
    std::vector<std::shared_ptr<Trace>> handOver(int count) {
        std::vector<std::shared_ptr<Trace>> traces;
        for (int i = 0; i < count; ++i) {
            traces.push_back(handOver());
        }
        return traces;
    }
    static bool allRan(const std::vector<std::shared_ptr<Trace>>& traces) {
        return std::all_of(traces.begin(), traces.end(), [](const auto& t) { return t->ran.load(); });
    }
    static int running(const std::vector<std::shared_ptr<Trace>>& traces) {
        return static_cast<int>(std::count_if(traces.begin(), traces.end(), [](const auto& t) {
            return t->ran.load() && !t->session.expired();
        }));
    }
    std::size_t threads() { return pool->getImpl()->threadCount(); }
    std::size_t idle() { return pool->getImpl()->idleCount(); }

    ServerRootHolder root;
    std::shared_ptr<ThreadStarts> starts = std::make_shared<ThreadStarts>();
    std::shared_ptr<SessionThreads> pool;
};

// A session runs on a thread of the pool, ends there and is let go of there. A session whose end
// waits (as a teardown waits for the dispatcher's pass) holds up no other session's start; and
// sessions that come one after another run on threads kept from before: the pool makes no
// thread, and joins none, for each.
TEST_F(SessionThreadsTest, SessionsRunOnKeptThreadsAndNoneWaitsForAnothersEnd) {
    startPool(64);
    auto first = handOver();
    ASSERT_TRUE(waitFor([&]() { return first->ran.load(); }));
    EXPECT_NE(first->ranOn, std::this_thread::get_id());
    first->holdEnd();
    first->stop();

    auto second = handOver();
    EXPECT_TRUE(waitFor([&]() { return second->ran.load(); }))
        << "a new session waited for another's end";
    EXPECT_FALSE(first->ended.load());
    // The spare made beside the two (from then on a session that waits finds them).
    ASSERT_TRUE(waitFor([&]() { return idle() >= Pool::kSpare; }));
    first->openEnd();
    // Its facade goes before its worker, whose destructor records the thread.
    ASSERT_TRUE(waitFor([&]() { return first->destroyedOn.load() != std::thread::id{}; }));
    EXPECT_TRUE(first->ended.load());
    EXPECT_EQ(first->destroyedOn.load(), first->ranOn) << "let go of on the thread that ran it";

    second->stop();
    ASSERT_TRUE(waitFor([&]() { return second->session.expired(); }));
    // Once every thread made so far waits for work (none is on its way):
    ASSERT_TRUE(waitFor([&]() { return idle() == threads(); }));
    const int tries = starts->get(&ThreadStarts::tries);
    for (int i = 0; i < 20; ++i) {
        auto trace = handOver();
        ASSERT_TRUE(waitFor([&]() { return trace->ran.load(); }));
        trace->stop();
        // Ended, and its thread back (with what its worker's destructor does):
        ASSERT_TRUE(waitFor([&]() { return idle() == threads(); }));
        EXPECT_NE(trace->destroyedOn.load(), std::thread::id{});
    }
    EXPECT_EQ(starts->get(&ThreadStarts::tries), tries) << "threads made for sessions one by one";
}

// A burst's sessions are taken while its threads are still being made: a new thread takes a
// waiting session before anything else, and no thread but the pool's own makes threads. Here
// the pool's thread stays held in its first start, so the one thread it made is all there is:
// it runs the burst's sessions one after another as each ends.
TEST_F(SessionThreadsTest, ABurstsSessionsAreTakenWhileItsThreadsAreStillBeingMade) {
    starts->set(&ThreadStarts::open, false);
    startPool(64);
    auto burst = handOver(6);
    for (auto& trace : burst) {
        ASSERT_TRUE(waitFor([&]() { return trace->ran.load(); }))
            << "a session waited behind a thread start";
        trace->stop();
    }
    EXPECT_EQ(starts->get(&ThreadStarts::tries), 1) << "a thread made threads of its own";
    EXPECT_EQ(starts->get(&ThreadStarts::underWay), 1);
}

// A thread whose session's run has ended counts as free while it lets go of the session (here
// held there): sessions it will take in a moment get no thread of their own.
TEST_F(SessionThreadsTest, NoThreadIsMadeForSessionsThatThreadsAboutToBeFreeWillTake) {
    startPool(64);
    ASSERT_TRUE(waitFor([&]() { return idle() == Pool::kSpare; }));
    auto first = handOver(static_cast<int>(Pool::kSpare));
    ASSERT_TRUE(waitFor([&]() { return allRan(first); }));
    // The spare made again beside them.
    ASSERT_TRUE(waitFor([&]() { return idle() == Pool::kSpare; }));
    const int tries = starts->get(&ThreadStarts::tries);
    for (auto& trace : first) {
        trace->holdDestruction();
        trace->stopHeldAtDestruction();
    }
    ASSERT_TRUE(waitFor([&]() {
        return std::all_of(first.begin(), first.end(),
                           [](const auto& t) { return t->destroying.load(); });
    }));
    // The spare take half as many sessions; the threads letting go stand for the spare.
    auto second = handOver(static_cast<int>(Pool::kSpare / 2));
    ASSERT_TRUE(waitFor([&]() { return allRan(second); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(starts->get(&ThreadStarts::tries), tries) << "threads made beside ones about free";
    for (auto& trace : first) {
        trace->openDestruction();
    }
    for (auto& trace : second) {
        trace->stop();
    }
    ASSERT_TRUE(waitFor([&]() { return idle() == threads(); }));
    EXPECT_EQ(starts->get(&ThreadStarts::tries), tries);
}

// The pool makes no more threads than its bound, whatever waits: sessions beyond it wait for a
// thread another one frees, and all run in the end.
TEST_F(SessionThreadsTest, NoMoreThreadsThanItsBoundAndWaitingSessionsRunAsThreadsFree) {
    constexpr int kMost = 4;
    startPool(kMost);
    auto sessions = handOver(10);
    ASSERT_TRUE(waitFor([&]() { return running(sessions) == kMost; }));
    while (!allRan(sessions)) {
        EXPECT_LE(running(sessions), kMost);
        for (auto& trace : sessions) {
            if (trace->ran.load()) {
                trace->stop();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_LE(starts->get(&ThreadStarts::mostAlive), kMost);
    }
    EXPECT_LE(threads(), static_cast<std::size_t>(kMost));
    EXPECT_LE(starts->get(&ThreadStarts::mostAlive), kMost);
}

// After a burst, the threads beyond the spare end once idle for the keep-alive; the spare stay,
// and the next burst is served as the first was.
TEST_F(SessionThreadsTest, ThreadsBeyondTheSpareEndAfterTheKeepAliveAndTheSpareStay) {
    constexpr auto kKeepAlive = std::chrono::milliseconds(20);
    startPool(64, Pool::Settings{kKeepAlive});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto burst = handOver(30);
        ASSERT_TRUE(waitFor([&]() { return running(burst) == 30; }));
        ASSERT_TRUE(waitFor([&]() { return threads() == 30 + Pool::kSpare; }));
        for (auto& trace : burst) {
            trace->stop();
        }
        const auto spareOnly = [&]() {
            return threads() == Pool::kSpare && idle() == Pool::kSpare &&
                   starts->get(&ThreadStarts::alive) == static_cast<int>(Pool::kSpare);
        };
        EXPECT_TRUE(waitFor(spareOnly)) << threads() << " threads, "
                                        << starts->get(&ThreadStarts::alive) << " alive";
        // Many keep-alives later the spare are still there.
        std::this_thread::sleep_for(kKeepAlive * 10);
        EXPECT_TRUE(spareOnly()) << threads() << " threads, " << idle() << " idle";
    }
}

// A thread that ended for want of work is counted until it has been joined: what it held goes
// back to the system with its exit, and the memory give-back follows the count.
TEST_F(SessionThreadsTest, AnEndedThreadIsCountedUntilItIsJoined) {
    constexpr int kBurst = 6;
    startPool(64, Pool::Settings{std::chrono::milliseconds(20)});
    auto burst = handOver(kBurst);
    ASSERT_TRUE(waitFor([&]() { return running(burst) == kBurst; }));
    ASSERT_TRUE(waitFor([&]() { return threads() == kBurst + Pool::kSpare; }));
    starts->set(&ThreadStarts::holdExit, true);
    for (auto& trace : burst) {
        trace->stop();
    }
    // Their bodies have returned (they ended for want of work), their exits are held.
    ASSERT_TRUE(waitFor([&]() { return starts->get(&ThreadStarts::bodiesReturned) == kBurst; }));
    EXPECT_EQ(threads(), kBurst + Pool::kSpare) << "counted before it was joined";
    starts->set(&ThreadStarts::holdExit, false);
    EXPECT_TRUE(waitFor([&]() { return threads() == Pool::kSpare; }));
}

// A thread the system refuses is tried again on the pool's clock, not at each new session, and
// its line is summed; once threads can be had again, the sessions that waited run.
TEST_F(SessionThreadsTest, ARefusedThreadIsTriedAgainOnItsOwnClockWithASummedLine) {
    testing::LogCapture capture(logging::warning);
    ProcessLogSummary().clear();
    const auto lines = [&]() {
        int n = 0;
        for (const auto& line : capture.consoleLines()) {
            n += line.find("Can't make a thread for client sessions") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    starts->set(&ThreadStarts::refuse, true);
    startPool(64, Pool::Settings{Pool::kKeepAlive, std::chrono::hours(1)});
    ASSERT_TRUE(waitFor([&]() { return starts->get(&ThreadStarts::tries) == 1; }));
    // The refusal's line comes after the try.
    ASSERT_TRUE(waitFor([&]() { return lines() == 1; }));
    auto waiting = handOver(20);
    // Each session asks for a thread; none hastens the next try.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(starts->get(&ThreadStarts::tries), 1);
    EXPECT_EQ(lines(), 1);
    EXPECT_EQ(running(waiting), 0);
    stopPool();

    // Tried again every millisecond, refused every time: the lines are summed (a line per try
    // would be 30). The wait is long: on a machine whose cores other processes hold at a
    // higher priority, this test's threads may get a hundredth of a core.
    starts->set(&ThreadStarts::refuse, true);
    startPool(64, Pool::Settings{Pool::kKeepAlive, std::chrono::milliseconds(1)});
    waiting = handOver(20);
    ASSERT_TRUE(waitFor([&]() { return starts->get(&ThreadStarts::tries) >= 30; },
                        std::chrono::seconds(120)));
    EXPECT_LT(lines(), 10) << starts->get(&ThreadStarts::tries) << " tries";
    starts->set(&ThreadStarts::refuse, false);
    EXPECT_TRUE(waitFor([&]() { return running(waiting) == 20; }, std::chrono::seconds(120)));
    for (auto& trace : waiting) {
        trace->stop();
    }
    stopPool();
}

// The pool's stop reaches every session it runs, and it ends once they have: also a session
// handed over while the stop comes down (it is stopped as the pool ends, not run for good and
// waited for). A session handed over after the pool has ended is finished at once, on the
// caller's thread, without running: the server is going down.
TEST_F(SessionThreadsTest, AStopEndsEverySessionHandedOverAlsoWhileItComesAndAfterItEndsAtOnce) {
    startPool(64);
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

        auto late = handOver();
        EXPECT_TRUE(late->session.expired()) << "kept after the pool ended";
        EXPECT_FALSE(late->ran.load());
        EXPECT_EQ(late->destroyedOn.load(), std::this_thread::get_id());

        startPool(64);
    }
}

}  // namespace
}  // namespace trlab
