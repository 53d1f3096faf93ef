/*
 * Checks the writer and the parser of the calibration blob against bytes that are laid down by
 * hand. fixtureBlob builds the bytes and fixtureSet the matching CalibTraces; the tests compare
 * the writer's output with the former, check what is read back against the latter, and then parse
 * shortened and damaged copies. Both fixtures draw their points from kFreq and step(), but repeat
 * the other values, which have to be changed in both. The tests patch fields at fixed offsets,
 * which a change to the layout in fixtureBlob would move.
 */
#include "modules/calibration/calibration_blob.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundations/qx_exception.h"
#include "modules/module_log.h"

namespace trlab {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Complex = std::complex<double>;

// Little-endian bytes laid down by hand, independent of the writer under test.
struct ByteBuilder {
    Bytes bytes;
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
    void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    void c(Complex v) {
        f64(v.real());
        f64(v.imag());
    }
    // Cuts at `width` or fills up with zeros; text of exactly that length, such as "PREAMP12" in 8
    // bytes, gets no closing zero.
    void text(const char* t, std::size_t width) {
        const std::size_t n = std::min(std::strlen(t), width);
        bytes.insert(bytes.end(), t, t + n);
        bytes.insert(bytes.end(), width - n, 0);
    }
};

void putU32(Bytes& b, std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

const double kFreq[3] = {100.0, 1000.0, 10000.0};
// Gives each step and point its own value, so that swapped columns or rows show up: step(4, 1) is
// {41, -4.5}.
Complex step(int s, int i) {
    return {s * 10.0 + i, -(s + 0.5 * i)};
}

// One trace, two voltage ranges, one current range, three points. The condition block is
// 64, 80, 112 or 128 bytes long and the point records recordBytes long, as a blob may have it.
Bytes fixtureBlob(int conditionBytes = 128, std::uint32_t recordBytes = 104) {
    ByteBuilder b;
    b.u32(0);
    b.u32(1);
    // Header length, counted from offset 8: 8 + 160 = 168, where the trace begins.
    b.u32(160);
    b.u32(7);  // SOL
    b.u32(1);
    b.u32(3);
    b.text("DEV2003", 8);
    b.text("PREAMP12", 8);
    b.text("2026-12-12 19:00", 32);
    b.text("a comment exactly 32 bytes long!", 32);
    b.text("", 32);
    b.f64(500.0);
    b.f64(5e6);
    b.u64(3);
    b.u32(0);
    b.u32(0);
    const std::size_t t = b.bytes.size();
    // Places for the trace's end and its condition block's end, both offsets from the start of the
    // blob, filled in once the sizes are known.
    b.u32(0);
    b.u32(0);
    b.u32(5);  // flags
    b.u32(1);
    b.u32(2);
    b.f32(0.1f);
    b.f32(1.0f);
    b.u32(0);
    b.u32(1);
    b.f32(1e-3f);
    // The condition block begins here, at offset 208. Its first 64 bytes are in every variant; 16
    // bytes of offsets and 48 of two-terminal values follow when the block is long enough.
    b.c({1, 2});
    b.c({3, 4});
    b.c({5, 6});
    b.u32(2);
    b.f32(2.0f);
    b.f32(0.5f);
    b.u32(0);
    if (conditionBytes == 80 || conditionBytes >= 112) {
        b.f64(0.25);
        b.f64(-0.5);
    }
    if (conditionBytes == 128) {
        b.c({7, 8});
        b.c({9, 10});
        b.c({11, 12});
    } else if (conditionBytes == 112) {
        b.bytes.resize(b.bytes.size() + 32, 0);  // room, but too little for the 48 bytes
    }
    putU32(b.bytes, t + 4, static_cast<std::uint32_t>(b.bytes.size()));
    b.u32(3);
    b.u32(recordBytes);
    for (int i = 0; i < 3; ++i) {
        const std::size_t record = b.bytes.size();
        b.f64(kFreq[i]);
        // Writes a step only if its 16 bytes fit behind the 8-byte frequency and the steps before
        // it: records of 104 bytes take six steps, 88 take five and 72 take four.
        for (int s = 0; s < 6 && 8 + 16 * (s + 1) <= static_cast<int>(recordBytes); ++s) {
            b.c(step(s, i));
        }
        b.bytes.resize(record + recordBytes, 0);
    }
    putU32(b.bytes, t, static_cast<std::uint32_t>(b.bytes.size()));
    putU32(b.bytes, 0, static_cast<std::uint32_t>(b.bytes.size()));
    return b.bytes;
}

CalibTraces fixtureSet() {
    CalibTraces set;
    set.mode = 7;
    set.version = 3;
    set.device = "DEV2003";
    set.preamp = "PREAMP123";  // cut to 8 bytes
    set.time = "2026-12-12 19:00";
    set.comment = "a comment exactly 32 bytes long!";
    set.start = 500.0;
    set.stop = 5e6;
    set.points = 3;
    CalibTrace trace;
    trace.flags = 5;
    trace.voltageChannel = 1;
    trace.outputChannel = 2;
    trace.voltageRanges = {0.1f, 1.0f};
    trace.currentRanges = {1e-3f};
    trace.extVoltageGain = 2.0f;
    trace.extCurrentGain = 0.5f;
    trace.shortRL = {1, 2};
    trace.openRC = {3, 4};
    trace.loadRC = {5, 6};
    trace.short2tRL = {7, 8};
    trace.open2tRC = {9, 10};
    trace.load2tRC = {11, 12};
    trace.voltageOffset = 0.25;
    trace.currentOffset = -0.5;
    // Same order as the steps in a point record, so that index s means the same column in both
    // fixtures.
    const std::array steps{&trace.step0, &trace.step1,    &trace.step2,
                           &trace.commonMode, &trace.short2pt, &trace.load2pt};
    for (int i = 0; i < 3; ++i) {
        trace.frequencies.push_back(kFreq[i]);
        for (int s = 0; s < 6; ++s) steps[s]->push_back(step(s, i));
    }
    // Comes after the points are filled in, since the coefficients are computed when the trace is
    // added.
    set.addTrace(trace);
    return set;
}

TEST(CalibrationBlob, WriterLaysDownTheExactBytes) {
    Bytes out;
    writeCalibTraceBlob(fixtureSet(), out);
    const Bytes expected = fixtureBlob();
    // 168 bytes up to the trace, 40 to the condition block, 128 for that block, 8 for point count
    // and record size, and 3 * 104 for the points.
    ASSERT_EQ(expected.size(), 656u);
    EXPECT_EQ(out, expected);
    // Condition end and trace end addresses of the single trace.
    EXPECT_EQ(out[172] | out[173] << 8, 336);
    EXPECT_EQ(out[168] | out[169] << 8, 656);

    Bytes none;
    // A set without traces gives no bytes at all, not even a header.
    writeCalibTraceBlob(CalibTraces{}, none);
    EXPECT_TRUE(none.empty());
}

TEST(CalibrationBlob, ReadsBackWhatTheWriterWrote) {
    testing::ModuleLog log;
    CalibTraces read;
    parseCalibTraceBlob(read, fixtureBlob());
    const CalibTraces want = fixtureSet();
    EXPECT_EQ(read.mode, 7u);
    EXPECT_EQ(read.version, 3u);
    EXPECT_EQ(read.device, "DEV2003");
    EXPECT_EQ(read.preamp, "PREAMP12");
    EXPECT_EQ(read.comment, want.comment);
    EXPECT_EQ(read.start, 500.0);
    EXPECT_EQ(read.points, 3u);
    ASSERT_EQ(read.traces.size(), 1u);
    const CalibTrace& a = read.traces[0];
    const CalibTrace& b = want.traces[0];
    EXPECT_EQ(a.voltageRanges, b.voltageRanges);
    EXPECT_EQ(a.currentRanges, b.currentRanges);
    EXPECT_EQ(a.flags, 5u);
    EXPECT_EQ(a.outputChannel, 2u);
    EXPECT_EQ(a.load2tRC, b.load2tRC);
    EXPECT_EQ(a.currentOffset, -0.5);
    EXPECT_EQ(a.frequencies, b.frequencies);
    EXPECT_EQ(a.load2pt, b.load2pt);
    EXPECT_EQ(a.commonMode, b.commonMode);
    EXPECT_FALSE(a.interp0.c3.empty()) << "coefficients computed when added";

    // Writing the set again also covers fields not compared above, such as the gains.
    Bytes again;
    writeCalibTraceBlob(read, again);
    EXPECT_EQ(again, fixtureBlob());
}

TEST(CalibrationBlob, ShorterConditionBlocksAndRecords) {
    testing::ModuleLog log;
    struct Case {
        int conditionBytes;
        std::uint32_t recordBytes;
        double currentOffset;
        Complex short2t;
        bool hasLoad2pt;
    };
    const Case cases[] = {
        {64, 104, 0.0, {1, 2}, true},    // no offsets: two-terminal values copied
        {112, 104, -0.5, {1, 2}, true},  // offsets, no room for the two-terminal values
        {128, 88, -0.5, {7, 8}, false},  // two-terminal load step missing from the records
        {128, 72, -0.5, {7, 8}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.conditionBytes << "/" << c.recordBytes);
        CalibTraces read;
        parseCalibTraceBlob(read, fixtureBlob(c.conditionBytes, c.recordBytes));
        ASSERT_EQ(read.traces.size(), 1u);
        const CalibTrace& t = read.traces[0];
        EXPECT_EQ(t.currentOffset, c.currentOffset);
        EXPECT_EQ(t.short2tRL, c.short2t);
        // A step missing from the records still gets one entry per point, filled with NaN, so its
        // vector keeps the length of the others.
        ASSERT_EQ(t.short2pt.size(), 3u);
        // short2pt is the fifth step and ends at 8 + 5 * 16 = 88; load2pt is the sixth and needs
        // 104.
        if (c.recordBytes >= 88) {
            EXPECT_EQ(t.short2pt[1], step(4, 1));
        } else {
            EXPECT_TRUE(std::isnan(t.short2pt[1].real()));
        }
        ASSERT_EQ(t.load2pt.size(), 3u);
        EXPECT_EQ(!std::isnan(t.load2pt[2].real()), c.hasLoad2pt);
    }
}

TEST(CalibrationBlob, MalformedBlobsAreRefusedAndTheSetIsKept) {
    testing::ModuleLog log;
    const Bytes good = fixtureBlob();
    const auto patched = [&](std::size_t offset, std::uint32_t value) {
        Bytes b = good;
        putU32(b, offset, value);
        return b;
    };
    // A cut blob needs a matching length, or the length check would refuse it before the check
    // meant here.
    const auto withLength = [](Bytes b) {
        putU32(b, 0, static_cast<std::uint32_t>(b.size()));
        return b;
    };
    const char* const pastEnd = "Calibration blob is shorter than its contents claim.";
    struct Case {
        const char* what;
        Bytes blob;
        std::string message;
    };
    // The offsets follow from the fixture: 168 and 172 hold the trace and condition ends, 184 the
    // number of voltage ranges, 336 the point count and 340 the record size. Four points would
    // need 344 + 4 * 104 = 760 of the 656 bytes. The huge values probe the arithmetic: 0x40000000
    // ranges of 4 bytes make 2^32, which is 0 in 32 bits and would slip past a check done in that
    // width.
    const Case cases[] = {
        {"7 bytes", Bytes(good.begin(), good.begin() + 7),
         "Calibration blob is missing size and version."},
        {"length one less", patched(0, 655), "Illegal length of calibration blob."},
        {"format 2", patched(4, 2), "Calibration format is not yet supported by current software."},
        {"no header", withLength(Bytes(good.begin(), good.begin() + 100)),
         "Calibration format does not contain a header."},
        {"mode 9", patched(12, 9), "Calibration blob has an unknown calibration mode."},
        {"mode 1", patched(12, 1), "Calibration blob has an unknown calibration mode."},
        {"trace end 0", patched(168, 0), "Calibration format does not contain block length."},
        {"condition end 0", patched(172, 0), "Calibration format does not contain block length."},
        {"condition end inside", patched(172, 208 + 60), "Illegal trace condition end address."},
        {"record of 71 bytes", patched(340, 71), "Calibration point records are shorter than 72 bytes."},
        {"record of 0 bytes", patched(340, 0), "Calibration point records are shorter than 72 bytes."},
        {"trace end short", patched(168, 655), "Illegal trace end address."},
        {"trace end behind", patched(168, 170), "Illegal trace end address."},
        {"points past end", patched(336, 4), pastEnd},
        {"huge point count", patched(336, 0xFFFFFFFF), pastEnd},
        {"huge record", patched(340, 0xFFFFFFFF), pastEnd},
        {"voltage ranges past end", patched(184, 0x40000000), pastEnd},
        {"condition end past end", patched(172, 0xFFFFFFF0), pastEnd},
        {"second trace missing", patched(16, 2), pastEnd},
        {"huge trace count", patched(16, 0xFFFFFFFF), pastEnd},
        {"header past end", patched(8, 0xFFFFFFF0), pastEnd},
        {"delays past end", patched(160, 0x20000000), pastEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CalibTraces set = fixtureSet();
        // Differs from the comment in the blobs, so a set changed before the refusal would show.
        set.comment = "previous";
        try {
            parseCalibTraceBlob(set, c.blob);
            ADD_FAILURE() << "accepted";
        } catch (const QXException& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(set.comment, "previous");
        EXPECT_EQ(set.traces.size(), 1u);
        EXPECT_EQ(set.mode, 7u);
    }
}

TEST(CalibrationBlob, ShortHeaderKeepsTheSweepDefaults) {
    // A 152-byte blob with header length 144 and no traces.
    Bytes blob = fixtureBlob();
    // 8 + 144 = 152: the header ends after the stop value and before the point count. The blob
    // still holds 500 and 5e6 as start and stop, yet the defaults apply below: none of the three
    // sweep fields is taken from a header that lacks the last.
    blob.resize(152);
    putU32(blob, 0, 152);
    putU32(blob, 8, 144);
    putU32(blob, 16, 0);
    CalibTraces read;
    // A value other than the default shows that the parser sets the field and does not leave the
    // old one.
    read.start = 1.0;
    parseCalibTraceBlob(read, blob);
    EXPECT_EQ(read.start, 1000.0);
    EXPECT_EQ(read.stop, 10000.0);
    EXPECT_EQ(read.points, 2u);
    EXPECT_TRUE(read.compensationDelays.empty());
    EXPECT_TRUE(read.traces.empty());
    EXPECT_EQ(read.device, "DEV2003");
}

}  // namespace
}  // namespace trlab
