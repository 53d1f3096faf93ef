#include "tree/reentrant_shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace trlab {
namespace {

// Waits (without a fixed sleep) until a writer is queued on the lock: a thread that holds
// nothing is then refused a shared hold.
void waitUntilWriterQueued(ReentrantSharedMutex& mutex) {
    std::thread probe([&] {
        while (mutex.try_lock_shared()) {
            mutex.unlock_shared();
            std::this_thread::yield();
        }
    });
    probe.join();
}

TEST(ReentrantSharedMutex, NestedSharedLockPassesAWaitingWriter) {
    ReentrantSharedMutex mutex;
    std::shared_lock outer(mutex);
    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        std::unique_lock exclusive(mutex);
        writerDone = true;
    });
    waitUntilWriterQueued(mutex);
    EXPECT_FALSE(writerDone.load());
    {
        std::shared_lock inner(mutex);  // must not queue behind the writer
        EXPECT_TRUE(mutex.heldByCurrentThread());
    }
    EXPECT_FALSE(writerDone.load());
    outer.unlock();
    writer.join();
    EXPECT_TRUE(writerDone.load());
}

TEST(ReentrantSharedMutex, NewReadersQueueBehindAWaitingWriter) {
    ReentrantSharedMutex mutex;
    std::shared_lock reader(mutex);
    std::thread writer([&] { std::unique_lock exclusive(mutex); });
    waitUntilWriterQueued(mutex);
    auto other = std::async(std::launch::async, [&] { return mutex.try_lock_shared(); });
    EXPECT_FALSE(other.get());
    reader.unlock();
    writer.join();
    EXPECT_TRUE(mutex.try_lock_shared());
    mutex.unlock_shared();
}

TEST(ReentrantSharedMutex, ExclusiveExcludesEveryoneAndMayReadItself) {
    ReentrantSharedMutex mutex;
    std::unique_lock exclusive(mutex);
    auto other = std::async(std::launch::async, [&] {
        return std::make_pair(mutex.try_lock_shared(), mutex.try_lock());
    });
    const auto [shared, unique] = other.get();
    EXPECT_FALSE(shared);
    EXPECT_FALSE(unique);
    {
        std::shared_lock self(mutex);  // the holder may read under its own exclusive hold
    }
    exclusive.unlock();
    EXPECT_FALSE(mutex.heldByCurrentThread());
}

}  // namespace
}  // namespace trlab
