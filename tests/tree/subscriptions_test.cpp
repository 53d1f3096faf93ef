#include "tree/subscriptions.h"

#include <gtest/gtest.h>

#include <atomic>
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

TEST_F(SubscriptionsTest, ATimeOutChangesNothingAndKeepsEarlierSubscriptions) {
    dispatchState().subscriptionTimeout = std::chrono::milliseconds(20);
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

// While the dispatcher's thread runs, a session's change waits for the passes that apply it: a
// bounded number of endpoints per pass, a slice of each change in turn, so that a subscription
// to a whole instrument keeps neither a pass nor a small change behind it waiting for all of
// its endpoints.
TEST_F(SubscriptionsTest, APostedChangeIsAppliedInBoundedSlicesOverThePasses) {
    TestDevice& large = makeDevice(5678, 1000);  // 3001 endpoints, more than a pass takes
    const std::size_t all = large.tree->endpoints.size();
    Subscriber whole;
    Subscriber small;
    addSubscriber(&whole);
    addSubscriber(&small);
    const auto subscribedOf = [&](const Subscriber* s) {
        std::lock_guard trees(treesLock());
        const auto& noted = dispatchState().subscribedEndpoints;
        return noted.count(s) == 0 ? std::size_t{0} : noted.at(s).size();
    };
    takeChanges();
    std::atomic<bool> wholeReturned{false};
    std::thread wholeClient([&] {
        EXPECT_EQ(DispatcherSubscribe(&whole, NodeSet{large.tree->node}, 1), QX_SUCCESS);
        wholeReturned = true;
    });
    ASSERT_TRUE(untilPosted(1));
    std::atomic<bool> smallReturned{false};
    std::thread smallClient([&] {
        EXPECT_EQ(DispatcherSubscribe(&small, DispatcherFindNodes("", "dev1234/demods/0/rate"), 1),
                  QX_SUCCESS);
        smallReturned = true;
    });
    ASSERT_TRUE(untilPosted(2));
    EXPECT_EQ(subscribedOf(&whole), 0u) << "applied before a pass";

    EXPECT_TRUE(applyChanges());
    smallClient.join();  // applied in the first pass, behind the whole instrument's first slice
    EXPECT_EQ(entries("DEMODS/0/RATE", &small), 1u);
    const std::size_t afterOne = subscribedOf(&whole);
    EXPECT_GT(afterOne, 0u);
    EXPECT_LT(afterOne, all);
    EXPECT_FALSE(wholeReturned.load()) << "returned before its change was applied";

    while (applyChanges()) {
    }
    wholeClient.join();
    EXPECT_EQ(subscribedOf(&whole), all);
}

// A change the dispatcher does not apply in time is given up: its poster gets the time-out,
// and what was not applied never is, even when a pass comes later.
TEST_F(SubscriptionsTest, APostedChangeNotAppliedInTimeIsGivenUp) {
    dispatchState().subscriptionTimeout = std::chrono::milliseconds(20);
    Subscriber a;
    addSubscriber(&a);
    takeChanges();
    EXPECT_EQ(DispatcherSubscribe(&a, DispatcherFindNodes("", "dev1234"), 1), QX_ERROR_TIMEOUT);
    EXPECT_FALSE(applyChanges());
    EXPECT_EQ(entries("DEMODS/0/RATE", &a), 0u);
    EXPECT_EQ(postedChanges(), 0u);
}

// A change whose poster gives up after the dispatcher has applied part of it is undone before
// the poster returns: a client told that its subscription (or unsubscription) failed finds its
// subscriptions as they were, those made before and other sessions' included.
TEST_F(SubscriptionsTest, AChangeGivenUpPartWayIsUndoneBeforeItsPosterReturns) {
    TestDevice& large = makeDevice(5678, 1000);  // 3001 endpoints, more than a pass takes
    const std::size_t all = large.tree->endpoints.size();
    const auto subscribedOf = [&](const Subscriber* s) {
        std::lock_guard trees(treesLock());
        const auto& noted = dispatchState().subscribedEndpoints;
        return noted.count(s) == 0 ? std::size_t{0} : noted.at(s).size();
    };
    const auto entriesOnLarge = [&](const Subscriber* s) {
        std::lock_guard trees(treesLock());
        std::size_t count = 0;
        for (const auto& [id, endpoint] : large.tree->endpoints) {
            count += static_cast<std::size_t>(
                std::count(endpoint->subscribers.begin(), endpoint->subscribers.end(), s));
        }
        return count;
    };
    struct Case {
        const char* name;
        const char* before;  // what the session subscribed to before the change
        std::int32_t flag;
        std::size_t entriesBefore;
        bool dispatcherEnds;  // undone as the dispatcher's thread ends, not by a pass
    };
    const Case cases[] = {
        {"subscribe", "dev5678/demods/0", 1, 3, false},
        {"unsubscribe", "dev5678", 0, all, false},
        {"subscribe, the dispatcher ending", "dev5678/demods/0", 1, 3, true},
    };
    stepSubscriptionClockByHand();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Subscriber a;
        Subscriber other;
        addSubscriber(&a);
        addSubscriber(&other);
        ASSERT_EQ(DispatcherSubscribe(&a, DispatcherFindNodes("", c.before), 1), QX_SUCCESS);
        ASSERT_EQ(DispatcherSubscribe(&other, DispatcherFindNodes("", "dev5678"), 1), QX_SUCCESS);
        ASSERT_EQ(DispatcherSubscribe(&a, DispatcherFindNodes("", "dev1234/demods/1"), 1),
                  QX_SUCCESS);
        const std::size_t noted = subscribedOf(&a);

        takeChanges();
        std::atomic<bool> returned{false};
        QXResult_enum result = QX_SUCCESS;
        std::thread client([&] {
            result = DispatcherSubscribe(&a, NodeSet{large.tree->node}, c.flag);
            returned = true;
        });
        ASSERT_TRUE(untilPosted(1));
        EXPECT_TRUE(applyChanges());
        const std::size_t partWay = entriesOnLarge(&a);
        EXPECT_NE(partWay, c.entriesBefore) << "nothing applied in the first pass";
        EXPECT_NE(partWay, c.flag == 1 ? all : 0u) << "all applied in the first pass";

        // A poster that gives up wakes the dispatcher to undo what it applied, and waits for
        // that; one that returned at once would be seen returned here.
        const std::uint64_t mark = dispatchState().dispatcherDoorbell->mark();
        passSubscriptionDeadlines();
        ASSERT_TRUE(untilGivenUp());
        ASSERT_TRUE(until([&] {
            return returned.load() || dispatchState().dispatcherDoorbell->mark() != mark;
        }));
        EXPECT_FALSE(returned.load()) << "returned before what was applied was undone";
        if (c.dispatcherEnds) {
            DispatcherStopTakingSubscriptionChanges();
        }
        while (applyChanges()) {
        }
        client.join();
        EXPECT_EQ(result, QX_ERROR_TIMEOUT);
        EXPECT_EQ(entriesOnLarge(&a), c.entriesBefore);
        EXPECT_EQ(subscribedOf(&a), noted);
        EXPECT_EQ(entries("DEMODS/1/RATE", &a), 1u);
        EXPECT_EQ(entriesOnLarge(&other), all);
        EXPECT_EQ(postedChanges(), 0u);

        // The session's next change starts from there.
        DispatcherStopTakingSubscriptionChanges();
        EXPECT_EQ(DispatcherRemoveSubscriber(&a), QX_SUCCESS);
        EXPECT_EQ(DispatcherRemoveSubscriber(&other), QX_SUCCESS);
        EXPECT_EQ(subscribedOf(&a), 0u);
    }
}

// The dispatcher's thread ends (the server goes down) while changes wait: they are applied as
// it stops, and later ones by their posters.
TEST_F(SubscriptionsTest, ChangesLeftWhenTheDispatcherStopsAreAppliedAllTheSame) {
    Subscriber a;
    addSubscriber(&a);
    takeChanges();
    std::thread client([&] {
        EXPECT_EQ(DispatcherSubscribe(&a, DispatcherFindNodes("", "dev1234"), 1), QX_SUCCESS);
    });
    ASSERT_TRUE(untilPosted(1));
    DispatcherStopTakingSubscriptionChanges();
    client.join();
    EXPECT_EQ(entries("DEMODS/1/SAMPLE", &a), 1u);
    EXPECT_EQ(DispatcherSubscribe(&a, DispatcherFindNodes("", "dev1234/demods/1"), 0), QX_SUCCESS);
    EXPECT_EQ(entries("DEMODS/1/SAMPLE", &a), 0u);
    EXPECT_EQ(DispatcherRemoveSubscriber(&a), QX_SUCCESS);
    EXPECT_EQ(entries("DEMODS/0/RATE", &a), 0u);
}

// A session that leaves waits until the dispatcher has taken it off its endpoints, however
// many, and only then off the subscriber list (where the dispatcher finds requesters).
TEST_F(SubscriptionsTest, ASessionLeavesOnceTheDispatcherHasTakenItOffEverything) {
    TestDevice& large = makeDevice(5678, 1000);
    Subscriber a;
    addSubscriber(&a);
    ASSERT_EQ(DispatcherSubscribe(&a, NodeSet{large.tree->node}, 1), QX_SUCCESS);
    ASSERT_EQ(DispatcherSubscribe(&a, DispatcherFindNodes("", "dev1234"), 1), QX_SUCCESS);
    const auto listed = [&] {
        std::lock_guard guard(dispatchState().subscriberListLock);
        const auto& list = dispatchState().subscriberList;
        return std::count(list.begin(), list.end(), &a) == 1;
    };
    takeChanges();
    std::atomic<bool> left{false};
    std::thread leaving([&] {
        EXPECT_EQ(DispatcherRemoveSubscriber(&a), QX_SUCCESS);
        left = true;
    });
    ASSERT_TRUE(untilPosted(1));
    EXPECT_TRUE(listed());
    EXPECT_EQ(entries("DEMODS/0/RATE", &a), 1u);
    while (applyChanges()) {
        EXPECT_FALSE(left.load()) << "left before it was off every endpoint";
    }
    leaving.join();
    EXPECT_FALSE(listed());
    for (const TestDevice* device : {device_, &large}) {
        for (const auto& [id, endpoint] : device->tree->endpoints) {
            EXPECT_EQ(std::count(endpoint->subscribers.begin(), endpoint->subscribers.end(), &a),
                      0);
        }
    }
    EXPECT_EQ(dispatchState().subscribedEndpoints.count(&a), 0u);
}

// A session that never subscribed is on no endpoint's list: it leaves at once, posting
// nothing and waiting for no pass (sessions that come, ask and go leave behind a busy
// dispatcher otherwise). One that subscribed once still waits, though it unsubscribed since.
TEST_F(SubscriptionsTest, ASessionThatNeverSubscribedLeavesWithoutAPass) {
    Subscriber subscribed;
    addSubscriber(&subscribed);
    ASSERT_EQ(DispatcherSubscribe(&subscribed, DispatcherFindNodes("", "dev1234"), 1), QX_SUCCESS);
    ASSERT_EQ(DispatcherSubscribe(&subscribed, DispatcherFindNodes("", "dev1234"), 0), QX_SUCCESS);
    Subscriber never;
    addSubscriber(&never);
    takeChanges();
    const auto leaves = [&](Subscriber* subscriber) {
        std::atomic<bool> left{false};
        std::thread leaving([&] {
            EXPECT_EQ(DispatcherRemoveSubscriber(subscriber), QX_SUCCESS);
            left = true;
        });
        while (!left.load() && postedChanges() == 0) {
            std::this_thread::yield();
        }
        const bool withoutPass = left.load() && postedChanges() == 0;
        while (!left.load()) {
            applyChanges();
            std::this_thread::yield();
        }
        leaving.join();
        return withoutPass;
    };
    EXPECT_TRUE(leaves(&never));
    EXPECT_FALSE(leaves(&subscribed));
    std::lock_guard guard(dispatchState().subscriberListLock);
    EXPECT_TRUE(dispatchState().subscriberList.empty());
}

}  // namespace
}  // namespace trlab::test
