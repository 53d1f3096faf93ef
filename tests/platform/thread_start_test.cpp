#include "platform/thread_start.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/thread_priority.h"

namespace trlab::platform {
namespace {

// A low-priority thread that starts another: the new one begins at normal priority, where
// a plain std::thread would inherit the low one and, unprivileged, could never go back.
TEST(ThreadStart, AThreadStartedByALoweredThreadBeginsAtNormalPriority) {
    const int mainNice = currentThreadNiceValue();
    ASSERT_LE(mainNice, 0);
    // The first start comes from a normal thread, as in the server.
    int firstNice = 99;
    startThreadAtNormalPriority([&] { firstNice = currentThreadNiceValue(); }).join();
    EXPECT_EQ(firstNice, mainNice);

    int loweredNice = -99;
    int startedNice = 99;
    int plainNice = 99;
    bool ran = false;
    std::thread([&] {
        ASSERT_EQ(setCurrentThreadPriority(ThreadPriority::lowest), 0);
        loweredNice = currentThreadNiceValue();
        std::thread started = startThreadAtNormalPriority([&] {
            startedNice = currentThreadNiceValue();
            ran = true;
        });
        ASSERT_TRUE(started.joinable());
        started.join();
        std::thread([&] { plainNice = currentThreadNiceValue(); }).join();
    }).join();
    EXPECT_GT(loweredNice, 0);
    EXPECT_TRUE(ran);
    EXPECT_LE(startedNice, 0);
    EXPECT_EQ(plainNice, loweredNice);  // what the launcher is there for
}

}  // namespace
}  // namespace trlab::platform
