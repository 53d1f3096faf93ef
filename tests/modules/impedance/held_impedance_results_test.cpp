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
constexpr std::uint32_t kUnknown = ImpedanceFlag::overloadUnknown;
constexpr std::uint64_t kBlock = HeldImpedanceResults::kBlockTicks;

// A result takes the bits of the block around its time stamp and of those up to the one that
// covers kBlockTicks after it, however long it waited and whatever blocks came meanwhile;
// never a later block's. It keeps its own flags. One that leaves before its blocks are all in
// takes the bits known so far and says its overloads are unknown.
TEST(HeldImpedanceResults, AResultTakesTheBitsOfTheBlocksOfItsTime) {
    HeldImpedanceResults held;
    std::vector<ImpedanceSample> out;
    // Blocks end at 1, 2, 3, 4, 5 (x kBlock): the third saw the current clip, the fifth the
    // voltage.
    held.blockIn(1 * kBlock, 0);
    for (const std::uint64_t t :
         {kBlock + 1, 2 * kBlock, 2 * kBlock + 1, 3 * kBlock + 1, 4 * kBlock - 1}) {
        held.hold(record(t, ImpedanceFlag::userCalib));
    }
    held.blockIn(2 * kBlock, 0);
    held.blockIn(3 * kBlock, kCurrent);
    held.blockIn(4 * kBlock, 0);
    held.blockIn(5 * kBlock, kVoltage);
    while (!held.empty()) {
        held.release(out, kCurrent | kVoltage);
    }
    held.hold(record(5 * kBlock - 1));
    EXPECT_FALSE(held.oldestCovered());
    held.release(out, kCurrent);
    const std::uint32_t expected[] = {
        kCurrent,  // blocks 2 and 3
        kCurrent,  // 2 (it ends at its time) and 3
        kCurrent,  // 3 and 4
        kVoltage,  // 4 and 5
        kVoltage,  // 4 and 5
    };
    ASSERT_EQ(out.size(), std::size(expected) + 1);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(out[i].flags, ImpedanceFlag::userCalib | expected[i]) << "result " << i;
    }
    // Only block 5 of its time is in: the bits reported now and unknown.
    EXPECT_EQ(out.back().flags, kVoltage | kCurrent | kUnknown);
}

// 2,000 results of a clean block 0 wait while blocks 1 to 3 come, the last with an overload;
// none of them takes it, in whatever number they leave.
TEST(HeldImpedanceResults, ManyWaitingResultsTakeNoLaterBlocksBits) {
    HeldImpedanceResults held;
    for (std::uint64_t i = 1; i <= 2000; ++i) {
        held.hold(record(i * (kBlock / 2000)));  // block 0 covers (0, kBlock]
    }
    for (std::uint64_t n = 1; n <= 3; ++n) {
        held.blockIn(n * kBlock, 0);
    }
    held.blockIn(4 * kBlock, kCurrent | kVoltage);
    std::vector<ImpedanceSample> out;
    std::size_t flagged = 0;
    while (!held.empty()) {
        ASSERT_TRUE(held.oldestCovered());
        held.release(out, kCurrent | kVoltage);
        flagged += out.back().flags != 0 ? 1 : 0;
    }
    EXPECT_EQ(out.size(), 2000u);
    EXPECT_EQ(flagged, 0u);
}

// Before the first block's window, and in blocks no longer remembered, a result's overloads
// are unknown; an instrument whose time starts anew starts the blocks anew; a block that ends
// where the last one did adds its bits to it.
TEST(HeldImpedanceResults, BlocksNotKnownLeaveTheOverloadsUnknown) {
    HeldImpedanceResults held;
    std::vector<ImpedanceSample> out;
    EXPECT_FALSE(held.anyBlock());
    held.blockIn(10 * kBlock, 0);
    held.blockIn(11 * kBlock, 0);
    held.blockIn(11 * kBlock, kCurrent);
    held.hold(record(9 * kBlock));       // before the first block's window
    held.hold(record(9 * kBlock + 1));   // in it
    held.release(out, 0);
    held.release(out, 0);
    EXPECT_EQ(out[0].flags, kUnknown);  // blocks 10 and no earlier one known
    EXPECT_EQ(out[1].flags, kCurrent);
    // Time starts anew at 2 blocks.
    held.blockIn(2 * kBlock, 0);
    held.blockIn(3 * kBlock, kVoltage);
    held.hold(record(kBlock));
    held.hold(record(2 * kBlock));
    held.release(out, 0);
    held.release(out, 0);
    EXPECT_EQ(out[2].flags, kUnknown);
    EXPECT_EQ(out[3].flags, kVoltage);
    // More blocks than are kept: the oldest (those that end at 2 and 3 blocks) are forgotten.
    for (std::uint64_t n = 4; n < 4 + HeldImpedanceResults::kBlocks; ++n) {
        held.blockIn(n * kBlock, 0);
    }
    held.hold(record(3 * kBlock));
    held.hold(record(4 * kBlock + 1));
    held.release(out, kCurrent);
    held.release(out, kCurrent);
    EXPECT_EQ(out[4].flags, kUnknown);
    EXPECT_EQ(out[5].flags, 0u);
}

// A status block that never came (lost on the way, or its extremes never handed on) leaves the
// overloads of its time unknown: the results whose blocks it was among say so, with the bits of
// their blocks that did come, and none takes the bits of a block beyond its time.
TEST(HeldImpedanceResults, AMissingBlockLeavesItsTimesOverloadsUnknown) {
    HeldImpedanceResults held;
    std::vector<ImpedanceSample> out;
    // Blocks end at 1, 2, 4, 5 and 9 (x kBlock): 3 and 6 to 8 never came.
    held.blockIn(1 * kBlock, 0);
    held.blockIn(2 * kBlock, kVoltage);
    held.blockIn(4 * kBlock, kCurrent);
    held.blockIn(5 * kBlock, 0);
    held.blockIn(9 * kBlock, kVoltage);
    for (const std::uint64_t t : {2 * kBlock - 1, 3 * kBlock - 1, 3 * kBlock + 1,
                                  6 * kBlock + kBlock / 2, 7 * kBlock + kBlock / 2}) {
        held.hold(record(t));
    }
    while (!held.empty()) {
        ASSERT_TRUE(held.oldestCovered());
        held.release(out, kCurrent | kVoltage);
    }
    const std::uint32_t expected[] = {
        kVoltage | kUnknown,  // blocks 2 and 3
        kCurrent | kUnknown,  // 3 and 4
        kCurrent,             // 4 and 5
        kUnknown,             // 7 and 8
        kVoltage | kUnknown,  // 8 and 9
    };
    ASSERT_EQ(out.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(out[i].flags, expected[i]) << "result " << i;
    }
}

// Cleared (a new run of the channel), it holds nothing; the blocks stay.
TEST(HeldImpedanceResults, ClearForgetsResultsNotBlocks) {
    HeldImpedanceResults held;
    held.blockIn(kBlock, kCurrent);
    held.hold(record(1));
    held.hold(record(2));
    held.clear();
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(held.capacity(), 0u);
    held.blockIn(2 * kBlock, 0);
    held.hold(record(kBlock));
    EXPECT_TRUE(held.oldestCovered());
    std::vector<ImpedanceSample> out;
    held.release(out, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].timeStamp, kBlock);
    EXPECT_EQ(out[0].flags, kCurrent);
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
            held.release(out, 0);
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
