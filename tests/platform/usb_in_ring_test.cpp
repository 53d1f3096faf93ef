/*
 * Tests a byte ring of fixed capacity, with block sizes in whole memory pages. Patterned blocks
 * are pushed, popped and compared, first across the ring's end, then after the ring has run empty
 * or been cleared. A push that does not fit must be refused without disturbing what the ring
 * already holds.
 */
#include "platform/usb_in_ring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace trlab {
namespace {

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// Different seeds make blocks from different pushes distinguishable; seed 1 gives 1, 8, 15 and so
// on, wrapping at 256.
std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    }
    return bytes;
}

// The 0xEE filling helps expose bytes that pop() left unwritten.
std::vector<std::uint8_t> popped(UsbInRing& ring, std::size_t length) {
    std::vector<std::uint8_t> out(length, 0xEE);
    ring.pop(out.data(), length);
    return out;
}

TEST(UsbInRing, BytesComeOutInOrderAcrossTheRingsEnd) {
    UsbInRing ring(4 * kPage, kPage);
    const auto first = pattern(3 * kPage, 1);
    ASSERT_TRUE(ring.push(first.data(), first.size()));
    const std::vector<std::uint8_t> head(first.begin(), first.begin() + 2 * kPage);
    const std::vector<std::uint8_t> rest(first.begin() + 2 * kPage, first.end());
    EXPECT_EQ(popped(ring, 2 * kPage), head);
    // Behind the last kPage of `first`: to the ring's end and on from its start.
    const auto second = pattern(3 * kPage, 2);
    ASSERT_TRUE(ring.push(second.data(), second.size()));
    // One page left over plus three new ones fill all four, so not even a single byte fits.
    EXPECT_EQ(ring.size(), 4 * kPage);
    const std::uint8_t one = 9;
    EXPECT_FALSE(ring.push(&one, 1)) << "full";
    EXPECT_EQ(popped(ring, kPage), rest);
    EXPECT_EQ(popped(ring, 3 * kPage), second);
    EXPECT_EQ(ring.size(), 0u);
}

TEST(UsbInRing, AnEmptyRingStartsOverAndStillHoldsAWholeRingOfBytes) {
    UsbInRing ring(8 * kPage, 2 * kPage);
    const auto backlog = pattern(6 * kPage, 3);
    ASSERT_TRUE(ring.push(backlog.data(), backlog.size()));
    EXPECT_EQ(popped(ring, backlog.size()), backlog);
    // Empty: the next bytes go to the start again, and pages beyond the kept part are gone.
    const auto next = pattern(kPage, 4);
    ASSERT_TRUE(ring.push(next.data(), next.size()));
    EXPECT_EQ(popped(ring, next.size()), next);
    // Refused although the ring is empty, since nine pages exceed its capacity of eight.
    EXPECT_FALSE(ring.push(pattern(9 * kPage, 5).data(), 9 * kPage)) << "more than it holds";
    const auto whole = pattern(8 * kPage, 6);
    ASSERT_TRUE(ring.push(whole.data(), whole.size()));
    ring.clear();
    EXPECT_EQ(ring.size(), 0u);
    // The eight pages dropped by clear() must not resurface ahead of these bytes.
    ASSERT_TRUE(ring.push(next.data(), next.size()));
    EXPECT_EQ(popped(ring, next.size()), next);
}

}  // namespace
}  // namespace trlab
