/*
 * Pins down the bytes of the binary messages that carry a node's value or a block of its data.
 * Both builders write a 20-byte little-endian header, then the path, then the payload, and report
 * the total through a pointer; the tests read the fields back at fixed offsets. A message that
 * does not fit gives QX_ERROR_LENGTH and a length of 0, which is checked up to the dispatcher's
 * own size limits.
 */
#include "tree/binary_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundations/qx_result.h"
#include "tree/dispatcher.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

const std::string kPath = "/DEV1234/DEMODS/0/RATE";

TEST(BuildBinaryValueMessage, Layout) {
    // The filler shows a write past the end: the message takes 20 + 22 + 8 = 50 bytes, so byte 50
    // must still be 0xAA.
    std::vector<std::uint8_t> out(256, 0xAA);
    std::uint32_t length = 0;
    std::uint8_t value[8];
    writeLE<double>(value, 1674.0);
    ASSERT_EQ(
        buildBinaryValueMessage(kPath, nullptr, 0x4321, 1, out.data(), 256, &length, value, 8),
        QX_SUCCESS);
    const std::uint32_t total = 20 + static_cast<std::uint32_t>(kPath.size()) + 8;
    EXPECT_EQ(length, total);
    EXPECT_EQ(readLE<std::uint16_t>(out.data()), 15);
    EXPECT_EQ(readLE<std::uint32_t>(out.data() + 4), total);
    EXPECT_EQ(readLE<std::uint16_t>(out.data() + 8), 0x4321);
    EXPECT_EQ(readLE<std::uint16_t>(out.data() + 12), 1);
    EXPECT_EQ(readLE<std::uint32_t>(out.data() + 14), 1u);
    EXPECT_EQ(readLE<std::uint16_t>(out.data() + 18), kPath.size());
    EXPECT_EQ(std::string(out.begin() + 20, out.begin() + 20 + kPath.size()), kPath);
    EXPECT_EQ(readLE<double>(out.data() + 20 + kPath.size()), 1674.0);
    EXPECT_EQ(out[total], 0xAA);  // nothing beyond the message
}

TEST(BuildBinaryValueMessage, RefusesWhatDoesNotFit) {
    std::vector<std::uint8_t> out(64, 0xAA);
    // Starts at a value other than 0, so that the check below proves the refusal cleared it.
    std::uint32_t length = 99;
    const std::vector<std::uint8_t> value(64);
    EXPECT_EQ(
        buildBinaryValueMessage(kPath, nullptr, 0, 3, out.data(), 64, &length, value.data(), 64),
        QX_ERROR_LENGTH);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out[0], 0xAA);
    // The buffer has room for these 70028 bytes; the refusal comes from the path, whose length
    // must fit the 16-bit field at offset 18 (65535 at most).
    const std::string longPath(70000, 'x');
    std::vector<std::uint8_t> big(80000);
    EXPECT_EQ(buildBinaryValueMessage(longPath, nullptr, 0, 1, big.data(), 80000, &length,
                                      value.data(), 8),
              QX_ERROR_LENGTH);
}

TEST(BuildBinaryDataMessage, SampleCountsByValueType) {
    struct Case {
        std::uint16_t type;
        std::uint32_t length;
        std::uint32_t count;
    };
    // The count is the block's length divided by the size of one sample, rounded down: 640 bytes
    // of type 3 are 10 samples of 64, and 100 bytes count as 1, although all 100 are copied.
    const Case cases[] = {{1, 80, 10},  {2, 16, 2},    {3, 640, 10}, {5, 48, 2},
                          {6, 160, 10}, {68, 800, 10}, {3, 100, 1}};
    std::vector<std::uint8_t> out(4096);
    const std::vector<std::uint8_t> data(1024, 0x5A);
    for (const auto& c : cases) {
        std::uint32_t length = 0;
        ASSERT_EQ(buildBinaryDataMessage(kPath, nullptr, c.type, out.data(), 4096, &length,
                                         data.data(), c.length),
                  QX_SUCCESS);
        EXPECT_EQ(length, 20 + kPath.size() + c.length);
        EXPECT_EQ(readLE<std::uint16_t>(out.data() + 8), 0);
        EXPECT_EQ(readLE<std::uint32_t>(out.data() + 14), c.count) << "type " << c.type;
        EXPECT_EQ(out[20 + kPath.size() + c.length - 1], 0x5A);
    }
}

TEST(BuildBinaryDataMessage, ByteArrayChunksAreJoined) {
    // Two chunks, the second announcing more than the block holds (cut at its end).
    const std::vector<std::uint8_t> block{2, 0, 0, 0, 'h', 'i', 50, 0, 0, 0, '!', '?'};
    std::vector<std::uint8_t> out(256);
    std::uint32_t length = 0;
    ASSERT_EQ(buildBinaryDataMessage(kPath, nullptr, 7, out.data(), 256, &length, block.data(),
                                     static_cast<std::uint32_t>(block.size())),
              QX_SUCCESS);
    // The payload is one joined length, 2 + 2 = 4, and then the 4 bytes; the announced 50 is cut
    // to the 2 left.
    const std::size_t at = 20 + kPath.size();
    EXPECT_EQ(length, at + 4 + 4);
    EXPECT_EQ(readLE<std::uint32_t>(out.data() + 14), 1u);
    EXPECT_EQ(readLE<std::uint32_t>(out.data() + at), 4u);
    EXPECT_EQ(std::string(out.begin() + at + 4, out.begin() + at + 8), "hi!?");
}

TEST(BuildBinaryDataMessage, ALargestBlockFitsTheDispatcherBuffer) {
    // The longest path the header's 16-bit length can state, so path and block are both at their
    // limit.
    const std::string longest(0xFFFF, 'p');
    const std::vector<std::uint8_t> data(kDispatcherStreamBlockLimit, 0x11);
    std::vector<std::uint8_t> out(kDispatcherBinaryBufferSize);
    std::uint32_t length = 0;
    ASSERT_EQ(buildBinaryDataMessage(longest, nullptr, 3, out.data(), kDispatcherBinaryBufferSize,
                                     &length, data.data(), kDispatcherStreamBlockLimit),
              QX_SUCCESS);
    EXPECT_EQ(length, 20 + 0xFFFF + kDispatcherStreamBlockLimit);
    EXPECT_EQ(readLE<std::uint32_t>(out.data() + 14), kDispatcherStreamBlockLimit / 64);
    // One byte less of room and the message is refused instead of overflowing.
    EXPECT_EQ(buildBinaryDataMessage(longest, nullptr, 3, out.data(), length - 1, &length,
                                     data.data(), kDispatcherStreamBlockLimit),
              QX_ERROR_LENGTH);
    EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace trlab
