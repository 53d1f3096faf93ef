/*
 * Checks thread names and priorities, each set inside a short-lived thread so that the test's main
 * thread keeps its own. Results are read after join, which makes the plain captured variables
 * visible without a lock.
 */
#include "platform/thread_priority.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace trlab::platform {
namespace {

// Linux holds 16 bytes for a thread name, the closing null included.
TEST(ThreadPriorityTest, NameIsCutToFifteenCharacters) {
    std::string seen;
    std::thread([&] {
        setCurrentThreadName("DeviceGroupEncFX2-long");
        seen = currentThreadName();
    }).join();
    EXPECT_EQ(seen, "DeviceGroupEncF");
}

TEST(ThreadPriorityTest, LoweringThePriorityIsAlwaysAllowedAndActsOnTheCallingThreadOnly) {
    const int mainNice = currentThreadNiceValue();
    int result = -1;
    int niceSeen = 0;
    std::thread([&] {
        result = setCurrentThreadPriority(ThreadPriority::lowest);
        niceSeen = currentThreadNiceValue();
    }).join();
    EXPECT_EQ(result, 0);
    // A higher nice value means a lower priority.
    EXPECT_GT(niceSeen, mainNice);
    EXPECT_EQ(currentThreadNiceValue(), mainNice);
}

TEST(ThreadPriorityTest, RaisingEitherWorksOrReportsTheSystemError) {
    int result = -1;
    std::thread([&] { result = setCurrentThreadPriority(ThreadPriority::timeCritical); }).join();
    EXPECT_TRUE(result == 0 || result == EPERM || result == EACCES) << result;
}

}  // namespace
}  // namespace trlab::platform
