// The answer budget with a clock moved by hand: each sender's share, the responder's rate,
// refills, and the bound on what it remembers.
#include "discovery/discovery_answer_budget.h"

#include <gtest/gtest.h>

#include <string>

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

int answers(DiscoveryAnswerBudget& budget, std::int64_t now, int asks) {
    int count = 0;
    for (int i = 0; i < asks; ++i) {
        count += budget.takeAnswer(now) ? 1 : 0;
    }
    return count;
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

TEST(DiscoveryAnswerBudget, TheResponderKeepsItsRate) {
    DiscoveryAnswerBudget budget;  // 10 at once, then one every 50 ms
    EXPECT_EQ(answers(budget, 0, 100), 10);
    EXPECT_FALSE(budget.canAnswer(49 * ms));
    EXPECT_TRUE(budget.canAnswer(50 * ms));
    EXPECT_TRUE(budget.canAnswer(50 * ms));  // asking takes nothing
    // Over the next second, asked every millisecond: 20 answers.
    int second = 0;
    for (std::int64_t t = 1; t <= 1000; ++t) {
        second += answers(budget, t * ms, 1);
    }
    EXPECT_EQ(second, 20);
}

TEST(DiscoveryAnswerBudget, RemembersOnlySendersNotYetRefilledAndAtMostItsCap) {
    DiscoveryAnswerLimits limits;
    limits.maxSenders = 3;
    DiscoveryAnswerBudget budget(limits);
    EXPECT_TRUE(budget.admit("a", 0));
    EXPECT_TRUE(budget.admit("b", 0));
    EXPECT_TRUE(budget.admit("c", 0));
    EXPECT_FALSE(budget.admit("d", 0));  // full: a new sender waits
    EXPECT_TRUE(budget.admit("a", 0));   // one already held still counts
    EXPECT_EQ(budget.heldSenders(), 3u);
    EXPECT_TRUE(budget.admit("d", 2000 * ms));  // the others refilled and were forgotten
    EXPECT_EQ(budget.heldSenders(), 1u);
}

}  // namespace
}  // namespace trlab
