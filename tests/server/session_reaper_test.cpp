#include "server/session_reaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "foundations/qx_base.h"
#include "server_test_support.h"

namespace trlab {
namespace {

using namespace testing_support;

// A finished worker that tells which thread let go of it.
class Ended : public impl::QXBaseImpl {
  public:
    Ended(exception::ExceptionCarrier& carrier, std::atomic<std::thread::id>& endedOn)
        : QXBaseImpl("Ended", carrier), endedOn_(endedOn) {}
    ~Ended() override { endedOn_.store(std::this_thread::get_id()); }
    void pre() override {}
    void run() override {}

  private:
    std::atomic<std::thread::id>& endedOn_;
};

class EndedFacade : public QXBase {
  public:
    EndedFacade(exception::ExceptionCarrier& carrier, std::atomic<std::thread::id>& endedOn)
        : QXBase(std::make_shared<Ended>(carrier, endedOn)) {}
    void pre() override {}
    void run() override {}
};

// Sessions handed over (by the listener) are let go of on the reaper's thread, not on the
// thread that hands them over, each time some are (its thread waits for nothing else).
TEST(SessionReaperTest, LetsGoOfEndedSessionsOnItsOwnThreadEachTimeSomeAreHandedOver) {
    ServerRootHolder root;
    auto reaper = std::make_shared<SessionReaper>(root.workerCarrier);
    reaper->start();
    for (int round = 0; round < 3; ++round) {
        std::atomic<std::thread::id> endedOn{};
        {
            std::vector<std::shared_ptr<QXBase>> ended;
            ended.push_back(std::make_shared<EndedFacade>(root.workerCarrier, endedOn));
            reaper->getImpl()->take(std::move(ended));
        }
        ASSERT_TRUE(waitFor([&]() { return endedOn.load() != std::thread::id(); }));
        EXPECT_NE(endedOn.load(), std::this_thread::get_id());
    }
    reaper->stop();
    ASSERT_TRUE(waitFor([&]() { return reaper->isFinished(); }));

    // Once its thread has ended it keeps nothing back: what is handed over then is done on
    // the caller's thread (the start of a new session, which the server waits for as it goes
    // down, used to wait for the reaper's destruction).
    bool done = false;
    reaper->getImpl()->hand([&]() { done = true; });
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace trlab
