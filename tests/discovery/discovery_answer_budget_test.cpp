// The answer budget with a clock moved by hand: each sender's share, the responder's rate,
// the order in which waiting answers go out, and the bounds on what it remembers.
#include "discovery/discovery_answer_budget.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace trlab {
namespace {

constexpr std::int64_t ms = 1'000'000;

int admitted(DiscoveryAnswerBudget& budget, const std::string& sender, std::int64_t now,
             int asks) {
    int count = 0;
    for (int i = 0; i < asks; ++i) {
        count += budget.admit(sender, now) ? 1 : 0;
    }
    return count;
}

// A request that would be answered, handled as the responder does: admitted, then queued.
bool offer(DiscoveryAnswerBudget& budget, const std::string& sender, std::int64_t now) {
    if (!budget.admit(sender, now)) {
        return false;
    }
    budget.queue({sender, 1, "answer to " + sender, false}, now);
    return true;
}

// The senders of the answers that go out at `now`, in order.
std::vector<std::string> sent(DiscoveryAnswerBudget& budget, std::int64_t now) {
    std::vector<std::string> senders;
    while (const auto answer = budget.next(now)) {
        senders.push_back(answer->sender);
    }
    return senders;
}

TEST(DiscoveryAnswerBudget, OneSenderHasAFewRequestsASecondAdmittedWhateverItSends) {
    DiscoveryAnswerBudget budget;  // 4 at once, then one every 500 ms
    EXPECT_EQ(admitted(budget, "10.0.0.9", 0, 1000), 4);
    EXPECT_EQ(admitted(budget, "10.0.0.9", 499 * ms, 1000), 0);
    EXPECT_EQ(admitted(budget, "10.0.0.9", 500 * ms, 1000), 1);
    // A whole second of flooding, one request per millisecond: two admitted.
    int second = 0;
    for (std::int64_t t = 501; t <= 1500; ++t) {
        second += admitted(budget, "10.0.0.9", t * ms, 1);
    }
    EXPECT_EQ(second, 2);
    // Others are not held back by it.
    EXPECT_EQ(admitted(budget, "10.0.0.10", 1500 * ms, 1), 1);
    // Quiet long enough, the sender has its full share again.
    EXPECT_EQ(admitted(budget, "10.0.0.9", 10'000 * ms, 1000), 4);
}

TEST(DiscoveryAnswerBudget, TheResponderKeepsItsRateAndItsQueueBound) {
    DiscoveryAnswerBudget budget;  // 10 at once, then one every 50 ms; 32 wait
    int queued = 0;
    for (int i = 0; i < 40; ++i) {
        queued += offer(budget, "10.0.1." + std::to_string(i), 0) ? 1 : 0;
    }
    EXPECT_EQ(queued, 32);  // new senders alike: the later ones find no room
    EXPECT_EQ(sent(budget, 0).size(), 10u);
    EXPECT_TRUE(sent(budget, 49 * ms).empty());
    // Over the next second, looked at every millisecond: 20 answers.
    std::size_t second = 0;
    for (std::int64_t t = 50; t < 1050; ++t) {
        second += sent(budget, t * ms).size();
    }
    EXPECT_EQ(second, 20u);
    // The last two waited longer than a client waits: dropped, not sent.
    EXPECT_EQ(budget.waiting(), 2u);
    EXPECT_TRUE(sent(budget, 1501 * ms).empty());
    EXPECT_EQ(budget.waiting(), 0u);
}

// Who goes first: a sender never answered before one answered, the one answered longest
// ago first, one never heard from before one that asked before, and otherwise arrival order.
TEST(DiscoveryAnswerBudget, WaitingAnswersGoToTheLeastServedSendersFirst) {
    DiscoveryAnswerLimits limits;
    limits.burst = 1;  // one answer every 50 ms
    DiscoveryAnswerBudget budget(limits);
    ASSERT_TRUE(offer(budget, "answered", 0));
    EXPECT_EQ(sent(budget, 0), (std::vector<std::string>{"answered"}));

    ASSERT_TRUE(budget.admit("heard", 1 * ms));  // heard from, its answer never queued
    ASSERT_TRUE(offer(budget, "twice", 2 * ms));
    ASSERT_TRUE(offer(budget, "answered", 3 * ms));
    ASSERT_TRUE(offer(budget, "twice", 4 * ms));
    ASSERT_TRUE(offer(budget, "new", 5 * ms));
    ASSERT_TRUE(offer(budget, "heard", 6 * ms));
    ASSERT_TRUE(offer(budget, "newer", 7 * ms));

    std::vector<std::string> order;
    for (std::int64_t t = 50; budget.waiting() > 0; t += 50) {
        for (const std::string& sender : sent(budget, t * ms)) {
            order.push_back(sender);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"twice", "new", "newer", "heard", "answered",
                                               "twice"}));
}

TEST(DiscoveryAnswerBudget, AFullQueueTakesOnlyARequestThatGoesBeforeItsLast) {
    DiscoveryAnswerLimits limits;
    limits.burst = 1;
    limits.waitingAnswers = 2;
    DiscoveryAnswerBudget budget(limits);
    ASSERT_TRUE(offer(budget, "a", 0));
    ASSERT_TRUE(offer(budget, "b", 0));
    EXPECT_EQ(sent(budget, 0), (std::vector<std::string>{"a"}));
    ASSERT_TRUE(offer(budget, "a", 1 * ms));   // answered before: behind b
    EXPECT_FALSE(offer(budget, "a", 2 * ms));  // the last itself: no room
    ASSERT_TRUE(offer(budget, "c", 3 * ms));   // never answered: takes a's place
    EXPECT_FALSE(offer(budget, "d", 4 * ms));  // like b and c, but later
    EXPECT_EQ(sent(budget, 50 * ms), (std::vector<std::string>{"b"}));
    EXPECT_EQ(sent(budget, 100 * ms), (std::vector<std::string>{"c"}));
    EXPECT_TRUE(sent(budget, 150 * ms).empty());
    // A refused request took nothing of its sender's share (4 at once).
    EXPECT_EQ(admitted(budget, "d", 150 * ms, 10), 4);
}

TEST(DiscoveryAnswerBudget, RemembersSendersForAWhileAndAtMostItsCap) {
    DiscoveryAnswerLimits limits;
    limits.maxSenders = 3;
    limits.senderMemory = 10'000 * ms;
    DiscoveryAnswerBudget budget(limits);
    EXPECT_EQ(admitted(budget, "a", 0, 4), 4);
    EXPECT_EQ(admitted(budget, "b", 1 * ms, 1), 1);
    EXPECT_EQ(admitted(budget, "c", 2 * ms, 1), 1);
    EXPECT_EQ(admitted(budget, "a", 3 * ms, 1), 0);  // its share is spent
    EXPECT_EQ(admitted(budget, "d", 4 * ms, 1), 1);  // b, heard from longest ago, goes
    EXPECT_EQ(budget.rememberedSenders(), 3u);
    EXPECT_EQ(admitted(budget, "a", 5 * ms, 1), 0);  // still remembered
    EXPECT_EQ(admitted(budget, "b", 6 * ms, 4), 4);  // forgotten: a full share again
    // Silent for the whole memory: forgotten.
    EXPECT_EQ(admitted(budget, "e", 10'006 * ms, 1), 1);
    EXPECT_EQ(budget.rememberedSenders(), 1u);
}

// Well-formed requests from 1,000 rotating (forged) addresses at 40 a second, twice what
// the responder answers: once each has asked before, every real client that asks once
// beside them is answered within a second, while the responder keeps its rate.
TEST(DiscoveryAnswerBudget, ARealClientIsAnsweredWithinASecondBesideAForgedFlood) {
    DiscoveryAnswerBudget budget;
    std::map<std::string, std::int64_t> asked;  // real client -> when it asked
    std::map<std::string, std::int64_t> waited;
    std::int64_t answers = 0;
    std::int64_t mostInASecond = 0;
    std::vector<std::int64_t> answerTimes;
    int forged = 0;
    for (std::int64_t t = 0; t <= 60'000; t += 5) {
        if (t % 25 == 0) {
            offer(budget, "10.9." + std::to_string(forged % 1000 / 250) + "." +
                              std::to_string(forged % 250),
                  t * ms);
            ++forged;
        }
        // Twelve clients ask once each, after the first round of the flood's addresses.
        if (t >= 26'000 && (t - 26'000) % 2'500 == 0 && asked.size() < 12) {
            const std::string client = "192.168.7." + std::to_string(asked.size() + 1);
            asked[client] = t;
            EXPECT_TRUE(offer(budget, client, t * ms)) << client;
        }
        for (const std::string& sender : sent(budget, t * ms)) {
            ++answers;
            answerTimes.push_back(t);
            if (const auto found = asked.find(sender); found != asked.end()) {
                waited[sender] = t - found->second;
            }
        }
        while (!answerTimes.empty() && answerTimes.front() <= t - 1000) {
            answerTimes.erase(answerTimes.begin());
        }
        mostInASecond = std::max<std::int64_t>(mostInASecond, std::ssize(answerTimes));
    }
    EXPECT_EQ(asked.size(), 12u);
    for (const auto& [client, when] : asked) {
        ASSERT_TRUE(waited.count(client)) << client << " unanswered";
        EXPECT_LE(waited[client], 1000) << client;
    }
    EXPECT_LE(answers, 10 + 60 * 20);
    EXPECT_LE(mostInASecond, 10 + 20);
    EXPECT_LE(budget.rememberedSenders(), 1012u);
}

}  // namespace
}  // namespace trlab
