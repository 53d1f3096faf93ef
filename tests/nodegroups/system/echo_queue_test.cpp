// The echo test's queue: one value in flight at a time, the desync and lost-reply rules,
// and the bound that keeps a flooding client from growing it.
#include "nodegroups/system/echo_queue.h"

#include <gtest/gtest.h>

#include "fake_device.h"

namespace trlab::testing {
namespace {

TEST(EchoQueueTest, SendsOneValueAtATimeInOrder) {
    NodeCustomizationEchoWrite queue;
    std::uint32_t out = 0;
    // An empty queue hands out nothing and reports it by returning false.
    EXPECT_FALSE(queue.takeNextEcho(&out));
    for (std::uint32_t v : {1u, 2u, 3u}) {
        ASSERT_TRUE(queue.queueEcho(v));
    }
    for (std::uint32_t v : {1u, 2u, 3u}) {
        ASSERT_TRUE(queue.takeNextEcho(&out));
        EXPECT_EQ(out, v);
        EXPECT_FALSE(queue.takeNextEcho(&out)) << "a second value while one is in flight";
        // matchEcho returns whether values are still waiting: true after 1 and 2, false after 3,
        // which empties the queue.
        EXPECT_EQ(queue.matchEcho(v), v != 3u);
    }
    EXPECT_EQ(queue.size(), 0u);
}

TEST(EchoQueueTest, MismatchDropsTheValueInFlightWithAWarning) {
    LogCapture log;
    NodeCustomizationEchoWrite queue;
    std::uint32_t out = 0;
    queue.queueEcho(5);
    queue.queueEcho(6);
    EXPECT_TRUE(queue.matchEcho(9)) << "nothing in flight: nothing removed";
    EXPECT_EQ(queue.size(), 2u);
    ASSERT_TRUE(queue.takeNextEcho(&out));
    // The reply 7 does not match 5, so 5 is dropped all the same; the result is true because 6 is
    // still queued.
    EXPECT_TRUE(queue.matchEcho(7));
    EXPECT_TRUE(log.contains("Echo queue desync! Synchronizing by dropping unmatched entry 5"));
    ASSERT_TRUE(queue.takeNextEcho(&out));
    EXPECT_EQ(out, 6u);
}

TEST(EchoQueueTest, TheTwentyFirstValueGivesUpTheOneInFlightAsLost) {
    LogCapture log;
    NodeCustomizationEchoWrite queue;
    std::uint32_t out = 0;
    // The values 100 to 119 fill the queue to its limit of twenty.
    for (std::uint32_t v = 100; v < 120; ++v) {
        ASSERT_TRUE(queue.queueEcho(v));
    }
    ASSERT_TRUE(queue.takeNextEcho(&out));
    ASSERT_TRUE(queue.queueEcho(120));
    EXPECT_TRUE(log.contains("Too many echo requests queued (21), assuming lost reply, dropping "
                             "pending entry 100"));
    EXPECT_EQ(queue.size(), NodeCustomizationEchoWrite::kLimit);
    // Giving up 100 must also end its in-flight state, or this take would fail; 101 is now the
    // oldest value.
    ASSERT_TRUE(queue.takeNextEcho(&out));
    EXPECT_EQ(out, 101u);
}

TEST(EchoQueueTest, AFullQueueWithNothingInFlightRefusesAndStaysBounded) {
    LogCapture log;
    NodeCustomizationEchoWrite queue;
    for (std::uint32_t v = 0; v < 10000; ++v) {
        // With nothing taken there is no lost reply to assume, so 0 to 19 are accepted and every
        // later value is turned away.
        EXPECT_EQ(queue.queueEcho(v), v < NodeCustomizationEchoWrite::kLimit);
        ASSERT_LE(queue.size(), NodeCustomizationEchoWrite::kLimit);
    }
    EXPECT_TRUE(log.contains("refusing echo value 20"));
    // The start value 99 was never accepted, so reading 0 proves that the take wrote the oldest
    // entry.
    std::uint32_t out = 99;
    ASSERT_TRUE(queue.takeNextEcho(&out));
    EXPECT_EQ(out, 0u) << "refused values never displace queued ones";
}

}  // namespace
}  // namespace trlab::testing
