/*
 * Checks the USB frame encoder and the incremental parser against each other, then the parser's
 * refusals. Three encoded frames are fed in chunks of varying size, and a recording sink must end
 * up with the same three each time. Malformed or oversized frames must then put a parser into a
 * lasting failed state.
 */
#include "platform/usb_frame.h"

#include <gtest/gtest.h>

namespace trlab {
namespace {

// Records the parser's callbacks. onData() and onDataEnd() extend the last entry, so they need an
// earlier onDataBegin(); an IOCTL arrives whole and is marked ended at once.
struct Collect : UsbFrameSink {
    struct Frame {
        UsbFrameType type;
        uint32_t code;
        std::vector<uint8_t> bytes;
        bool ended;
    };
    std::vector<Frame> frames;
    void onDataBegin(UsbFrameType t, size_t) override { frames.push_back({t, 0, {}, false}); }
    void onData(std::span<const uint8_t> b) override {
        frames.back().bytes.insert(frames.back().bytes.end(), b.begin(), b.end());
    }
    void onDataEnd() override { frames.back().ended = true; }
    void onIoctl(UsbFrameType t, uint32_t c, std::span<const uint8_t> b) override {
        frames.push_back({t, c, {b.begin(), b.end()}, true});
    }
};

TEST(UsbFrame, EncodesAndParsesAcrossEverySplit) {
    std::vector<uint8_t> stream;
    UsbAppendIoctlFrame(stream, UsbFrameType::kIoctl, 0x43226020, std::vector<uint8_t>{4, 32});
    UsbAppendFrame(stream, UsbFrameType::kOutData, std::vector<uint8_t>{});
    UsbAppendFrame(stream, UsbFrameType::kOutData, std::vector<uint8_t>{0x47, 0x5A, 0, 0, 9});
    EXPECT_EQ(stream[0], 7);  // length counts the type byte, the code and the request
    EXPECT_EQ(stream[4], 0x01);
    EXPECT_EQ(stream[5], 0x20);

    // The stream is 11 + 5 + 10 = 26 bytes, so the chunks grow from single bytes to everything at
    // once.
    for (size_t split = 1; split <= stream.size(); ++split) {
        UsbFrameParser parser({UsbFrameType::kIoctl, UsbFrameType::kOutData}, 64, 1024);
        Collect sink;
        for (size_t pos = 0; pos < stream.size(); pos += split) {
            const size_t n = std::min(split, stream.size() - pos);
            ASSERT_TRUE(parser.feed(std::span<const uint8_t>(stream).subspan(pos, n), sink));
        }
        ASSERT_EQ(sink.frames.size(), 3u) << split;
        EXPECT_EQ(sink.frames[0].code, 0x43226020u);
        EXPECT_EQ(sink.frames[0].bytes, (std::vector<uint8_t>{4, 32}));
        EXPECT_TRUE(sink.frames[1].ended);
        EXPECT_TRUE(sink.frames[1].bytes.empty());
        EXPECT_EQ(sink.frames[2].bytes.size(), 5u);
        EXPECT_TRUE(parser.atFrameBoundary());
    }
}

TEST(UsbFrame, RefusesBrokenFramesAndStaysFailed) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* why;
    };
    // The length comes first, low byte first. 0x46 is 70: less the type and four code bytes, 65
    // remain, one over the limit of 64. 0x0402 is 1026: less the type, 1025, one over 1024.
    const Case cases[] = {
        {{0, 0, 0, 0, 0x02}, "zero length"},
        {{1, 0, 0, 0, 0x82}, "type not accepted in this direction"},
        {{1, 0, 0, 0, 0x33}, "unknown type"},
        {{4, 0, 0, 0, 0x01, 0, 0, 0}, "IOCTL without its whole code"},
        {{0x46, 0, 0, 0, 0x01}, "IOCTL longer than allowed"},
        {{0x02, 0x04, 0, 0, 0x02}, "data frame longer than allowed"},
    };
    for (const Case& c : cases) {
        UsbFrameParser parser({UsbFrameType::kIoctl, UsbFrameType::kOutData}, 64, 1024);
        Collect sink;
        EXPECT_FALSE(parser.feed(c.bytes, sink)) << c.why;
        EXPECT_TRUE(parser.failed()) << c.why;
        EXPECT_FALSE(parser.failure().empty());
        std::vector<uint8_t> good;
        UsbAppendFrame(good, UsbFrameType::kOutData, std::vector<uint8_t>{1});
        // Failure is permanent: even a well-formed frame is refused now.
        EXPECT_FALSE(parser.feed(good, sink));
        // A refused data frame may have begun, but must not be reported as ended.
        EXPECT_TRUE(sink.frames.empty() || !sink.frames.back().ended) << c.why;
    }
}

}  // namespace
}  // namespace trlab
