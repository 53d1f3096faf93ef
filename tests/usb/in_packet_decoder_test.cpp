#include "usb/in_packet_decoder.h"

#include <gtest/gtest.h>

#include <numeric>

#include "fake_instrument.h"
#include "foundations/qx_exception.h"
#include "log_capture.h"

namespace trlab {
namespace {

using test::inPacket;
using test::LogCapture;
using Bytes = std::vector<uint8_t>;

struct Delivered {
    uint32_t address;
    uint32_t lengthWord;
    int32_t counter;
    Bytes data;
    bool operator==(const Delivered&) const = default;
};

// Feeds `chunks` one buffer after another, like the block reader does, and collects every
// packet the decoder completes, with the data it copied to the destination.
struct DecoderRun {
    std::vector<Delivered> packets;
    StateEngineRD_USB decoder;

    void feed(const std::vector<Bytes>& chunks, uint32_t destSize = 8192) {
        Bytes dest(destSize, 0xEE);
        ReadBufferData buffer;
        for (const Bytes& chunk : chunks) {
            buffer.assign(chunk);
            do {
                const uint64_t before = decoder.packetsCompleted();
                decoder.process(buffer, dest.data(), destSize, 0);
                if (decoder.packetsCompleted() != before) {
                    const uint32_t n = decoder.lengthWord() & ~3u;
                    packets.push_back({decoder.address(), decoder.lengthWord(),
                                       decoder.packetCounter(),
                                       Bytes(dest.begin(), dest.begin() + n)});
                }
            } while (!buffer.empty());
        }
    }
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 7);  // never forms "GZ" at a word start
    }
    return b;
}

TEST(InPacketDecoder, DecodesPacketsWithPaddingAndGarbageBetween) {
    const Bytes stream = concat({
        Bytes{0x01, 0x02, 0x03},                    // garbage before the first sync word
        inPacket(0x1000, pattern(8, 1), 41),        //
        Bytes{0, 0, 0, 0},                          // zero padding
        inPacket(0x2000, {}, 42),                   // no data
        inPacket(0x3004, pattern(4096, 3), 43),     // longest
        inPacket(0x4000, pattern(4092, 5), 44, 1),  // continuation flag handed on
        Bytes{0, 0},
    });
    DecoderRun run;
    run.feed({stream});
    ASSERT_EQ(run.packets.size(), 4u);
    EXPECT_EQ(run.packets[0], (Delivered{0x1000, 8, 41, pattern(8, 1)}));
    EXPECT_EQ(run.packets[1], (Delivered{0x2000, 0, 42, {}}));
    EXPECT_EQ(run.packets[2], (Delivered{0x3004, 4096, 43, pattern(4096, 3)}));
    EXPECT_EQ(run.packets[3], (Delivered{0x4000, 4093, 44, pattern(4092, 5)}));
    EXPECT_EQ(run.decoder.bytesDecoded(), (16u + 8) + 16 + (16 + 4096) + (16 + 4092));
    EXPECT_EQ(run.decoder.messagesSkipped(), 0u);
}

TEST(InPacketDecoder, SplitAtEveryOffsetDecodesAsInOnePiece) {
    // An odd byte first puts every 16-bit field at an odd offset, so that splits land inside
    // words of every kind.
    const Bytes stream = concat({Bytes{0x00}, inPacket(0x40, pattern(12, 9), 7),
                                 inPacket(0x80, pattern(4, 5), 8, 2), Bytes{0, 0}});
    DecoderRun whole;
    whole.feed({stream});
    ASSERT_EQ(whole.packets.size(), 2u);
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        DecoderRun split;
        split.feed({Bytes(stream.begin(), stream.begin() + cut),
                    Bytes(stream.begin() + cut, stream.end())});
        if (cut == 2) {
            // A sync word cut in two by the search is not found: that packet is lost. (The
            // word after a packet is carried over, so the next sync word survives a cut.)
            EXPECT_EQ(split.packets.size(), 1u);
        } else {
            EXPECT_EQ(split.packets, whole.packets);
            EXPECT_EQ(split.decoder.bytesDecoded(), whole.decoder.bytesDecoded());
        }
    }
}

TEST(InPacketDecoder, WholeBufferAndWordByWordAgreeAlsoOnFaults) {
    // A whole buffer takes well-formed packets in one step, two bytes at a time goes through
    // every state: both must deliver, count and skip alike. Data bytes hold no sync byte, so
    // the search after a dropped packet finds the same place in both.
    const Bytes data(20, 0x11);
    const Bytes stream = concat({
        inPacket(0x1000, data, 1),
        inPacket(0x1000, data, 2),
        inPacket(0x2000, {}, 3),                      // no data
        inPacket(0x1000, data, 9),                    // counter jump: logged, delivered
        inPacket(0x1000, data, 10, 0, 5),             // bad space word: dropped
        inPacket(0x1000, data, 0),                    // counter 0 expected after that
        inPacket(0x1000, data, 1, 0, 0, 7),           // bad reserved word: dropped
        inPacket(0x1000, data, 2, 2),                 // flag bits on the length word
        inPacket(0x3000, data, 3), Bytes{0x11, 0x11}, // followed by a bad word: dropped
        inPacket(0x1000, data, 4),
        inPacket(0x1000, Bytes(4096, 0x22), 5),
        inPacket(0x1000, data, 6),
        Bytes{0, 0},
    });
    DecoderRun whole;
    whole.feed({stream});
    std::vector<Bytes> words;
    for (size_t i = 0; i < stream.size(); i += 2) {
        words.push_back(Bytes(stream.begin() + i, stream.begin() + i + 2));
    }
    DecoderRun stepwise;
    stepwise.feed(words);
    EXPECT_EQ(whole.packets.size(), 9u);
    EXPECT_EQ(whole.packets, stepwise.packets);
    EXPECT_EQ(whole.decoder.bytesDecoded(), stepwise.decoder.bytesDecoded());
    EXPECT_EQ(whole.decoder.messagesSkipped(), stepwise.decoder.messagesSkipped());
    EXPECT_EQ(whole.decoder.packetCounter(), stepwise.decoder.packetCounter());
    EXPECT_EQ(whole.decoder.packetsCompleted(), stepwise.decoder.packetsCompleted());
}

TEST(InPacketDecoder, PacketEndingAtBufferEndCompletesWithTheNextBuffer) {
    StateEngineRD_USB decoder;
    ReadBufferData buffer;
    Bytes dest(64);
    buffer.assign(inPacket(0x10, pattern(4, 1), 1));
    decoder.process(buffer, dest.data(), dest.size(), 0);
    EXPECT_EQ(buffer.validBytes(), 0u);  // used up: the owner may refill it
    EXPECT_EQ(decoder.packetsCompleted(), 0u);
    EXPECT_EQ(decoder.state(), StateEngineRD_USB::kPacketComplete);
    buffer.assign(inPacket(0x20, {}, 2));
    decoder.process(buffer, dest.data(), dest.size(), 0);
    EXPECT_EQ(decoder.packetsCompleted(), 1u);
    EXPECT_EQ(decoder.address(), 0x10u);
    EXPECT_EQ(buffer.readPosition(), 0u);  // rests on the next packet's sync word
}

TEST(InPacketDecoder, SyncByteNotFollowedByZDropsTheRestOfTheBuffer) {
    DecoderRun run;
    run.feed({concat({Bytes{0x47, 0x00}, inPacket(0x10, {}, 1), Bytes{0, 0}}),
              concat({inPacket(0x20, {}, 2), Bytes{0, 0}})});
    ASSERT_EQ(run.packets.size(), 1u);
    EXPECT_EQ(run.packets[0].address, 0x20u);
}

TEST(InPacketDecoder, LengthWordLimits) {
    struct Case {
        uint32_t lengthWord;
        bool throws;
        size_t dataBytes;
    };
    for (const Case& c : {Case{0x1000, false, 4096}, Case{0x0FFD, false, 4092},
                          Case{0x1001, true, 0}, Case{0x0000, false, 0}}) {
        SCOPED_TRACE(c.lengthWord);
        const size_t n = c.lengthWord & ~3u;
        Bytes stream = inPacket(0x100, pattern(n, 2), 1);
        stream[4] = static_cast<uint8_t>(c.lengthWord);
        stream[5] = static_cast<uint8_t>(c.lengthWord >> 8);
        stream.insert(stream.end(), {0, 0});
        DecoderRun run;
        if (c.throws) {
            try {
                run.feed({stream});
                FAIL() << "no exception";
            } catch (const QXIOInternalException& e) {
                EXPECT_STREQ(e.what(), "Too long package length detected (>4096).");
            }
            // Taken in one piece, the header already moved the decoder on.
            EXPECT_EQ(run.decoder.state(), StateEngineRD_USB::kData);
        } else {
            run.feed({stream});
            ASSERT_EQ(run.packets.size(), 1u);
            EXPECT_EQ(run.packets[0].data.size(), c.dataBytes);
            EXPECT_EQ(run.packets[0].lengthWord, c.lengthWord);
        }
    }
}

TEST(InPacketDecoder, TooLongLengthTakenInHalvesStaysInHeader) {
    Bytes stream = inPacket(0x100, {}, 1);
    stream[4] = 0x01;
    stream[5] = 0x10;
    DecoderRun run;
    EXPECT_THROW(run.feed({Bytes(stream.begin(), stream.begin() + 6),
                           Bytes(stream.begin() + 6, stream.end())}),
                 QXIOInternalException);
    EXPECT_EQ(run.decoder.state(), StateEngineRD_USB::kHeader);
    EXPECT_EQ(run.decoder.stepCount(), 2u);
}

TEST(InPacketDecoder, DestinationMustHoldThePacketWithAByteToSpare) {
    const Bytes stream = concat({inPacket(0x100, pattern(16, 4), 1), Bytes{0, 0}});
    for (uint32_t destSize : {15u, 16u, 17u}) {
        SCOPED_TRACE(destSize);
        DecoderRun run;
        if (destSize <= 16) {
            EXPECT_THROW(run.feed({stream}, destSize), QXIOInternalException);
        } else {
            run.feed({stream}, destSize);
            ASSERT_EQ(run.packets.size(), 1u);
        }
    }
    // Checked before anything is copied: a packet split over buffers does not write its
    // first part past the end either.
    StateEngineRD_USB decoder;
    ReadBufferData buffer;
    Bytes dest(12, 0xEE);
    buffer.assign(Bytes(stream.begin(), stream.begin() + 20));
    try {
        decoder.process(buffer, dest.data(), 12, 0);
        FAIL() << "no exception";
    } catch (const QXIOInternalException& e) {
        EXPECT_STREQ(e.what(), "Too small write buffer.");
    }
    EXPECT_EQ(dest, Bytes(12, 0xEE));
}

TEST(InPacketDecoder, NullDestinationSkipsDataButCountsIt) {
    StateEngineRD_USB decoder;
    ReadBufferData buffer;
    buffer.assign(concat({inPacket(0x100, pattern(64, 4), 1), Bytes{0, 0}}));
    decoder.process(buffer, nullptr, 0, 0);
    EXPECT_EQ(decoder.packetsCompleted(), 1u);
    EXPECT_EQ(decoder.bytesDecoded(), 80u);
}

TEST(InPacketDecoder, PacketCounterChecks) {
    struct Case {
        std::vector<uint16_t> counters;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {{9, 10, 11}, {}},                               // first packet taken as reference
        {{65534, 65535, 0, 1}, {}},                      // wraps
        {{5, 7, 8}, {"Incorrect packet count (7, 6)"}},  // reported once, new reference
        {{3, 3}, {"Incorrect packet count (3, 4)"}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        Bytes stream;
        for (uint16_t counter : c.counters) {
            stream = concat({stream, inPacket(0x10, {}, counter)});
        }
        stream.insert(stream.end(), {0, 0});
        DecoderRun run;
        run.feed({stream});
        EXPECT_EQ(run.packets.size(), c.counters.size());  // delivered even when wrong
        EXPECT_EQ(log.matching("Incorrect packet count"), c.logged);
    }
}

TEST(InPacketDecoder, FramingFaultsDropThePacket) {
    struct Case {
        const char* name;
        Bytes stream;
        const char* reason;
        int32_t counterAfter;
    };
    const Bytes good = inPacket(0x20, pattern(4, 1), 0);
    const std::vector<Case> cases = {
        {"space word", concat({inPacket(0x10, pattern(4, 1), 5, 0, 0x1234), good, Bytes{0, 0}}),
         "Incorrect space before packetcount", 0},
        {"next word",
         concat({inPacket(0x10, pattern(4, 1), 5), Bytes{0x11, 0x22}, good, Bytes{0, 0}}),
         "validate wrong nextRD", 0},
        {"reserved word",
         concat({inPacket(0x10, pattern(4, 1), 5, 0, 0, 0x0001), good, Bytes{0, 0}}),
         "Wrong reserved word", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        DecoderRun run;
        run.decoder.setFirstPacket();
        run.feed({c.stream});
        // Only the good packet reaches the caller.
        ASSERT_EQ(run.packets.size(), 1u);
        EXPECT_EQ(run.packets[0].address, 0x20u);
        EXPECT_EQ(run.decoder.messagesSkipped(), 1u);
        EXPECT_EQ(log.count(std::string("Message skipped! (") + c.reason + ") - 1 total."), 1u);
        EXPECT_EQ(run.decoder.packetCounter(), c.counterAfter);
    }
}

TEST(InPacketDecoder, BadSpaceWordExpectsCounterZeroNext) {
    LogCapture log;
    DecoderRun run;
    run.feed({concat({inPacket(0x10, {}, 5), inPacket(0x10, {}, 6, 0, 0x0100),
                      inPacket(0x20, {}, 0), inPacket(0x30, {}, 1), Bytes{0, 0}})});
    EXPECT_EQ(run.packets.size(), 3u);
    EXPECT_EQ(log.count("Incorrect packet count"), 0u);
}

TEST(InPacketDecoder, BadReservedWordLogsPositionAndDump) {
    LogCapture log;
    Bytes stream = concat({pattern(3, 0x60), inPacket(0x10, {}, 5, 0, 0, 0xBEEF)});
    DecoderRun run;
    run.feed({stream});
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Bufferpos: 7, Bytes: 2, MsgSkipped: 0, Count: 0, Address: 0");
    // Five lines of ten before the failing position (blanks outside the buffer), then the
    // line marked "Fail -> " from it on.
    std::string expected = "Buffer: ";
    for (int i = -50; i < 10; ++i) {
        expected += i == 0 ? "\nFail -> " : (i % 10 == 0 ? "\n        " : "");
        const int at = 7 + i;
        if (at >= 0 && at < static_cast<int>(stream.size())) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x ", stream[at]);
            expected += hex;
        } else {
            expected += "       ";
        }
    }
    EXPECT_EQ(lines[1], expected);
    EXPECT_EQ(lines[2], "Message skipped! (Wrong reserved word) - 1 total.");
}

TEST(InPacketDecoder, EmptyBufferReturnsAtOnce) {
    StateEngineRD_USB decoder;
    ReadBufferData buffer;
    decoder.process(buffer, nullptr, 0, 0);
    EXPECT_EQ(buffer.validBytes(), 0u);
    EXPECT_EQ(decoder.state(), StateEngineRD_USB::kSyncSearch);
    EXPECT_EQ(decoder.bytesDecoded(), 0u);
}

TEST(InPacketDecoder, DestinationOffsetLaysContinuedPacketsEndToEnd) {
    StateEngineRD_USB decoder;
    ReadBufferData buffer;
    Bytes dest(64, 0);
    buffer.assign(concat(
        {inPacket(0x10, pattern(8, 1), 1, 1), inPacket(0x18, pattern(8, 50), 2), Bytes{0, 0}}));
    decoder.process(buffer, dest.data(), dest.size(), 0);
    decoder.process(buffer, dest.data(), dest.size(), 8);
    EXPECT_EQ(decoder.packetsCompleted(), 2u);
    EXPECT_EQ(Bytes(dest.begin(), dest.begin() + 16), concat({pattern(8, 1), pattern(8, 50)}));
}

}  // namespace
}  // namespace trlab
