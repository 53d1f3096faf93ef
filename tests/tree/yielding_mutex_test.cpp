#include "tree/yielding_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace trlab {
namespace {

// Until `count` threads wait for the mutex; false after 30 s (the test then fails, not hangs).
bool untilWaiting(const YieldingMutex& mutex, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (mutex.waiting() != count) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// The dispatcher lets go of the mutex at the end of a pass and asks again at once: a thread
// that waits meanwhile (a bring-up) gets it first, however the scheduler orders the two.
TEST(YieldingMutex, APassWaitsForTheThreadsThatWait) {
    struct Case {
        const char* name;
        std::function<bool(YieldingMutex&)> take;
    };
    const Case cases[] = {
        {"lock", [](YieldingMutex& m) { return (m.lock(), true); }},
        {"try_lock_for", [](YieldingMutex& m) { return m.try_lock_for(std::chrono::hours(1)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        YieldingMutex mutex;
        mutex.lockForPass();
        bool waiterHeld = false;
        std::thread waiter([&] {
            if (c.take(mutex)) {
                waiterHeld = true;
                mutex.unlock();
            }
        });
        ASSERT_TRUE(untilWaiting(mutex, 1));
        mutex.unlock();
        mutex.lockForPass();  // after the waiter's hold: it sees what the waiter wrote
        EXPECT_TRUE(waiterHeld);
        mutex.unlock();
        waiter.join();
    }
}

// Threads that take the mutex again and again keep a pass out no longer than one hold each of
// those that waited when it looked: the passes get through (within 30 s, or the test fails).
TEST(YieldingMutex, ThreadsThatKeepComingDoNotKeepAPassOut) {
    YieldingMutex mutex;
    std::atomic<bool> stop{false};
    std::vector<std::thread> coming;
    // Each holds it a while and asks again at once, so that some always wait.
    for (int t = 0; t < 6; ++t) {
        coming.emplace_back([&] {
            while (!stop) {
                const std::lock_guard hold(mutex);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    std::atomic<bool> passed{false};
    std::thread passes([&] {
        for (int i = 0; i < 20; ++i) {
            mutex.lockForPass();
            mutex.unlock();
        }
        passed = true;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!passed && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(passed.load()) << "the passes were kept out";
    stop = true;
    passes.join();
    for (auto& thread : coming) {
        thread.join();
    }
}

// A waiter that gives up at its deadline no longer holds a pass back; and threads that pass,
// take it and give up all at once: every hold is alone (a counter changed under it adds up)
// and nobody is left counted as waiting.
TEST(YieldingMutex, HoldsStayAloneWhileWaitersComeAndGiveUp) {
    YieldingMutex mutex;
    mutex.lockForPass();
    std::thread late([&] { EXPECT_FALSE(mutex.try_lock_for(std::chrono::milliseconds(1))); });
    late.join();
    EXPECT_EQ(mutex.waiting(), 0u);
    mutex.unlock();
    mutex.lockForPass();
    mutex.unlock();

    long counted = 0;
    std::atomic<long> held{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                bool taken = true;
                if (t == 0) {
                    mutex.lockForPass();
                } else if (t % 2 == 0) {
                    mutex.lock();
                } else {
                    taken = mutex.try_lock_for(std::chrono::microseconds(50));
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
