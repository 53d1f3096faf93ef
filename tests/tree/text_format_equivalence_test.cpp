// The number text that ASCII sessions see is defined by the stepwise floating-point loop
// (formatDoubleStepwise). formatDouble, the fast formatter behind it and the demodulator
// lines must give its bytes exactly: here they are compared with it over many random values
// of every magnitude, values at the rounding boundaries, the values a stream carries, and
// rooms that run out mid-number and mid-line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tree/double_text.h"
#include "tree/text_format.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// Fewer draws in the unoptimized sanitizer build, where the loop runs slowest.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr int kDraws = 100'000;
#else
// The other tests scale this: an optimized build checks 100,000 random bit patterns (a twentieth)
// and 500,000 limited rooms (a quarter), the smaller build 5,000 and 25,000.
constexpr int kDraws = 2'000'000;
#endif

constexpr int kLongestText = 400;  // sign, 309 whole digits, point and 25 decimals fit
// Output buffers are filled with this byte before a call, so that a write behind the text or
// behind the allowed room shows up as a changed byte.
constexpr char kUntouched = '#';
// Seconds per timestamp tick, 210 ticks being about one microsecond. The expected TS text is built
// from timestamp times this double, so a differently rounded product could already change the last
// decimal.
constexpr double kClockPeriod = 1.0 / 210e6;

// The reference text. The returned length is used unclamped, so the loop has to return zero or
// more for every room, also for the room of -1 that RoomRunsOutMidNumber passes.
std::string stepwiseText(double value, int decimals, int room = kLongestText) {
    char out[kLongestText];
    const int n = formatDoubleStepwise(value, decimals, out, room);
    return std::string(out, static_cast<std::size_t>(n));
}

// The exact range in which formatDoubleFast has to answer; outside it, it has to decline. The half
// unit of the last decimal counts too: 2^53 - 1 with 0 decimals is out, because adding 0.5 rounds
// to 2^53, while with 1 decimal the added 0.05 is lost in rounding and the value is in.
bool fastCovers(double value, int decimals) {
    if (!std::isfinite(value)) {
        // NaN and the infinities are covered whatever the decimals. They must be answered here,
        // since the comparison below is false for them.
        return true;
    }
    // Negative decimals count as none, as the tests pass values down to -3.
    const int d = decimals < 0 ? 0 : decimals;
    return d <= 17 && std::fabs(value) + 0.5 / std::pow(10.0, d) < 0x1p53;
}

// Collects the inputs whose text differs, reporting the first few.
class Differences {
  public:
    // Holds formatDouble to the loop's text for the given room, and with full room also the two
    // fast versions, which take no room argument.
    void check(double value, int decimals, int room) {
        ++checked_;
        const std::string expected = stepwiseText(value, decimals, room);

        // The spare bytes keep out[n] readable even when the text fills all 400 bytes.
        char out[kLongestText + 8];
        std::memset(out, kUntouched, sizeof out);
        const int n = formatDouble(value, decimals, out, room);
        // A negative length becomes an empty string here, as the cast would otherwise turn it into
        // a huge size; the next line still reports it.
        const std::string got(out, static_cast<std::size_t>(n < 0 ? 0 : n));
        // The byte right behind the text must be untouched, so even a terminating zero counts as a
        // difference.
        const bool clean = n >= 0 && out[n] == kUntouched;
        if (got != expected || !clean) {
            note(value, decimals, room, "formatDouble", got, expected);
        }

        // With less room the expected text may be cut, and the fast versions always write the
        // whole number.
        if (room == kLongestText) {
            // It may use all of its room, never more; declining, it writes nothing.
            char fastOut[kDoubleFastRoom + 8];
            std::memset(fastOut, kUntouched, sizeof fastOut);
            const int fast = formatDoubleFast(value, decimals, fastOut);
            const bool withinRoom = std::all_of(fastOut + kDoubleFastRoom, fastOut + sizeof fastOut,
                                                [](char c) { return c == kUntouched; });
            // Answering outside the covered range is a failure too, even with the right text. The
            // report then shows the same text twice, as it does when only the guard bytes were
            // overwritten.
            if (fast >= 0) {
                const std::string fastText(fastOut, static_cast<std::size_t>(fast));
                if (fastText != expected || !withinRoom || !fastCovers(value, decimals)) {
                    note(value, decimals, room, "formatDoubleFast", fastText, expected);
                }
            } else if (fastCovers(value, decimals) || fastOut[0] != kUntouched) {
                // Reached when a covered value was declined, or when a declined one still left
                // something in the first byte.
                note(value, decimals, room, "formatDoubleFast declined", "", expected);
            }
            // The stream fields' versions with the decimals fixed.
            const int fixed = decimals == 5    ? formatDoubleFastFixed<5>(value, fastOut)
                              : decimals == 9  ? formatDoubleFastFixed<9>(value, fastOut)
                              : decimals == 10 ? formatDoubleFastFixed<10>(value, fastOut)
                                               : fast;
            // With decimals other than 5, 9 and 10 fixed is fast itself, and only the text is
            // compared again. Otherwise the fixed version has overwritten fastOut and must return
            // the same number, also when it declines.
            if (fixed != fast ||
                (fixed >= 0 && std::string(fastOut, static_cast<std::size_t>(fixed)) != expected)) {
                note(value, decimals, room, "formatDoubleFastFixed", "", expected);
            }
        }
    }

    // One expectation for the whole family, so that a broken formatter gives a single failure with
    // a few samples and not millions of them.
    void report(const char* family) const {
        EXPECT_EQ(count_, 0) << family << ": " << count_ << " of " << checked_
                             << " differ; first ones:\n"
                             << first_;
    }

  private:
    void note(double value, int decimals, int room, const char* who, const std::string& got,
              const std::string& expected) {
        // Every difference is counted, but only the first eight are spelled out.
        if (count_++ < 8) {
            char value_text[40];
            // Hexadecimal floating point shows the exact double, so a reported value can be pasted
            // back as a literal; the longest takes 24 characters.
            std::snprintf(value_text, sizeof value_text, "%a", value);
            first_ += std::string(who) + " " + value_text + " decimals " +
                      std::to_string(decimals) + " room " + std::to_string(room) + ": \"" + got +
                      "\" instead of \"" + expected + "\"\n";
        }
    }

    long checked_ = 0;
    long count_ = 0;
    std::string first_;
};

// Copies the bytes, as reading the integer through a double pointer would break the aliasing
// rules. Any pattern may come in, NaNs and denormals included.
double withBits(std::uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// value moved by steps doubles up (steps > 0) or down.
double nudged(double value, int steps) {
    // At most one of the two loops runs, and steps of 0 returns the value as it is. For example,
    // 2^53 moved by -1 is 9007199254740991.
    for (; steps > 0; --steps) {
        value = std::nextafter(value, std::numeric_limits<double>::infinity());
    }
    for (; steps < 0; ++steps) {
        value = std::nextafter(value, -std::numeric_limits<double>::infinity());
    }
    return value;
}

class FormatDoubleEquivalence : public ::testing::Test {
  protected:
    // The seed is fixed and each test gets a fresh fixture, so a test draws the same values
    // whether it runs alone or after others.
    std::mt19937_64 random_{20260613};
    std::uniform_real_distribution<double> unit_{0.0, 1.0};

    // Both ends are included: between(-2, 25) adds a remainder of 0 to 27 to -2. high must not be
    // below low, or the divisor can become zero.
    int between(int low, int high) {
        return low + static_cast<int>(random_() % static_cast<std::uint64_t>(high - low + 1));
    }
    // Draws the exponent evenly, so each power of ten gets the same share: logUniform(0, 3) gives
    // as many values from 1 to 10 as from 100 to 1000.
    double logUniform(double lowExponent, double highExponent) {
        return std::pow(10.0, lowExponent + unit_(random_) * (highExponent - lowExponent));
    }
    double randomSign(double value) { return (random_() & 1) != 0 ? -value : value; }
};

TEST_F(FormatDoubleEquivalence, AnyBitPattern) {
    // Mostly huge or tiny values, where the loop is long: fewer of them.
    Differences differences;
    // Decimals from -2 to 25 pass both ends of what the fast formatter covers, 0 and 17.
    for (int i = 0; i < kDraws / 20; ++i) {
        differences.check(withBits(random_()), between(-2, 25), kLongestText);
    }
    // Values at the edges of number formats: 1e19 still fits an unsigned 64-bit integer and 1e20
    // does not; 1e22 is the last power of ten a double holds exactly, 1e23 is already rounded.
    const double special[] = {0.0,
                              -0.0,
                              std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::max(),
                              -std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN(),
                              0x1p53,
                              nudged(0x1p53, -1),
                              1e19,
                              1e20,
                              1e22,
                              1e23};
    for (double value : special) {
        for (int decimals = -3; decimals <= 25; ++decimals) {
            differences.check(value, decimals, kLongestText);
            differences.check(-value, decimals, kLongestText);
        }
    }
    differences.report("bit patterns");
}

TEST_F(FormatDoubleEquivalence, AllMagnitudes) {
    Differences differences;
    for (int i = 0; i < kDraws; ++i) {
        // The range runs from values that vanish in the rounding to values beyond 2^53 (about
        // 9e15), where the fast formatter must decline.
        differences.check(randomSign(logUniform(-22, 20)), between(0, 20), kLongestText);
    }
    differences.report("magnitudes 1e-22..1e20");
}

TEST_F(FormatDoubleEquivalence, RoundingBoundaries) {
    Differences differences;
    for (int i = 0; i < kDraws; ++i) {
        const int decimals = between(0, 17);
        const double unit = std::pow(10.0, -decimals);
        double value = 0.0;
        switch (i % 3) {
            case 0: {
                // Halfway between two texts: k + 0.5 units.
                const double k = std::floor(logUniform(0, between(1, 16)));
                // With 2 decimals and k = 7 this is 0.075, between 0.07 and 0.08. A double cannot
                // hold most such ties exactly, so the few steps to either side decide which way
                // the text goes.
                value = nudged((k + 0.5) * unit, between(-4, 4));
                break;
            }
            case 1:
                // Near a power of ten, or a digit times one.
                value = nudged(between(1, 9) * std::pow(10.0, between(-10, 16)), between(-6, 6));
                break;
            // With 2 decimals and 1000 as the power, the value is a hair under 999.995: the text
            // must stay 999.99, while a step or two more can carry through all the nines to
            // 1000.00.
            default:
                // Just below n * 10^k once the half unit is added: whole digits all nines with a
                // fraction a few ulps short of one.
                value =
                    nudged(nudged(between(1, 9) * std::pow(10.0, between(0, 15)), -between(1, 6)) -
                               0.5 * unit,
                           between(-2, 2));
                break;
        }
        differences.check(randomSign(value), decimals, kLongestText);
    }
    differences.report("rounding boundaries");
}

TEST_F(FormatDoubleEquivalence, StreamValues) {
    Differences differences;
    // Each turn makes four checks, with the decimals 10, 5 and 9 that have fixed versions of their
    // own.
    for (int i = 0; i < kDraws; ++i) {
        // Demodulator X and Y, frequency, phase, and the timestamp of up to 2^48 clock periods.
        differences.check(randomSign(logUniform(-9, 1)), 10, kLongestText);
        differences.check(logUniform(-3, 8), 5, kLongestText);
        differences.check(180.0 * (2 * unit_(random_) - 1), 5, kLongestText);
        // A shift of 16 to 63 leaves 48 bits down to a single one, so short and long times both
        // occur. The largest is about 15.5 days.
        const std::uint64_t clocks = random_() >> between(16, 63);
        differences.check(static_cast<double>(clocks) * kClockPeriod, 9, kLongestText);
    }
    differences.report("stream values");
}

TEST_F(FormatDoubleEquivalence, RoomRunsOutMidNumber) {
    Differences differences;
    for (int i = 0; i < kDraws / 4; ++i) {
        const double value = i % 2 == 0 ? randomSign(logUniform(-12, 17)) : withBits(random_());
        const int decimals = between(-1, 20);
        const int full = static_cast<int>(stepwiseText(value, decimals).size());
        // Rooms go from -1 to one byte more than the text needs, so the cut can fall anywhere; for
        // long texts they stop at 40. None is the full room, so only formatDouble is compared
        // here.
        differences.check(value, decimals, between(-1, full < 40 ? full + 1 : 40));
    }
    differences.report("limited room");
}

// A demodulator record of 64 bytes.
std::vector<std::uint8_t> demodRecord(std::uint64_t timestamp, double x, double y, double f,
                                      double phi) {
    // Five fields of eight bytes fill the first 40 bytes, in the machine's byte order; the rest
    // stays zero.
    std::vector<std::uint8_t> record(kDemodSampleSize, 0);
    std::memcpy(record.data(), &timestamp, 8);
    std::memcpy(record.data() + 8, &x, 8);
    std::memcpy(record.data() + 16, &y, 8);
    std::memcpy(record.data() + 24, &f, 8);
    std::memcpy(record.data() + 32, &phi, 8);
    return record;
}

// The line as the loop writes it, with its CR LF.
std::string stepwiseDemodLine(std::uint64_t timestamp, double x, double y, double f, double phi) {
    return "TS=" + stepwiseText(static_cast<double>(timestamp) * kClockPeriod, 9) +
           ", X=" + stepwiseText(x, 10) + ", Y=" + stepwiseText(y, 10) +
           ", F=" + stepwiseText(f, 5) + ", Phi=" + stepwiseText(phi, 5) + "\r\n";
}

// What fits of a line in room bytes: the text cut at the room, CR LF only after all of it.
std::string cutLine(const std::string& line, std::uint32_t room) {
    if (room >= line.size()) {
        return line;
    }
    // The last two bytes are the CR LF, which is written whole or not at all: for a line of 90
    // bytes, rooms of 88 and 89 both give the 88 bytes of text.
    return line.substr(0, std::min<std::size_t>(room, line.size() - 2));
}

class DemodLineEquivalence : public FormatDoubleEquivalence {
  protected:
    // Mostly stream values, now and then one only the loop writes (huge, NaN, infinite).
    double streamOrOdd(double typical) {
        // Three draws in sixteen replace the typical value. With four fields per sample, only
        // about 44 percent of the lines are ordinary throughout, and the others mix both kinds of
        // number.
        switch (random_() % 16) {
            case 0:
                return randomSign(logUniform(15, 40));
            case 1:
                return withBits(random_());
            case 2:
                return std::numeric_limits<double>::quiet_NaN();
            default:
                return typical;
        }
    }
    struct Sample {
        std::uint64_t timestamp;
        double x, y, f, phi;
    };
    Sample randomSample() {
        // One timestamp in sixteen uses all 64 bits, where the conversion to double may round; the
        // others have at most 48 bits and convert exactly.
        const std::uint64_t timestamp = random_() % 16 == 0 ? random_() : random_() >> 16;
        return {timestamp, streamOrOdd(randomSign(logUniform(-9, 1))),
                streamOrOdd(randomSign(logUniform(-9, 1))), streamOrOdd(logUniform(-3, 8)),
                streamOrOdd(180.0 * (2 * unit_(random_) - 1))};
    }
};

TEST_F(DemodLineEquivalence, WholeAndCutLines) {
    long differ = 0;
    std::string first;
    std::vector<std::uint8_t> buffer;
    for (int i = 0; i < kDraws / 20; ++i) {
        const Sample s = randomSample();
        const auto record = demodRecord(s.timestamp, s.x, s.y, s.f, s.phi);
        const std::string line = stepwiseDemodLine(s.timestamp, s.x, s.y, s.f, s.phi);
        // Ample room, then rooms around the line's end and inside it; an offset start too.
        const std::uint32_t size = static_cast<std::uint32_t>(line.size());
        // The labels alone make a line longer than two bytes, so neither the subtractions nor the
        // remainder can go wrong. Several huge values can make a line longer than 1000 bytes;
        // cutLine then expects it cut there too.
        const std::uint32_t rooms[] = {
            1000, size + 1, size, size - 1, size - 2, static_cast<std::uint32_t>(random_() % size)};
        for (std::uint32_t room : rooms) {
            const std::uint32_t start = 5;
            buffer.assign(start + room + 8, static_cast<std::uint8_t>(kUntouched));
            std::uint32_t length = start;
            // The capacity counts from the start of the buffer, not from where this line begins,
            // hence start + room. The text is appended at length, which the call moves forward.
            formatDemodSampleText(TextOut{buffer.data(), start + room, &length}, record.data());
            const std::string got(buffer.begin() + start, buffer.begin() + length);
            const std::string expected = cutLine(line, room);
            // Looks at the eight guard bytes behind the capacity; a line that is cut must not
            // spill into them.
            const bool withinCapacity = std::all_of(
                buffer.begin() + start + room, buffer.end(),
                [](std::uint8_t c) { return c == static_cast<std::uint8_t>(kUntouched); });
            if (got != expected || !withinCapacity) {
                if (differ++ < 4) {
                    first += "room " + std::to_string(room) + ": \"" + got + "\" instead of \"" +
                             expected + "\"\n";
                }
            }
        }
    }
    EXPECT_EQ(differ, 0) << first;
}

TEST_F(DemodLineEquivalence, BlocksHoldTheWholeLinesThatFit) {
    constexpr int kRecords = 300;
    std::vector<std::uint8_t> block;
    std::string allLines;
    // lineEnds[i] is the offset in allLines just behind line i, so the first n lines are the first
    // lineEnds[n - 1] bytes.
    std::vector<std::size_t> lineEnds;
    Sample s{};
    for (int i = 0; i < kRecords; ++i) {
        // The frequency mostly repeats the previous sample's, as an oscillator's does.
        const double previousFrequency = s.f;
        s = randomSample();
        // The first sample has no predecessor. Three in four of the others repeat the frequency,
        // odd values included, and the rest change it, so a text wrongly kept from the previous
        // line would show.
        if (i > 0 && random_() % 4 != 0) {
            s.f = previousFrequency;
        }
        const auto record = demodRecord(s.timestamp, s.x, s.y, s.f, s.phi);
        block.insert(block.end(), record.begin(), record.end());
        allLines += stepwiseDemodLine(s.timestamp, s.x, s.y, s.f, s.phi);
        lineEnds.push_back(allLines.size());
    }
    const std::string header = "/dev1/demods/0/sample:\r\n";
    {
        std::vector<std::uint8_t> out(header.size() + allLines.size() + 1000);
        std::uint32_t length = 0;
        ASSERT_EQ(
            formatSampleBlockText("/dev1/demods/0/sample", nullptr, QX_VALUE_TYPE_DEMOD_SAMPLE,
                                  out.data(), static_cast<std::uint32_t>(out.size()), &length,
                                  block.data(), static_cast<std::uint32_t>(block.size())),
            0);
        EXPECT_EQ(std::string(out.begin(), out.begin() + length), header + allLines);
    }
    // Room for everything, and rooms that end inside the 1st, a middle and the last line.
    const std::size_t cuts[] = {allLines.size() + 100, lineEnds[0] - 3, lineEnds[kRecords / 2] + 7,
                                lineEnds[kRecords - 1] - 1};
    // A cut is the room left for lines behind the header. The four let through all 300 lines,
    // none, 151 (the room ends 7 bytes into the next) and 299.
    for (std::size_t cut : cuts) {
        const auto capacity = static_cast<std::uint32_t>(header.size() + cut);
        // Exactly as large as the capacity passed on, so that an address sanitizer sees any write
        // beyond it.
        std::vector<std::uint8_t> out(capacity);
        std::uint32_t length = 0;
        std::uint32_t consumed = 0;
        ASSERT_EQ(
            formatSampleBlockTextPiece("/dev1/demods/0/sample", nullptr, QX_VALUE_TYPE_DEMOD_SAMPLE,
                                       out.data(), capacity, &length, block.data(),
                                       static_cast<std::uint32_t>(block.size()), &consumed),
            0);
        std::size_t whole = 0;
        while (whole < lineEnds.size() && lineEnds[whole] <= cut) {
            ++whole;
        }
        // Only records whose whole line was written count as consumed, 64 bytes each: 151 lines
        // make 9664. The next piece can then start at the first record left out.
        EXPECT_EQ(consumed, whole * kDemodSampleSize) << "room for " << cut << " line bytes";
        // Unlike a single line from formatDemodSampleText, a block never ends in part of a line;
        // when not even the first one fits, the header stands alone.
        EXPECT_EQ(std::string(out.begin(), out.begin() + length),
                  header + allLines.substr(0, whole == 0 ? 0 : lineEnds[whole - 1]))
            << "room for " << cut << " line bytes";
    }
}

}  // namespace
}  // namespace trlab
