/*
 * Sends SimController raw control requests and checks the eight-byte answers, the pipe clearing
 * they ask for and the outcome of image uploads. Byte 1 of an answer is 1 when the request fails.
 * For 0x804, byte 2 carries INIT (0x08) and DONE (0x80), bytes 3 and 4 the count of bytes still
 * pending and byte 7 the configuration state. An upload needs two steps in order: 0x803 announces
 * size and flag, then acceptImage takes the data, in one or more chunks.
 */
#include "sim/sim_controller.h"

#include <gtest/gtest.h>

#include "firmware/embedded_bitstream.h"

namespace trlab {
namespace {

using Answer = std::array<uint8_t, 8>;

// The serial has four different bytes and the build two, so a wrong byte order shows: 0x800 must
// give 01 02 03 04, the register read at 32 gives 04 03 02 01. The expected answers below depend
// on these values.
SimInstrumentOptions options() {
    SimInstrumentOptions o;
    o.serial = 0x01020304;
    o.hardwareRevision = 3;
    o.firmwareMajor = 2;
    o.firmwareMinor = 10;
    o.firmwareBuild = 0x0127;
    o.temperature = 41;
    o.deviceType = SimDeviceType::kKT5IS;
    return o;
}

// Drops the side effects, so a test that checks pipe clearing or an upload start has to call
// handle with its own SimIoctlEffects.
Answer call(SimController& c, uint32_t f, std::vector<uint8_t> request) {
    SimIoctlEffects fx;
    return c.handle(SimIoctlCode(f), request, fx);
}

TEST(SimController, AnswersEveryRequestByteForByte) {
    struct Case {
        uint32_t function;
        std::vector<uint8_t> request;
        Answer answer;
    };
    // Register reads through 0x808 take {length, offset} and put the data from byte 4 on. {1, 33}
    // starts at the second byte of the little-endian serial, hence the single 0x03.
    const Case cases[] = {
        {0x800, {0}, {0, 0, 0x01, 0x02, 0x03, 0x04, 0, 0}},  // serial, big-endian
        {0x800, {5}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0x801, {}, {0, 0, 0x05, 3, 2, 10, 0x01, 0x27}},  // firmware 2.10 in bytes 4, 5
        {0x804, {}, {0, 0, 0x88, 0, 0, 0, 0, 0}},         // image running
        {0x805, {0x06}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0x806, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0x807, {1}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0x808, {4, 16}, {0, 0, 0, 0, 0xB0, 0x04, 0x08, 0x07}},  // 1200 mV, 1800 mV
        {0x808, {4, 20}, {0, 0, 0, 0, 0xC4, 0x09, 0xE4, 0x0C}},  // 2500 mV, 3300 mV
        {0x808, {4, 24}, {0, 0, 0, 0, 0x88, 0x13, 41, 0}},       // 5000 mV, 41 degrees C
        {0x808, {4, 32}, {0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}},  // serial, little-endian
        {0x808, {4, 36}, {0, 0, 0, 0, 0x8A, 0x13, 0, 0}},        // part number 5002
        {0x808, {4, 40}, {0, 0, 0, 0, 3, 2, 0, 0}},              // revision, device type
        {0x808, {1, 33}, {0, 0, 0, 0, 0x03, 0, 0, 0}},
        {0x808, {0, 32}, {0, 1, 0, 0, 0, 0, 0, 0}},   // 0 bytes: refused
        {0x808, {5, 32}, {0, 1, 0, 0, 0, 0, 0, 0}},   // over 4 bytes: refused
        {0x808, {4, 254}, {0, 1, 0, 0, 0, 0, 0, 0}},  // past the register file
        {0x808, {4}, {0, 1, 0, 0, 0, 0, 0, 0}},       // short request
        {0x80B, {}, {0, 1, 0, 0, 0, 0, 0, 0}},        // not a request of ours
        {0x80C, {0}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0x80D, {1}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0x80D, {2}, {0, 1, 0, 0, 0, 0, 0, 0}},
    };
    // A new controller for each case keeps state left by one request, such as the reset or pipe
    // requests, out of the next answer.
    for (const Case& c : cases) {
        SimController controller(options());
        EXPECT_EQ(call(controller, c.function, c.request), c.answer)
            << std::hex << c.function << " request size " << c.request.size();
    }
    SimController controller(options());
    SimIoctlEffects fx;
    EXPECT_EQ(controller.handle(0x12345678, {}, fx)[1], 1);
}

TEST(SimController, PipeRequestsAskForTheRightClearing) {
    SimController c(options());
    struct Case {
        uint32_t function;
        uint8_t arg;
        bool in;
        bool out;
    };
    // With 0x80D the argument picks one pipe, 0 for IN and 1 for OUT; with 0x80C, 1 clears both
    // and 0 neither.
    for (const Case& k : {Case{0x80D, 0, true, false}, Case{0x80D, 1, false, true},
                          Case{0x80C, 1, true, true}, Case{0x80C, 0, false, false}}) {
        SimIoctlEffects fx;
        c.handle(SimIoctlCode(k.function), std::vector<uint8_t>{k.arg}, fx);
        EXPECT_EQ(fx.clearInPipe, k.in);
        EXPECT_EQ(fx.clearOutPipe, k.out);
    }
}

// Code 0 stands for all requests. Clearing it also clears flags set for single codes: 0x801 was
// armed on its own at the start, yet succeeds after the last call.
TEST(SimController, FailureFlagCanBeSetPerRequestOrForAll) {
    SimController c(options());
    c.setIoctlFailure(SimIoctlCode(0x801), true);
    EXPECT_EQ(call(c, 0x801, {})[1], 1);
    EXPECT_EQ(call(c, 0x804, {})[1], 0);
    c.setIoctlFailure(0, true);
    EXPECT_EQ(call(c, 0x804, {})[1], 1);
    c.setIoctlFailure(0, false);
    EXPECT_EQ(call(c, 0x801, {})[1], 0);
}

std::vector<uint8_t> hostImage() {
    // The image as the host sends it: each byte bit-reversed.
    std::vector<uint8_t> v(embeddedBitstreamData() + kEmbeddedBitstreamImageOffset,
                           embeddedBitstreamData() + kEmbeddedBitstreamSize);
    for (uint8_t& b : v) {
        uint8_t r = 0;
        // Bit i moves to bit 7 - i, so 0x05 becomes 0xA0. Reversing twice gives the byte back.
        for (int i = 0; i < 8; ++i) {
            r = static_cast<uint8_t>(r | ((b >> i) & 1) << (7 - i));
        }
        b = r;
    }
    return v;
}

// The size travels as 24 bits, low byte first, so 0x1234 becomes 34 12 00 and the flag follows.
// Sizes from 2^24 on would lose their upper bits.
std::vector<uint8_t> startRequest(size_t n, uint8_t flag) {
    return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
            flag};
}

// Returns the event of the final chunk. Until then each chunk must be taken whole, report kNone
// and leave the status at kConfigTakingData. An image no longer than one chunk skips those checks
// in between.
SimUploadEvent upload(SimController& c, const std::vector<uint8_t>& image, uint8_t flag,
                      size_t chunk = 100000) {
    SimIoctlEffects fx;
    c.handle(SimIoctlCode(0x803), startRequest(image.size(), flag), fx);
    EXPECT_TRUE(fx.uploadStarted);
    SimUploadEvent last = SimUploadEvent::kNone;
    for (size_t pos = 0; pos < image.size(); pos += chunk) {
        const size_t n = std::min(chunk, image.size() - pos);
        EXPECT_EQ(c.acceptImage(std::span(image).subspan(pos, n), last), n);
        if (pos + n < image.size()) {
            EXPECT_EQ(last, SimUploadEvent::kNone);
            const Answer status = call(c, 0x804, {});
            EXPECT_EQ(status[7], SimController::kConfigTakingData);
        }
    }
    return last;
}

TEST(SimController, UploadOfTheEmbeddedImageMakesItRun) {
    SimInstrumentOptions o = options();
    o.imageRunning = false;
    SimController c(o);
    EXPECT_EQ(call(c, 0x804, {})[2], 0x08);

    // Pending bytes are reported (little-endian, capped to 16 bits) while data is expected.
    SimIoctlEffects fx;
    c.handle(SimIoctlCode(0x803), startRequest(0x1234, 0), fx);
    EXPECT_EQ(call(c, 0x804, {}), (Answer{0, 0, 0x00, 0x34, 0x12, 0, 0, 0x02}));
    c.handle(SimIoctlCode(0x802), std::vector<uint8_t>{1}, fx);  // reset ends it
    EXPECT_EQ(c.imageBytesExpected(), 0u);

    const std::vector<uint8_t> image = hostImage();
    EXPECT_EQ(upload(c, image, 0), SimUploadEvent::kImageStarted);
    EXPECT_TRUE(c.imageRunning());
    EXPECT_EQ(call(c, 0x804, {}), (Answer{0, 0, 0x88, 0, 0, 0, 0, 0}));

    // The host's zero image with flag 1 leaves the running image alone ...
    EXPECT_EQ(upload(c, std::vector<uint8_t>(4096, 0), 1), SimUploadEvent::kUnchanged);
    EXPECT_TRUE(c.imageRunning());
    EXPECT_EQ(call(c, 0x804, {})[2], 0x88);
    // ... and leaves a device without image without one.
    c.setImageRunning(false);
    EXPECT_EQ(upload(c, std::vector<uint8_t>(4096, 0), 1), SimUploadEvent::kUnchanged);
    EXPECT_FALSE(c.imageRunning());
}

TEST(SimController, ForeignDataAndArmedCrcErrorsDoNotRun) {
    SimController c(options());
    std::vector<uint8_t> image = hostImage();
    // One flipped bit is enough to make the data foreign. The index is not checked, so the
    // embedded image must be longer than 777777 bytes.
    image[777777] ^= 1;
    EXPECT_EQ(upload(c, image, 0), SimUploadEvent::kImageFailed);
    EXPECT_FALSE(c.imageRunning());
    EXPECT_EQ(call(c, 0x804, {})[2], 0x08);  // INIT but no DONE

    // The same XOR restores the bit, so the next failure can only come from failUploads.
    image[777777] ^= 1;
    c.failUploads(1);
    EXPECT_EQ(upload(c, image, 0), SimUploadEvent::kImageFailed);
    EXPECT_EQ(call(c, 0x804, {})[2], 0x00);  // INIT missing: a CRC error
    // The armed count of 1 was used up by the upload before, so the same bytes now run, this time
    // in 4096-byte chunks.
    EXPECT_EQ(upload(c, image, 0, 4096), SimUploadEvent::kImageStarted);
    EXPECT_EQ(call(c, 0x804, {})[2], 0x88);
}

}  // namespace
}  // namespace trlab
