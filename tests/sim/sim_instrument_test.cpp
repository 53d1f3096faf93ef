/*
 * Feeds a SimInstrument the byte stream a host would write and checks the blocks it sends back,
 * its trace and its sync-loss count. outData parses packets and hands each access to the added
 * area that covers the address, or else to the register space; replies queue up until
 * takeInTransfers collects them. After 0x803 the same stream is taken as image data until the
 * announced size is reached.
 */
#include "sim/sim_instrument.h"

#include <gtest/gtest.h>

#include "sim/in_stream_decoder.h"

namespace trlab {
namespace {

using test::decodeTransfer;
using test::InBlock;
using test::InPacket;
using test::joinBlocks;

// Low byte first, so the marker 0x00005A47 goes out as 47 5A 00 00.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}
// Bit 0 of the length word marks a write: 4 payload bytes give 5. readRequest leaves the bit clear
// and sends no payload.
std::vector<uint8_t> writePacket(uint32_t address, std::vector<uint8_t> payload) {
    std::vector<uint8_t> out;
    put32(out, 0x00005A47);
    put32(out, static_cast<uint32_t>(payload.size()) | 1u);
    put32(out, address);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}
std::vector<uint8_t> readRequest(uint32_t address, uint32_t length) {
    std::vector<uint8_t> out;
    put32(out, 0x00005A47);
    put32(out, length);
    put32(out, address);
    return out;
}

// Collecting empties the queue, so each call shows only what was sent since the one before. Some
// tests call it just for that.
std::vector<InBlock> received(SimInstrument& sim) {
    std::vector<InPacket> packets;
    for (const auto& t : sim.takeInTransfers()) {
        EXPECT_EQ(decodeTransfer(t, packets), "");
    }
    return joinBlocks(packets);
}

// An area that answers reads with a counting pattern and records writes.
class PatternArea : public SimArea {
  public:
    std::string name() const override { return "pattern"; }
    bool covers(uint32_t a) const override { return a >= 0x1000 && a < 0x2000; }
    void write(SimAreaContext&, uint32_t a, std::span<const uint8_t> d) override {
        writes.push_back(a);
        (void)d;
    }
    // Byte i is the low byte of a + i, so a read at 0x1004 gives 4, 5, 6 and on, which proves the
    // address reached the area unchanged.
    void read(SimAreaContext&, uint32_t a, std::span<uint8_t> out) override {
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<uint8_t>(a + i);
        }
    }
    void tick(SimAreaContext& ctx) override {
        if (streaming) {
            const uint8_t sample[4] = {1, 2, 3, 4};
            ctx.sendBlock(0x1800, sample);
        }
    }
    void imageStarted(SimAreaContext&) override { ++starts; }
    std::vector<uint32_t> writes;
    bool streaming = false;
    int starts = 0;
};

TEST(SimInstrument, RegisterSpaceAnswersReadsWithWhatWasWrittenAndAreasTakeTheirRanges) {
    SimInstrument sim({});
    auto area = std::make_unique<PatternArea>();
    // Taken before ownership moves into sim; it may be used only while sim keeps the area.
    PatternArea* pattern = area.get();
    sim.addArea(std::move(area));

    sim.outData(writePacket(0x08000010, {1, 2, 3, 4, 5, 6, 7, 8}));
    sim.outData(writePacket(0x1010, {9, 9, 9, 9}));
    std::vector<uint8_t> reads = readRequest(0x08000010, 12);
    const std::vector<uint8_t> r2 = readRequest(0x1004, 8);
    reads.insert(reads.end(), r2.begin(), r2.end());
    // Both requests arrive in one call, so the parser has to split them. The first reads 12 bytes
    // where 8 were written, and the rest reads as 0.
    sim.outData(reads);

    const std::vector<InBlock> blocks = received(sim);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].address, 0x08000010u);
    EXPECT_EQ(blocks[0].data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
    EXPECT_EQ(blocks[1].address, 0x1004u);
    EXPECT_EQ(blocks[1].data, (std::vector<uint8_t>{4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(pattern->writes, (std::vector<uint32_t>{0x1010}));

    const auto trace = sim.trace();
    ASSERT_EQ(trace.size(), 4u);
    EXPECT_EQ(trace[0].kind, SimTraceEntry::Kind::kWrite);
    EXPECT_EQ(trace[0].data.size(), 8u);
    EXPECT_EQ(trace[2].kind, SimTraceEntry::Kind::kReadRequest);
    EXPECT_EQ(trace[3].address, 0x1004u);
    EXPECT_EQ(trace[3].length, 8u);
}

TEST(SimInstrument, WithoutImageItIsSilentUntilAnUploadMakesItRun) {
    SimInstrumentOptions o;
    o.imageRunning = false;
    SimInstrument sim(o);
    auto area = std::make_unique<PatternArea>();
    PatternArea* pattern = area.get();
    pattern->streaming = true;
    sim.addArea(std::move(area));

    sim.outData(readRequest(0x1000, 4));
    sim.tick(std::chrono::steady_clock::now());
    sim.emitBlock(0x1000, std::vector<uint8_t>(4, 1));
    EXPECT_TRUE(received(sim).empty());
    EXPECT_EQ(sim.trace().size(), 1u);  // what the host wrote is still traced

    sim.setImageRunning(true);
    EXPECT_EQ(pattern->starts, 1);
    sim.tick(std::chrono::steady_clock::now());
    // The tick came first, so its block at 0x1800 precedes this reply. The request made while
    // silent is not answered late, which would give a third block.
    sim.outData(readRequest(0x1000, 4));
    const auto blocks = received(sim);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].address, 0x1800u);
    EXPECT_EQ(blocks[1].address, 0x1000u);

    sim.setInMuted(true);
    sim.tick(std::chrono::steady_clock::now());
    sim.outData(readRequest(0x1000, 4));
    EXPECT_TRUE(received(sim).empty());
}

TEST(SimInstrument, StartProgramTurnsTheOutStreamIntoImageDataAndClearPipeDropsQueuedData) {
    SimInstrument sim({});
    // Half a write packet, then startProgram: the half packet is forgotten, and the next
    // bytes (which look like packets) are image data.
    std::vector<uint8_t> half = writePacket(0x20, {1, 2, 3, 4});
    // The packet has 16 bytes; cutting at 10 ends it inside the address word.
    half.resize(10);
    sim.outData(half);
    const std::array<uint8_t, 8> ok =
        sim.ioctl(SimIoctlCode(0x803), std::vector<uint8_t>{12, 0, 0, 1});
    EXPECT_EQ(ok[1], 0);
    sim.outData(readRequest(0x30, 4));  // 12 bytes of "image"
    sim.outData(readRequest(0x40, 4));  // a real request again
    const auto trace = sim.trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].address, 0x40u);
    EXPECT_TRUE(sim.imageRunning());  // flag 1: state as before

    // Empties the queue of the reply for 0x40, so the check below concerns the reply for 0x50
    // alone.
    received(sim);
    sim.outData(readRequest(0x50, 4));
    sim.ioctl(SimIoctlCode(0x80D), std::vector<uint8_t>{0});
    EXPECT_TRUE(received(sim).empty());
}

TEST(SimInstrument, ASyncLossIsCountedAndTheStreamResumes) {
    SimInstrument sim({});
    std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
    const std::vector<uint8_t> r = readRequest(0x60, 4);
    bytes.insert(bytes.end(), r.begin(), r.end());
    sim.outData(bytes);
    // Five stray bytes in a row count as one loss, not five.
    EXPECT_EQ(sim.syncLosses(), 1u);
    const auto blocks = received(sim);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].address, 0x60u);
}

TEST(SimInstrument, ReadsOutsideTheRegisterSpaceOrTooLongGetNoAnswer) {
    SimInstrument sim({});
    // The second read starts inside the space but ends at 0x14000004. In the third and fourth,
    // address plus length overflows 32 bits (0xFFFFFFF0 + 0x20 gives 0x10), so a plain comparison
    // of the end would let them through.
    for (const auto& [address, length] : {std::pair<uint32_t, uint32_t>{0x14000000, 4},
                                          {0x13FFFFFC, 8},
                                          {0xFFFFFFF0, 0x20},
                                          {0x08000000, 0xFFFFFFFC},
                                          {0x08000000, SimInstrument::kMaxReadLength + 4}}) {
        sim.outData(readRequest(address, length));
        EXPECT_TRUE(received(sim).empty()) << std::hex << address << " " << length;
    }
    // The last word ends exactly at 0x14000000 and is still answered, also showing that the
    // refused requests did not upset the stream.
    sim.outData(readRequest(0x13FFFFFC, 4));
    const auto last = received(sim);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].address, 0x13FFFFFCu);
}

}  // namespace
}  // namespace trlab
