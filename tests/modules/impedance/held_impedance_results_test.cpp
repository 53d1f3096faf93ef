#include "modules/impedance/held_impedance_results.h"

#include <gtest/gtest.h>

#include <vector>

namespace trlab {
namespace {

ImpedanceSample record(std::uint64_t timeStamp, std::uint32_t flags = 0) {
    ImpedanceSample r{};
    r.timeStamp = timeStamp;
    r.flags = flags;
    return r;
}

constexpr std::uint32_t kCurrent = ImpedanceFlag::currentOverload;
constexpr std::uint32_t kVoltage = ImpedanceFlag::voltageOverload;

// A mark reaches exactly the results held when it is made, whether they came before or after
// earlier releases, and leaves the results held later alone; only the overload bits are marked,
// a result keeps its own flags, and a release adds what it is told to.
TEST(HeldImpedanceResults, AMarkReachesTheResultsHeldWhenItIsMade) {
    HeldImpedanceResults held;
    std::vector<ImpedanceSample> out;
    held.hold(record(1));
    held.hold(record(2, ImpedanceFlag::userCalib));
    held.mark(kCurrent);
    held.hold(record(3));
    held.mark(kVoltage | ImpedanceFlag::openDetected);
    held.hold(record(4));
    held.release(out);
    held.mark(kCurrent);
    held.hold(record(5));
    held.mark(0);
    held.hold(record(6));
    while (!held.empty()) {
        held.release(out, held.oldest().timeStamp == 6 ? ImpedanceFlag::overloadUnknown : 0);
    }
    const std::uint32_t expected[] = {kCurrent | kVoltage,
                                      ImpedanceFlag::userCalib | kCurrent | kVoltage,
                                      kCurrent | kVoltage,
                                      kCurrent,
                                      0,
                                      ImpedanceFlag::overloadUnknown};
    ASSERT_EQ(out.size(), std::size(expected));
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].timeStamp, i + 1);
        EXPECT_EQ(out[i].flags, expected[i]) << "result " << i + 1;
    }
}

// Cleared (a new run of the channel), it holds nothing, and no earlier mark reaches the results
// held from then on.
TEST(HeldImpedanceResults, ClearForgetsResultsAndMarks) {
    HeldImpedanceResults held;
    held.hold(record(1));
    held.hold(record(2));
    held.mark(kCurrent | kVoltage);
    held.clear();
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(held.capacity(), 0u);
    held.hold(record(3));
    std::vector<ImpedanceSample> out;
    held.release(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].timeStamp, 3u);
    EXPECT_EQ(out[0].flags, 0u);
}

// The ring grows to the bound as results come (it is full there) and keeps its room while they
// leave, the results keeping their order through it all, with the ring's end anywhere in it;
// cleared, it gives the memory back.
TEST(HeldImpedanceResults, TheRingGrowsToTheBoundInOrder) {
    HeldImpedanceResults held;
    std::vector<ImpedanceSample> out;
    std::uint64_t next = 0;
    std::uint64_t expected = 0;
    std::size_t misplaced = 0;
    const auto drainTo = [&](std::size_t left) {
        while (held.size() > left) {
            held.release(out);
            misplaced += out.back().timeStamp != expected++ ? 1 : 0;
        }
    };
    // A few in and out first, so that the ring's oldest does not sit at its start.
    for (int i = 0; i < 700; ++i) {
        held.hold(record(next++));
    }
    drainTo(100);
    while (!held.full()) {
        held.hold(record(next++));
    }
    EXPECT_EQ(held.size(), HeldImpedanceResults::kLimit);
    EXPECT_EQ(held.capacity(), HeldImpedanceResults::kLimit);
    drainTo(10);
    EXPECT_EQ(held.capacity(), HeldImpedanceResults::kLimit);
    for (int i = 0; i < 3000; ++i) {
        held.hold(record(next++));
    }
    drainTo(0);
    EXPECT_EQ(misplaced, 0u);
    EXPECT_EQ(expected, next);
    EXPECT_EQ(held.count(), next);
    held.clear();
    EXPECT_EQ(held.capacity(), 0u);
}

}  // namespace
}  // namespace trlab
