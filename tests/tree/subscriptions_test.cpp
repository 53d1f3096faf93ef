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

// A change whose poster gives up after the dispatcher has applied part of it returns at its
// deadline, without waiting for a pass; what was applied is undone at the next passes, before
// anything else of the same session: a change it posts meanwhile waits for the undo, and so does
// its leaving. Once undone, a client told that its subscription (or unsubscription) failed finds
// its subscriptions as they were, those made before and other sessions' included. The passes
// are run by hand, so that nothing here depends on when a thread runs.
TEST_F(SubscriptionsTest, AChangeGivenUpPartWayReturnsAtOnceAndIsUndoneBeforeTheSessionsNext) {
    constexpr int kDemods = 700;  // 2101 endpoints, more than a pass takes
    TestDevice& large = makeDevice(5678, kDemods);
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
    enum class Next { Nothing, SubscribeAll, Leave };
    struct Case {
        const char* name;
        int demodsBefore;     // the large instrument's first demodulators subscribed before
                              // (kDemods: the whole instrument)
        bool elsewhere;       // the other instrument's DEMODS/1 subscribed before too
        std::int32_t flag;    // the change given up, to the whole large instrument
        Next next;            // what the session does once the change returned
        bool dispatcherEnds;  // the passes end with the dispatcher's thread, after one
    };
    // Leaving: everything the session had is taken off in the first pass, so that its leave,
    // were it not to wait, would be done before the undo that puts it back.
    const Case cases[] = {
        {"subscribe", 1, true, 1, Next::Nothing, false},
        {"unsubscribe", kDemods, true, 0, Next::Nothing, false},
        {"subscribe, then again", 1, true, 1, Next::SubscribeAll, false},
        {"subscribe, then again, the dispatcher ending", 1, true, 1, Next::SubscribeAll, true},
        {"unsubscribe, then leaving", 100, false, 0, Next::Leave, false},
    };
    stepSubscriptionClockByHand();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Subscriber a;
        Subscriber other;
        addSubscriber(&a);
        addSubscriber(&other);
        NodeSet before{large.tree->node};
        std::size_t entriesBefore = all;
        if (c.demodsBefore < kDemods) {
            before = NodeSet{};
            for (int i = 0; i < c.demodsBefore; ++i) {
                before.insert(large.node("DEMODS/" + std::to_string(i)));
            }
            entriesBefore = 3 * static_cast<std::size_t>(c.demodsBefore);
        }
        ASSERT_EQ(DispatcherSubscribe(&a, before, 1), QX_SUCCESS);
        ASSERT_EQ(DispatcherSubscribe(&other, DispatcherFindNodes("", "dev5678"), 1), QX_SUCCESS);
        if (c.elsewhere) {
            ASSERT_EQ(DispatcherSubscribe(&a, DispatcherFindNodes("", "dev1234/demods/1"), 1),
                      QX_SUCCESS);
        }
        const std::size_t noted = subscribedOf(&a);

        takeChanges();
        std::atomic<bool> returned{false};
        QXResult_enum result = QX_SUCCESS;
        std::thread client([&] {
            result = DispatcherSubscribe(&a, NodeSet{large.tree->node}, c.flag);
            returned = true;
        });
        ASSERT_TRUE(untilPosted(1));
        EXPECT_TRUE(applyChanges()) << "all applied in the first pass";
        const std::size_t partWay = entriesOnLarge(&a);
        EXPECT_NE(partWay, entriesBefore) << "nothing applied in the first pass";

        // Its answer comes at the deadline, though no pass has undone anything yet.
        passSubscriptionDeadlines();
        EXPECT_TRUE(until([&] { return returned.load(); })) << "waited for the undo";
        EXPECT_EQ(entriesOnLarge(&a), partWay);

        std::atomic<bool> nextReturned{false};
        QXResult_enum nextResult = QX_SUCCESS;
        std::thread next([&] {
            if (c.next == Next::SubscribeAll) {
                nextResult = DispatcherSubscribe(&a, NodeSet{large.tree->node}, 1);
            } else if (c.next == Next::Leave) {
                nextResult = DispatcherRemoveSubscriber(&a);
            }
            nextReturned = true;
        });
        if (c.next != Next::Nothing) {
            EXPECT_TRUE(untilPosted(2));
        }
        if (c.dispatcherEnds) {
            applyChanges();
            DispatcherStopTakingSubscriptionChanges();
        }
        while (applyChanges()) {
        }
        client.join();
        next.join();
        EXPECT_EQ(result, QX_ERROR_TIMEOUT);
        EXPECT_EQ(nextResult, QX_SUCCESS);
        switch (c.next) {
            case Next::Nothing:
                EXPECT_EQ(entriesOnLarge(&a), entriesBefore);
                EXPECT_EQ(subscribedOf(&a), noted);
                EXPECT_EQ(entries("DEMODS/1/RATE", &a), 1u);
                break;
            case Next::SubscribeAll:
                EXPECT_EQ(entriesOnLarge(&a), all);
                EXPECT_EQ(subscribedOf(&a), all + 3);
                EXPECT_EQ(entries("DEMODS/1/RATE", &a), 1u);
                break;
            case Next::Leave:
                EXPECT_EQ(entriesOnLarge(&a), 0u);
                EXPECT_EQ(subscribedOf(&a), 0u);
                EXPECT_EQ(entries("DEMODS/1/RATE", &a), 0u);
                break;
        }
        EXPECT_EQ(entriesOnLarge(&other), all);
        EXPECT_EQ(postedChanges(), 0u);

        DispatcherStopTakingSubscriptionChanges();
        if (c.next != Next::Leave) {
            EXPECT_EQ(DispatcherRemoveSubscriber(&a), QX_SUCCESS);
        }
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
