#include "platform/doorbell.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace trlab {
namespace {

using std::chrono::milliseconds;

// What the eventfd holds now, taken without blocking (0 when nothing is pending).
std::uint64_t pendingWrites(const Doorbell& bell) {
    pollfd entry{bell.fd(), POLLIN, 0};
    if (::poll(&entry, 1, 0) != 1) {
        return 0;
    }
    std::uint64_t count = 0;
    return ::read(bell.fd(), &count, sizeof count) == sizeof count ? count : 0;
}

TEST(Doorbell, ManyRingsDuringOneWaitWriteOnceAndTheNextWaitIsWokenAgain) {
    Doorbell bell;
    ASSERT_GE(bell.fd(), 0);

    // No waiter: rings only count.
    bell.ring();
    bell.ring();
    EXPECT_EQ(pendingWrites(bell), 0u);

    for (int wait = 0; wait < 3; ++wait) {
        const std::uint64_t mark = bell.mark();
        ASSERT_TRUE(bell.beginWait(mark));
        for (int i = 0; i < 1000; ++i) {
            bell.ring();  // a producer that rings per item
        }
        pollfd entry{bell.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&entry, 1, 0), 1) << "wait " << wait << " was not woken";
        bell.endWait();
        EXPECT_EQ(bell.mark(), mark + 1000);
    }
    EXPECT_EQ(pendingWrites(bell), 0u);

    // The count of writes made during one wait, seen before the waiter takes it.
    const std::uint64_t mark = bell.mark();
    ASSERT_TRUE(bell.beginWait(mark));
    for (int i = 0; i < 50; ++i) {
        bell.ring();
    }
    EXPECT_EQ(pendingWrites(bell), 1u);
    bell.endWait();
}

TEST(Doorbell, ARingBeforeTheWaitKeepsItFromStarting) {
    Doorbell bell;
    const std::uint64_t mark = bell.mark();
    bell.ring();
    EXPECT_FALSE(bell.beginWait(mark));
    EXPECT_TRUE(bell.wait(mark, milliseconds(-1)));  // returns at once, though unlimited
}

// A consumer that waits without a limit while a producer rings from another thread: every
// item must be seen, so no ring may fall between the flag and the eventfd unnoticed.
TEST(Doorbell, NoRingIsLostBetweenAProducerAndAWaitingConsumer) {
    Doorbell bell;
    constexpr int kItems = 200000;
    std::atomic<int> produced{0};
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i) {
            produced.fetch_add(1, std::memory_order_release);
            bell.ring();
            if (i % 64 == 0) {
                std::this_thread::yield();  // let the consumer catch up and block now and then
            }
        }
    });
    int seen = 0;
    bool stuck = false;
    while (seen < kItems && !stuck) {
        const std::uint64_t mark = bell.mark();
        const int now = produced.load(std::memory_order_acquire);
        if (now > seen) {
            seen = now;
            continue;
        }
        // A lost ring leaves the wait to run to its limit, since the producer may not ring
        // again; a wait that was woken ends long before.
        const auto start = std::chrono::steady_clock::now();
        bell.wait(mark, milliseconds(10000));
        stuck = std::chrono::steady_clock::now() - start >= milliseconds(10000);
    }
    producer.join();
    EXPECT_FALSE(stuck);
    EXPECT_EQ(seen, kItems);
}

}  // namespace
}  // namespace trlab
