/*
 * Checks a one-slot hand-over of exceptions between threads: setException fills the slot, or waits
 * while it is full, and takeException empties it and reports whether anything was there. After
 * close, deposits are dropped instead.
 */
#include "foundations/exception_carrier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace trlab::exception {
namespace {

std::exception_ptr failure(const char* text) {
    return std::make_exception_ptr(std::runtime_error(text));
}

// An exception_ptr gives no direct access to its exception, so it is rethrown to read the text; p
// must not be null.
std::string textOf(const std::exception_ptr& p) {
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(ExceptionCarrierTest, HoldsOneExceptionUntilTaken) {
    ExceptionCarrier carrier;
    std::exception_ptr taken;
    EXPECT_FALSE(carrier.pending());
    EXPECT_FALSE(carrier.takeException(taken));
    carrier.setException(failure("one"));
    EXPECT_TRUE(carrier.pending());
    ASSERT_TRUE(carrier.takeException(taken));
    EXPECT_EQ(textOf(taken), "one");
    EXPECT_FALSE(carrier.pending());
    EXPECT_FALSE(carrier.takeException(taken));
}

TEST(ExceptionCarrierTest, SecondDepositWaitsForTheFirstToBeTaken) {
    ExceptionCarrier carrier;
    carrier.setException(failure("first"));
    std::atomic<bool> deposited{false};
    // Whether this thread runs before or after the first take, "second" enters the slot only once
    // "first" has left it, so the order of the texts is fixed.
    std::thread second([&] {
        carrier.setException(failure("second"));
        deposited = true;
    });
    std::exception_ptr taken;
    ASSERT_TRUE(carrier.takeException(taken));
    EXPECT_EQ(textOf(taken), "first");
    second.join();  // released by the take
    EXPECT_TRUE(deposited);
    ASSERT_TRUE(carrier.takeException(taken));
    EXPECT_EQ(textOf(taken), "second");
}

TEST(ExceptionCarrierTest, ClosedCarrierDropsWhatItIsGiven) {
    ExceptionCarrier carrier;
    carrier.close();
    carrier.setException(failure("late"));
    EXPECT_FALSE(carrier.pending());
    std::exception_ptr taken;
    EXPECT_FALSE(carrier.takeException(taken));
}

TEST(ExceptionCarrierTest, ManyFailingThreadsAreAllDelivered) {
    ExceptionCarrier carrier;
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back(
            [&carrier, i] { carrier.setException(failure(std::to_string(i).c_str())); });
    }
    std::set<std::string> seen;
    // Drain before joining: the slot holds one exception, so depositors may be blocked until a
    // take, and joining first would hang. The texts "0" to "7" are distinct, so the set reaches 8
    // only when each has arrived.
    while (seen.size() < kThreads) {
        std::exception_ptr taken;
        if (carrier.takeException(taken)) {
            seen.insert(textOf(taken));
        } else {
            std::this_thread::yield();
        }
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
    EXPECT_FALSE(carrier.pending());
}

}  // namespace
}  // namespace trlab::exception
