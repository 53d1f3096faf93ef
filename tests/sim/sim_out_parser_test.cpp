/*
 * Checks how SimOutParser turns a byte stream into write, read and loss-of-sync events. The
 * helpers build framed packets in a byte vector, the tests feed it to the parser whole or in
 * pieces, and a Recorder passed to each feed call collects the events for comparison with an
 * expected list. Parser state carries over between feed calls, so each split size gets a fresh
 * parser and recorder.
 */
#include "sim/sim_out_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace trlab {
namespace {

// Flattens callbacks into strings, so one vector comparison checks kind, order and values
// together.
struct Recorder : SimOutSink {
    std::vector<std::string> events;
    void onRegisterWrite(uint32_t address, std::span<const uint8_t> payload) override {
        std::string s = "W " + std::to_string(address) + ":";
        for (uint8_t b : payload) {
            // to_string promotes the byte to int, so 0x47 is recorded as "71"; an empty payload
            // leaves just "W 64:".
            s += " " + std::to_string(b);
        }
        events.push_back(s);
    }
    void onReadRequest(uint32_t address, uint32_t length) override {
        events.push_back("R " + std::to_string(address) + " " + std::to_string(length));
    }
    void onSyncLost(uint64_t offset) override {
        events.push_back("lost " + std::to_string(offset));
    }
};

void put32(std::vector<uint8_t>& out, uint32_t v) {
    // Low byte first: 0x00005A47 becomes 47 5A 00 00.
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// A write packet exactly as the host frames it.
void writePacket(std::vector<uint8_t>& out, uint32_t address, std::vector<uint8_t> payload) {
    put32(out, 0x00005A47);
    // Bit 0 marks a write, so 8 payload bytes give the length word 9. Payloads must be whole
    // words: bit 1 is masked off, and a size of 6 would announce only 4.
    put32(out, (static_cast<uint32_t>(payload.size()) & ~2u) | 1u);
    put32(out, address & ~3u);
    out.insert(out.end(), payload.begin(), payload.end());
}

void readRequest(std::vector<uint8_t>& out, uint32_t address, uint32_t length) {
    put32(out, 0x00005A47);
    // Bit 0 stays clear, which makes this a read; no payload follows the address.
    put32(out, length & ~3u);
    put32(out, address & ~3u);
}

TEST(SimOutParser, PacketsSplitAtEveryBoundaryParseTheSame) {
    std::vector<uint8_t> stream;
    writePacket(stream, 0x1003, {0x47, 0x5A, 0, 0, 1, 2, 3, 4});  // payload looks like sync
    readRequest(stream, 0x08020000, 4);
    writePacket(stream, 0x40, {});
    readRequest(stream, 0x20, 0x10000);
    const std::vector<std::string> expected = {"W 4096: 71 90 0 0 1 2 3 4", "R 134348800 4",
                                               "W 64:", "R 32 65536"};

    // From one byte per call up to the whole stream at once, so every header word and payload gets
    // cut at some point.
    for (size_t split = 1; split <= stream.size(); ++split) {
        SimOutParser parser;
        Recorder rec;
        for (size_t pos = 0; pos < stream.size(); pos += split) {
            parser.feed(std::span(stream).subspan(pos, std::min(split, stream.size() - pos)), rec);
        }
        EXPECT_EQ(rec.events, expected) << "split " << split;
        EXPECT_TRUE(parser.idle());
        EXPECT_EQ(parser.syncLosses(), 0u);
    }
}

TEST(SimOutParser, LossOfSyncIsReportedOnceAndTheNextSyncWordResumes) {
    std::vector<uint8_t> stream = {0x11, 0x47, 0x5A, 0x00};  // no sync where a packet begins
    // Each near match breaks off before its fourth byte. With the four bytes above, 7 are skipped,
    // yet only one loss is reported, at offset 0.
    stream.insert(stream.end(), {0x47, 0x00, 0x99});         // almost a sync word
    writePacket(stream, 0x80, {9, 9, 9, 9});
    readRequest(stream, 0x84, 8);
    for (size_t split : {size_t{1}, size_t{3}, stream.size()}) {
        SimOutParser parser;
        Recorder rec;
        for (size_t pos = 0; pos < stream.size(); pos += split) {
            parser.feed(std::span(stream).subspan(pos, std::min(split, stream.size() - pos)), rec);
        }
        EXPECT_EQ(rec.events, (std::vector<std::string>{"lost 0", "W 128: 9 9 9 9", "R 132 8"}))
            << split;
        EXPECT_EQ(parser.syncLosses(), 1u);
        EXPECT_EQ(parser.bytesSkipped(), 7u);
    }
}

TEST(SimOutParser, ImpossibleWriteLengthIsALossOfSync) {
    std::vector<uint8_t> stream;
    put32(stream, 0x00005A47);
    // Bit 0 is set, so the length is 0x7FFFFFF0. A parser that accepted it would swallow the read
    // request below as payload. The loss is reported at the packet's start, not at the length
    // word.
    put32(stream, 0x7FFFFFF1);  // a write of 2 GiB
    put32(stream, 0x100);
    readRequest(stream, 0x200, 4);
    SimOutParser parser;
    Recorder rec;
    parser.feed(stream, rec);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"lost 0", "R 512 4"}));
}

TEST(SimOutParser, ResetStartsAtAPacketBoundary) {
    std::vector<uint8_t> half;
    writePacket(half, 0x10, {1, 2, 3, 4, 5, 6, 7, 8});
    // Keeps the 12 header bytes and 4 of the 8 payload bytes. Without the reset, the next packet's
    // first word would complete this write.
    half.resize(16);
    SimOutParser parser;
    Recorder rec;
    parser.feed(half, rec);
    EXPECT_FALSE(parser.idle());
    parser.reset();
    std::vector<uint8_t> next;
    readRequest(next, 0x30, 4);
    parser.feed(next, rec);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"R 48 4"}));
}

}  // namespace
}  // namespace trlab
