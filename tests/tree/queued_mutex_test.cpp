#include "tree/queued_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace trlab {
namespace {

// Until `count` threads wait for the mutex; false after 30 s (the test then fails, not hangs).
bool untilWaiting(const QueuedMutex& mutex, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (mutex.waiting() != count) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// The dispatcher lets go of the lock at the end of a pass and asks again at once: a waiter
// gets it first, however the scheduler orders the two.
TEST(QueuedMutex, AThreadThatLetsGoAndAsksAgainQueuesBehindTheWaiter) {
    QueuedMutex mutex;
    mutex.lock();
    bool waiterHeld = false;
    std::thread waiter([&] {
        std::lock_guard hold(mutex);
        waiterHeld = true;
    });
    ASSERT_TRUE(untilWaiting(mutex, 1));
    mutex.unlock();
    if (mutex.try_lock()) {
        ADD_FAILURE() << "taken back from under the waiter";
        mutex.unlock();
    }
    mutex.lock();  // after the waiter's hold
    EXPECT_TRUE(waiterHeld);
    mutex.unlock();
    waiter.join();
}

// A waiter that gives up at its deadline leaves the queue: the one behind it gets its turn,
// and once nobody waits a newcomer takes the mutex at once.
TEST(QueuedMutex, AWaiterThatGivesUpLeavesTheQueue) {
    QueuedMutex mutex;
    mutex.lock();
    bool gaveUp = false;
    std::thread first([&] { gaveUp = !mutex.try_lock_for(std::chrono::milliseconds(1)); });
    first.join();
    EXPECT_TRUE(gaveUp);
    EXPECT_EQ(mutex.waiting(), 0u);

    bool secondHeld = false;
    std::thread second([&] {
        secondHeld = mutex.try_lock_for(std::chrono::seconds(30));
        if (secondHeld) {
            mutex.unlock();
        }
    });
    ASSERT_TRUE(untilWaiting(mutex, 1));
    std::thread third([&] { gaveUp = !mutex.try_lock_for(std::chrono::milliseconds(1)); });
    third.join();  // queued behind the second, and gone again
    EXPECT_TRUE(gaveUp);
    mutex.unlock();
    second.join();
    EXPECT_TRUE(secondHeld);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

// Threads that take it, and threads that give up at short deadlines, all at once: every hold
// is alone (a counter changed under it adds up) and nobody is left waiting.
TEST(QueuedMutex, HoldsStayAloneWhileWaitersComeAndGiveUp) {
    QueuedMutex mutex;
    long counted = 0;
    std::atomic<long> held{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const bool taken = t % 2 == 0 || mutex.try_lock_for(std::chrono::microseconds(50));
                if (t % 2 == 0) {
                    mutex.lock();
                }
                if (taken) {
                    ++counted;
                    held.fetch_add(1, std::memory_order_relaxed);
                    mutex.unlock();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counted, held.load());
    EXPECT_EQ(mutex.waiting(), 0u);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

}  // namespace
}  // namespace trlab
