/*
 * Queues blocks in a SimInPacketizer, takes the resulting transfers and decodes them back to check
 * packet sizes, chaining, counters and injected faults. A block longer than one packet becomes a
 * chain in which bit 0 of the length word means that more follows. The 16-bit counter belongs to
 * the packetizer and runs on across blocks and transfers.
 */
#include "sim/sim_in_packetizer.h"

#include <gtest/gtest.h>

#include "sim/in_stream_decoder.h"

namespace trlab {
namespace {

using test::decodeTransfer;
using test::InPacket;
using test::joinBlocks;

// With seed 3, bytes 342 and 343 come out as 47 5A, the same pair that starts a packet, so a
// decoder that searched the data for it would go wrong.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // Plenty of 0x47 and 0x5A inside the data, which must not confuse anyone.
        v[i] = static_cast<uint8_t>(i % 3 == 0 ? 0x47 : seed + i);
    }
    return v;
}

std::vector<InPacket> decodeAll(SimInPacketizer& in, bool allowLong = false) {
    std::vector<InPacket> packets;
    for (const auto& t : in.takeTransfers()) {
        EXPECT_EQ(decodeTransfer(t, packets, allowLong), "");
    }
    return packets;
}

TEST(SimInPacketizer, BlocksOfEverySizeBecomeWellFormedChains) {
    // Sizes around the packet limit, with the expected packet count.
    struct Case {
        size_t size;
        size_t packets;
    };
    // A packet with a successor carries 4092 bytes, the last one up to 4096. So 8188 fits in two
    // (4092 + 4096), 8192 needs three (4092 + 4092 + 8), and 65536 takes 16 full ones plus 64
    // bytes. An empty block still makes one packet.
    const Case cases[] = {{0, 1},    {4, 1},    {4092, 1}, {4096, 1},   {4100, 2},
                          {8184, 2}, {8188, 2}, {8192, 3}, {65536, 17}, {7, 1}};
    for (const Case& c : cases) {
        SimInPacketizer in;
        const std::vector<uint8_t> data = pattern(c.size, 3);
        in.block(0x08020000, data);
        const std::vector<InPacket> packets = decodeAll(in);
        ASSERT_EQ(packets.size(), c.packets) << c.size;
        for (size_t i = 0; i < packets.size(); ++i) {
            const bool last = i + 1 == packets.size();
            EXPECT_LE(packets[i].lengthWord, 4096u);
            EXPECT_EQ(packets[i].lengthWord & 1u, last ? 0u : 1u);
            if (!last) {
                EXPECT_EQ(packets[i].data.size(), 4092u);
            }
            EXPECT_EQ(packets[i].space, 0);
            EXPECT_LT(packets[i].address, 0x14000000u);
        }
        const auto blocks = joinBlocks(packets);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].address, 0x08020000u);
        // Only whole 32-bit words are sent: of 7 bytes, 4 arrive.
        EXPECT_EQ(blocks[0].data,
                  std::vector<uint8_t>(data.begin(), data.begin() + (c.size & ~size_t{3})));
    }
}

TEST(SimInPacketizer, CounterRunsOnAcrossTransfersAndWraps) {
    SimInPacketizer in;
    std::vector<InPacket> packets;
    for (int round = 0; round < 3; ++round) {
        // Three rounds give 90000 packets, more than the 65536 values of the counter, so it must
        // wrap once.
        for (int i = 0; i < 30000; ++i) {
            const uint32_t v = static_cast<uint32_t>(i);
            in.block(0x100, std::span(reinterpret_cast<const uint8_t*>(&v), 4));
        }
        for (const auto& t : in.takeTransfers()) {
            ASSERT_LE(t.size(), SimInPacketizer::kMaxTransfer + 512);
            ASSERT_EQ(decodeTransfer(t, packets), "");
        }
    }
    ASSERT_EQ(packets.size(), 90000u);
    for (size_t i = 1; i < packets.size(); ++i) {
        // The cast is needed at the wrap: 65535 + 1 is computed as int and would never equal the
        // counter's 0.
        ASSERT_EQ(packets[i].counter, static_cast<uint16_t>(packets[i - 1].counter + 1)) << i;
    }
    EXPECT_EQ(packets[65536].counter, packets[0].counter);
}

TEST(SimInPacketizer, ArmedFaultsHitOnePacketEach) {
    SimInPacketizer in;
    in.arm(SimInFault::kWrongCounter);
    in.arm(SimInFault::kNonZeroSpace);
    in.arm(SimInFault::kInvalidAddress);
    in.arm(SimInFault::kLongLength);
    for (int i = 0; i < 5; ++i) {
        in.block(0x2000, pattern(8, 1));
    }
    // The third argument of decodeTransfer is set because the kLongLength packet would otherwise
    // break the length limit.
    const std::vector<InPacket> p = decodeAll(in, true);
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0].counter, 1);  // skipped 0
    EXPECT_EQ(p[1].counter, 2);
    EXPECT_NE(p[1].space, 0);
    EXPECT_EQ(p[2].address, 0x14000000u);
    EXPECT_GT(p[3].lengthWord, 4096u);
    EXPECT_EQ(p[4].lengthWord, 8u);
    EXPECT_EQ(p[4].space, 0);
    EXPECT_EQ(p[4].address, 0x2000u);
    EXPECT_EQ(p[4].counter, 5);
}

TEST(SimInPacketizer, ClearDropsWhatWasNotHandedOut) {
    SimInPacketizer in;
    in.block(0x10, pattern(100000, 2));
    EXPECT_FALSE(in.empty());
    in.clear();
    EXPECT_TRUE(in.empty());
    EXPECT_TRUE(in.takeTransfers().empty());
}

}  // namespace
}  // namespace trlab
