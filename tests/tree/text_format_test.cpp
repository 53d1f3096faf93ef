/*
 * Checks, byte for byte, the text made from numbers, single value records and blocks of sample
 * records, including what is left when the buffer runs out. Helpers build raw records at fixed
 * byte offsets, pass them to the formatters with a numeric value type, and cut the output at the
 * returned length, so no terminator is needed. Running out of room has three outcomes: a single
 * value is cut and still succeeds, a block is cut and returns a length error, and a piece stops
 * after its last whole line and reports the bytes it took.
 */
#include "tree/text_format.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundations/qx_result.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// `room` must not exceed 64, the size of the local buffer. The returned count marks the end of the
// text, so a room of 0 gives an empty string.
std::string formatDoubleString(double value, int decimals, int room = 64) {
    char out[64];
    const int n = formatDouble(value, decimals, out, room);
    return std::string(out, static_cast<std::size_t>(n));
}

TEST(FormatDouble, WorkedNumbers) {
    struct Case {
        double value;
        int decimals;
        int room;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Ties round away from zero: 2.5 gives 3 and 0.125 gives 0.13, where rounding to even would
    // give 2 and 0.12. The sign of -0.001 survives although its digits round to zero, but -0.0 and
    // negative infinity print without one. Negative decimals act as 0, so 0.5 with -3 gives 1.
    // Short room keeps the leading characters and the sign takes a place: -12.25 in 3 characters
    // is -12.
    const Case cases[] = {
        {2.5, 0, 64, "3"},
        {0.125, 2, 64, "0.13"},
        {-0.001, 2, 64, "-0.00"},
        {0.0, 3, 64, "0.000"},
        {-0.0, 1, 64, "0.0"},
        {123.0, 2, 64, "123.00"},
        {1674.0, 2, 64, "1674.00"},
        {9.999, 2, 64, "10.00"},
        {1e15, 0, 64, "1000000000000000"},
        {0.5, -3, 64, "1"},
        {inf, 3, 64, "inf"},
        {-inf, 3, 64, "inf"},
        {std::nan(""), 3, 64, "nan"},
        {inf, 3, 2, "in"},
        {std::nan(""), 3, 2, "na"},
        {-1.5, 1, 0, ""},
        {-12.25, 2, 3, "-12"},
        {3.14159, 4, 4, "3.14"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatDoubleString(c.value, c.decimals, c.room), c.text)
            << c.value << " with " << c.decimals << " decimals, room " << c.room;
    }
}

TEST(FormatDigits, WriteWhileThereIsRoom) {
    char out[32];
    std::int32_t count = 0;
    char* end = formatUInt32Digits(4294967295u, out, &count, 32);
    EXPECT_EQ(std::string(out, end), "4294967295");
    EXPECT_EQ(count, 10);
    // With room for 3, the leading digits 987 of 987654 are kept, and the count gives the 3
    // written, not the 6 the number has.
    count = 0;
    end = formatInt64Digits(987654, out, &count, 3);
    EXPECT_EQ(std::string(out, end), "987");
    EXPECT_EQ(count, 3);
}

// A value record's text through formatSampleText.
std::string single(std::uint16_t type, const std::vector<std::uint8_t>& value,
                   const std::uint16_t* precision = nullptr, std::uint32_t capacity = 4096) {
    std::vector<std::uint8_t> out(capacity);
    // Starts at a nonzero value, so the text comes out right only if the call sets the length
    // instead of adding to it.
    std::uint32_t length = 12345;
    EXPECT_EQ(formatSampleText("/DEV1234/DEMODS/0/RATE", precision, 0, type, out.data(), capacity,
                               &length, value.data(), static_cast<std::uint32_t>(value.size())),
              QX_SUCCESS);
    return std::string(out.begin(), out.begin() + length);
}

// Copies the object's bytes in the host's order; T must be trivially copyable for the memcpy to be
// valid.
template <class T>
std::vector<std::uint8_t> bytesOf(T value) {
    std::vector<std::uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// A 64-byte record: the timestamp at 0, then four doubles at 8, 16, 24 and 32. Bytes 40 to 63 keep
// the 0xEE filler, which must not influence the text.
std::vector<std::uint8_t> demodSample(std::uint64_t ts, double x, double y, double f, double phi) {
    std::vector<std::uint8_t> record(64, 0xEE);
    writeLE<std::uint64_t>(record.data(), ts);
    writeLE<double>(record.data() + 8, x);
    writeLE<double>(record.data() + 16, y);
    writeLE<double>(record.data() + 24, f);
    writeLE<double>(record.data() + 32, phi);
    return record;
}

TEST(FormatSampleText, ValueLines) {
    const std::uint16_t two = 2;
    const std::uint16_t zero = 0;
    // A null precision means ten decimals, as 0.5 shows below, while a pointer to 0 means none, so
    // 1674.6 is rounded to 1675.
    EXPECT_EQ(single(1, bytesOf(1674.0), &two), "/DEV1234/DEMODS/0/RATE: 1674.00\r\n");
    EXPECT_EQ(single(1, bytesOf(1674.6), &zero), "/DEV1234/DEMODS/0/RATE: 1675\r\n");
    EXPECT_EQ(single(1, bytesOf(0.5)), "/DEV1234/DEMODS/0/RATE: 0.5000000000\r\n");
    EXPECT_EQ(single(2, bytesOf(std::int64_t{-42})), "/DEV1234/DEMODS/0/RATE: -42\r\n");
    EXPECT_EQ(single(2, bytesOf(std::int64_t{0})), "/DEV1234/DEMODS/0/RATE: 0\r\n");
    // This is 2^32 + 16; keeping only the low 32 bits would print 16.
    EXPECT_EQ(single(2, bytesOf(std::int64_t{0x100000010})),
              "/DEV1234/DEMODS/0/RATE: 4294967312\r\n");
    // The smallest 64-bit value has no positive counterpart, so its digits cannot be had by
    // plainly negating it.
    EXPECT_EQ(single(2, bytesOf(std::numeric_limits<std::int64_t>::min())),
              "/DEV1234/DEMODS/0/RATE: -9223372036854775808\r\n");

    // A byte array starts with a four-byte length, low byte first, and its text ends with a lone
    // newline instead of the \r\n of the numeric lines.
    std::vector<std::uint8_t> abc{3, 0, 0, 0, 'a', 'b', 'c'};
    EXPECT_EQ(single(7, abc), "/DEV1234/DEMODS/0/RATE: abc\n");
    // A chunk that announces more than the data holds is cut at the data's end.
    std::vector<std::uint8_t> liar{200, 0, 0, 0, 'x', 'y'};
    EXPECT_EQ(single(7, liar), "/DEV1234/DEMODS/0/RATE: xy\n");

    // Four bytes of code, then a 32-byte name field. The memcpy brings no terminator; the zero
    // fill ends the name after DEV1234.
    std::vector<std::uint8_t> event(36, 0);
    writeLE<std::uint32_t>(event.data(), 2);
    std::memcpy(event.data() + 4, "DEV1234", 7);
    EXPECT_EQ(single(16, event), "/DEV1234/DEMODS/0/RATE: change DEV1234\r\n");
    writeLE<std::uint32_t>(event.data(), 9);
    std::memset(event.data() + 4, 'N', 32);  // no terminator within the 32 bytes
    EXPECT_EQ(single(16, event), "/DEV1234/DEMODS/0/RATE: remove " + std::string(32, 'N') + "\r\n");

    // A type without a text form still succeeds and leaves the path and separator, without a line
    // end. A value too short for its type ends the same way.
    EXPECT_EQ(single(68, std::vector<std::uint8_t>(80)), "/DEV1234/DEMODS/0/RATE: ");
    EXPECT_EQ(single(1, {1, 2, 3}), "/DEV1234/DEMODS/0/RATE: ");  // too short for a double
}

TEST(FormatSampleText, SampleLines) {
    // Timestamps are divided by 210000000 to give seconds, so 210000000 prints as 1.000000000. X
    // and Y get ten decimals, F and Phi five, which rounds 45.123456 to 45.12346.
    EXPECT_EQ(single(3, demodSample(210000000, 0.25, -0.5, 1000.0, 45.123456)),
              "/DEV1234/DEMODS/0/RATE: TS=1.000000000, X=0.2500000000, Y=-0.5000000000, "
              "F=1000.00000, Phi=45.12346\r\n");
    std::vector<std::uint8_t> aux(24);
    writeLE<std::uint64_t>(aux.data(), 420000000);
    writeLE<double>(aux.data() + 8, 1.5);
    writeLE<double>(aux.data() + 16, -2.0);
    EXPECT_EQ(single(5, aux),
              "/DEV1234/DEMODS/0/RATE: TS=2.000000000, Ch0=1.500000, Ch1=-2.000000\r\n");
    std::vector<std::uint8_t> dio(16);
    // All bits set must print as 4294967295, not -1: the field is unsigned.
    writeLE<std::uint32_t>(dio.data() + 8, 0xFFFFFFFF);
    EXPECT_EQ(single(6, dio), "/DEV1234/DEMODS/0/RATE: TS=0.000000000, Val=4294967295\r\n");
    // The text order differs from the record order: dt is the double at offset 0 but is printed
    // third, after the two channel numbers from offsets 8 and 12.
    std::vector<std::uint8_t> scope(40);
    writeLE<double>(scope.data(), 1e-6);
    writeLE<std::uint32_t>(scope.data() + 8, 1);
    writeLE<std::uint32_t>(scope.data() + 12, 2);
    writeLE<std::uint32_t>(scope.data() + 16, 3);
    EXPECT_EQ(single(4, scope),
              "/DEV1234/DEMODS/0/RATE: SCh=1, TCh=2, dt=0.0000010000, BWLim=3\r\n");
}

TEST(FormatSampleText, NeverWritesPastTheBuffer) {
    // 29 bytes: the path, ": " and "1674.0" fit, the line end does not.
    const std::uint16_t one = 1;
    // The path takes 22 bytes, the separator 2 and the number 6, which makes 30. The line end
    // needs 2 more and is written whole or not at all, so 31 drops it and 32 holds it.
    EXPECT_EQ(single(1, bytesOf(1674.0), &one, 31), "/DEV1234/DEMODS/0/RATE: 1674.0");
    EXPECT_EQ(single(1, bytesOf(1674.0), &one, 32), "/DEV1234/DEMODS/0/RATE: 1674.0\r\n");
    EXPECT_EQ(single(1, bytesOf(1674.0), &one, 10), "/DEV1234/D");
    // With 33 bytes, 24 go to the path and separator and 4 to "SCh=". The first 0 makes 29, ",
    // TCh=" does not fit, the second 0 makes 30, ", dt=" does not fit, and the last 3 bytes take
    // "0.0" from the third number.
    std::vector<std::uint8_t> scope(40);
    // Labels that do not fit whole are left out; the numbers fill what room is left.
    EXPECT_EQ(single(4, scope, nullptr, 33), "/DEV1234/DEMODS/0/RATE: SCh=000.0");
}

// Hands the result code back instead of expecting success, because a block that fills its buffer
// returns an error along with usable text.
std::string block(std::uint16_t type, const std::vector<std::uint8_t>& data, int* result,
                  std::uint32_t capacity = 1 << 16) {
    std::vector<std::uint8_t> out(capacity);
    std::uint32_t length = 0;
    *result = formatSampleBlockText("/DEV1234/DEMODS/0/SAMPLE", nullptr, type, out.data(), capacity,
                                    &length, data.data(), static_cast<std::uint32_t>(data.size()));
    return std::string(out.begin(), out.begin() + length);
}

TEST(FormatSampleBlockText, OneLinePerWholeRecord) {
    int result = -1;
    std::vector<std::uint8_t> data = demodSample(0, 1.0, 2.0, 3.0, 4.0);
    data.resize(100);  // 36 bytes of a second record are ignored
    EXPECT_EQ(block(3, data, &result),
              "/DEV1234/DEMODS/0/SAMPLE:\r\nTS=0.000000000, X=1.0000000000, Y=2.0000000000, "
              "F=3.00000, Phi=4.00000\r\n");
    EXPECT_EQ(result, QX_SUCCESS);

    // The path stands only in the header; each 8-byte value then gets a line of its own.
    std::vector<std::uint8_t> doubles = bytesOf(1.25);
    const auto second = bytesOf(-3.0);
    doubles.insert(doubles.end(), second.begin(), second.end());
    EXPECT_EQ(block(1, doubles, &result),
              "/DEV1234/DEMODS/0/SAMPLE:\r\n1.2500000000\r\n-3.0000000000\r\n");
    EXPECT_EQ(block(68, std::vector<std::uint8_t>(160), &result), "/DEV1234/DEMODS/0/SAMPLE:\r\n");
    EXPECT_EQ(block(4, std::vector<std::uint8_t>(64), &result), "/DEV1234/DEMODS/0/SAMPLE:\r\n");
    // Two chunks, "hi" and "!", are joined into one text with a single newline after the last.
    std::vector<std::uint8_t> chunks{2, 0, 0, 0, 'h', 'i', 1, 0, 0, 0, '!'};
    EXPECT_EQ(block(7, chunks, &result), "/DEV1234/DEMODS/0/SAMPLE:\r\nhi!\n");
}

TEST(FormatSampleBlockText, AFullBufferEndsWithALengthError) {
    int result = 0;
    // The header takes 27 bytes and a line of zeros 72, so 300 bytes hold three whole lines and 57
    // bytes of the fourth. The cut text stays in the buffer despite the error.
    std::vector<std::uint8_t> data(64 * 100);
    const std::string text = block(3, data, &result, 300);
    EXPECT_EQ(result, QX_ERROR_LENGTH);
    EXPECT_EQ(text.size(), 300u);
    EXPECT_EQ(text.substr(0, 27), "/DEV1234/DEMODS/0/SAMPLE:\r\n");
}

TEST(FormatSampleBlockTextPiece, WritesWholeLinesOnlyAndSaysHowFarItGot) {
    const std::string path = "/DEV1234/DEMODS/0/SAMPLE";
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 3; ++i) {
        const auto record = demodSample(210000000u * i, 1.0, 2.0, 3.0, 4.0);
        data.insert(data.end(), record.begin(), record.end());
    }
    data.resize(data.size() + 10);  // a remainder shorter than a record
    const std::string first =
        "TS=0.000000000, X=1.0000000000, Y=2.0000000000, F=3.00000, Phi=4.00000\r\n";
    const std::string header = path + ":\r\n";
    struct Case {
        std::uint32_t capacity;
        int result;
        std::uint32_t consumed;  // records
        std::uint32_t lines;
    };
    // One length serves for the three lines, because their timestamps print as 0, 1 and 2 seconds
    // with equal width.
    const std::uint32_t line = static_cast<std::uint32_t>(first.size());
    const auto size = static_cast<std::uint32_t>(header.size());
    // Room for the header but no line is a success with nothing consumed, so a caller that loops
    // on the consumed count must handle 0 or it would never advance. Only a header that does not
    // fit is an error, and then no text is left.
    for (const Case& c : {Case{size + 3 * line + 50, QX_SUCCESS, 3, 3},
                          Case{size + 2 * line + line - 1, QX_SUCCESS, 2, 2},  // one byte short
                          Case{size + line, QX_SUCCESS, 1, 1},  // exactly one line
                          Case{size + 5, QX_SUCCESS, 0, 0}, Case{size - 1, QX_ERROR_LENGTH, 0, 0}}) {
        std::vector<std::uint8_t> out(c.capacity);
        std::uint32_t length = 0;
        // Starts at 99 so that the cases expecting 0 prove the call writes it.
        std::uint32_t consumed = 99;
        EXPECT_EQ(formatSampleBlockTextPiece(path, nullptr, 3, out.data(), c.capacity, &length,
                                             data.data(), static_cast<std::uint32_t>(data.size()),
                                             &consumed),
                  c.result)
            << c.capacity;
        // Consumed counts bytes of whole records: with room to spare it is 192 of the 202 given,
        // leaving the 10-byte remainder.
        EXPECT_EQ(consumed, c.consumed * 64u) << c.capacity;
        const std::string text(out.begin(), out.begin() + length);
        if (c.result == QX_SUCCESS) {
            // Only complete lines: the header and one line per record taken.
            EXPECT_EQ(text.substr(0, header.size()), header);
            EXPECT_EQ(text.size(), header.size() + c.lines * line) << c.capacity;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + c.lines);
        } else {
            EXPECT_TRUE(text.empty());
        }
    }
    // A byte array has no records: it is formatted whole and consumed whole.
    std::vector<std::uint8_t> chunks{2, 0, 0, 0, 'h', 'i'};
    std::vector<std::uint8_t> out(64);
    std::uint32_t length = 0;
    std::uint32_t consumed = 0;
    EXPECT_EQ(formatSampleBlockTextPiece(path, nullptr, 7, out.data(), 64, &length, chunks.data(),
                                         6, &consumed),
              QX_SUCCESS);
    EXPECT_EQ(consumed, 6u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + length), header + "hi\n");
}

}  // namespace
}  // namespace trlab
