#include "tree/subscriptions.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "tree/path_resolution.h"
#include "tree_fixture.h"

namespace trlab::test {
namespace {

class SubscriptionsTest : public TreeFixture {
  protected:
    void SetUp() override { device_ = &makeDevice(1234, 2); }

    std::size_t entries(const std::string& path, Subscriber* subscriber) const {
        const auto& list = device_->node(path)->endpoint()->subscribers;
        return static_cast<std::size_t>(std::count(list.begin(), list.end(), subscriber));
    }

    TestDevice* device_ = nullptr;
};

TEST_F(SubscriptionsTest, SubscribingCoversTheSubtreeOnceAndUnsubscribingRemovesIt) {
    Subscriber a;
    Subscriber b;
    addSubscriber(&a);
    addSubscriber(&b);
    const NodeSet demod0 = DispatcherFindNodes("", "dev1234/demods/0");
    EXPECT_EQ(DispatcherSubscribe(&a, demod0, 1), QX_SUCCESS);
    EXPECT_EQ(DispatcherSubscribe(&a, demod0, 1), QX_SUCCESS);
    EXPECT_EQ(DispatcherSubscribe(&b, DispatcherFindNodes("", "dev1234/demods/0/rate"), 1),
              QX_SUCCESS);
    for (const char* path : {"DEMODS/0/RATE", "DEMODS/0/ORDER", "DEMODS/0/SAMPLE"}) {
        EXPECT_EQ(entries(path, &a), 1u) << path;
    }
    EXPECT_EQ(entries("DEMODS/1/RATE", &a), 0u);
    // Entries keep the order of subscription.
    const auto& rate = device_->node("DEMODS/0/RATE")->endpoint()->subscribers;
    EXPECT_EQ(rate.front(), &a);
    EXPECT_EQ(rate.back(), &b);

    EXPECT_EQ(DispatcherSubscribe(&a, demod0, 0), QX_SUCCESS);
    EXPECT_EQ(entries("DEMODS/0/RATE", &a), 0u);
    EXPECT_EQ(entries("DEMODS/0/RATE", &b), 1u);
    // Unsubscribing what was never subscribed, or a set without endpoints, does nothing.
    EXPECT_EQ(DispatcherSubscribe(&a, demod0, 0), QX_SUCCESS);
    EXPECT_EQ(DispatcherSubscribe(&a, NodeSet{}, 1), QX_SUCCESS);
}

TEST_F(SubscriptionsTest, RemovingASessionLeavesNoEntryAnywhere) {
    Subscriber a;
    Subscriber b;
    addSubscriber(&a);
    addSubscriber(&b);
    DispatcherSubscribe(&a, DispatcherFindNodes("", "dev1234"), 1);
    DispatcherSubscribe(&b, DispatcherFindNodes("", "dev1234"), 1);
    EXPECT_EQ(DispatcherRemoveSubscriber(&a), QX_SUCCESS);
    for (const auto& [id, endpoint] : device_->tree->endpoints) {
        EXPECT_EQ(std::count(endpoint->subscribers.begin(), endpoint->subscribers.end(), &a), 0);
        EXPECT_EQ(std::count(endpoint->subscribers.begin(), endpoint->subscribers.end(), &b), 1);
    }
    const auto& list = dispatchState().subscriberList;
    EXPECT_EQ(std::count(list.begin(), list.end(), &a), 0);
    EXPECT_EQ(std::count(list.begin(), list.end(), &b), 1);
}

// The endpoints each subscriber is subscribed to are noted, so that leaving visits those
// alone; an instrument that leaves takes its endpoints off the note (plugged again and again,
// it must not grow), and leaving then visits the other instrument's.
TEST_F(SubscriptionsTest, AnInstrumentThatLeavesIsForgottenByItsSubscribers) {
    TestDevice& other = makeDevice(5678, 1);
    Subscriber a;
    addSubscriber(&a);
    ASSERT_EQ(DispatcherSubscribe(&a, DispatcherFindNodes("", "dev1234"), 1), QX_SUCCESS);
    ASSERT_EQ(DispatcherSubscribe(&a, DispatcherFindNodes("", "dev5678"), 1), QX_SUCCESS);
    const auto& subscribed = dispatchState().subscribedEndpoints;
    ASSERT_EQ(subscribed.at(&a).size(),
              device_->tree->endpoints.size() + other.tree->endpoints.size());

    { DispatcherTreeRemover leaves(device_->tree); }
    EXPECT_EQ(subscribed.at(&a).size(), other.tree->endpoints.size());
    EXPECT_EQ(DispatcherRemoveSubscriber(&a), QX_SUCCESS);
    EXPECT_EQ(subscribed.count(&a), 0u);
    for (const auto& [id, endpoint] : other.tree->endpoints) {
        EXPECT_EQ(std::count(endpoint->subscribers.begin(), endpoint->subscribers.end(), &a), 0);
    }
}

TEST_F(SubscriptionsTest, ATimeOutCancelsTheRestAndKeepsWhatWasDone) {
    dispatchState().subscribeLockTimeout = std::chrono::milliseconds(20);
    Subscriber a;
    addSubscriber(&a);
    ASSERT_EQ(DispatcherSubscribe(&a, DispatcherFindNodes("", "dev1234/demods/0"), 1), QX_SUCCESS);

    std::promise<void> held;
    std::promise<void> release;
    std::thread blocker([&] {
        std::lock_guard guard(treesLock());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    const auto result = DispatcherSubscribe(&a, DispatcherFindNodes("", "dev1234/demods/*"), 1);
    release.set_value();
    blocker.join();

    EXPECT_EQ(result, QX_ERROR_TIMEOUT);
    EXPECT_EQ(entries("DEMODS/0/RATE", &a), 1u);
    EXPECT_EQ(entries("DEMODS/1/RATE", &a), 0u);
}

}  // namespace
}  // namespace trlab::test
