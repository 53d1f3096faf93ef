// The real-time CPU's printf decoder: packets in, printed texts out.
#include "nodegroups/cpus_and_accessories/cpu_printf_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_device.h"

namespace trlab {
namespace {

using Tag = qxRTKPrintf::Tag;
// The address the decoder listens on. It is the default first word of a packet and is also passed
// beside the bytes; a block arriving under another address is ignored.
constexpr std::uint32_t kWindow = 0x8000;

// Builds device blocks as the user program's printf sends them.
struct Packet {
    std::vector<std::uint8_t> bytes;

    Packet(Tag tag, std::uint32_t address = kWindow) {
        word(address);
        word(tag);
    }
    Packet& word(std::uint32_t w) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
        }
        return *this;
    }
    // A text packed four bytes to a word, first byte most significant, padded to whole words.
    Packet& text(const std::string& t) {
        for (std::size_t i = 0; i < t.size(); i += 4) {
            std::uint32_t w = 0;
            for (std::size_t k = 0; k < 4; ++k) {
                const std::uint8_t c = i + k < t.size() ? static_cast<std::uint8_t>(t[i + k]) : 0;
                // The first character goes into the top byte, but the word itself is sent low byte
                // first, so "abcd" travels as d, c, b, a. Missing characters at the end become
                // zero bytes.
                w |= std::uint32_t{c} << (24 - 8 * k);
            }
            word(w);
        }
        return *this;
    }
    // The length counts the characters without the padding: "one" is sent as 3 followed by a
    // single word.
    Packet& counted(const std::string& t) {
        return word(static_cast<std::uint32_t>(t.size())).text(t);
    }
};

// The payload is the number of arguments to follow, then the length and the text of the format.
Packet format(const std::string& f, std::uint32_t count) {
    Packet p(qxRTKPrintf::kFormat);
    p.word(count).counted(f);
    return p;
}
Packet integer(std::uint32_t v) {
    Packet p(qxRTKPrintf::kIntegerArgument);
    p.word(v);
    return p;
}
Packet floating(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    Packet p(qxRTKPrintf::kDoubleArgument);
    // The upper half of the double goes first, unlike the byte order within a word.
    p.word(static_cast<std::uint32_t>(bits >> 32)).word(static_cast<std::uint32_t>(bits));
    return p;
}
Packet stringArgument(const std::string& s) {
    Packet p(qxRTKPrintf::kStringArgument);
    p.counted(s);
    return p;
}

class PrintfDecoderTest : public ::testing::Test {
  protected:
    QXResult_enum feed(const Packet& p, std::uint32_t address = kWindow) {
        return decoder.handlePacket(address, p.bytes.data(),
                                    static_cast<std::uint32_t>(p.bytes.size()));
    }
    // Just the last packet's result is returned, so an error from an earlier packet would have to
    // show in the state or the output.
    QXResult_enum feedAll(const std::vector<Packet>& packets) {
        QXResult_enum last = QX_SUCCESS;
        for (const Packet& p : packets) {
            last = feed(p);
        }
        return last;
    }

    std::vector<std::string> out;
    // The decoder hands each finished text to this callback, which stores it in out and reports
    // success. Since out is declared first, it exists before the decoder and outlives it.
    qxRTKPrintf decoder{[this](const std::string& text) {
        out.push_back(text);
        return QX_SUCCESS;
    }};
    testing::LogCapture log;
};

struct RenderCase {
    const char* name;
    std::string format;
    std::vector<Packet> arguments;
    std::string expected;
};

TEST_F(PrintfDecoderTest, RendersConversionsLikePrintf) {
    // Integer words have no sign of their own; the conversion decides, so 0xFFFFFFFF prints as -1
    // or 4294967295. With %c the number is first turned into decimal text and its first character
    // is used, which makes 65 print as 6. %n takes no argument and prints nothing, so "a%nb%d"
    // needs just one.
    const RenderCase cases[] = {
        {"integer with line feed", "x=%d\n", {integer(42)}, "x=42\n"},
        {"fixed", "%5.2f", {floating(3.14159)}, " 3.14"},
        {"unsigned", "%u", {integer(0xFFFFFFFF)}, "4294967295"},
        {"signed", "%d", {integer(0xFFFFFFFF)}, "-1"},
        {"hex", "%x", {integer(0xFFFFFFFF)}, "ffffffff"},
        {"upper hex", "%X", {integer(0xFFFFFFFF)}, "FFFFFFFF"},
        {"char takes first digit", "%c", {integer(65)}, "6"},
        {"string", "%s", {stringArgument("hello")}, "hello"},
        {"percent after", "%d%% done", {integer(50)}, "50% done"},
        {"percent at end", "load %d%%", {integer(7)}, "load 7%"},
        {"n vanishes", "a%nb%d", {integer(1)}, "ab1"},
        {"two arguments", "%s=%08.3f", {stringArgument("v"), floating(2.5)}, "v=0002.500"},
        {"length modifier", "%ld", {integer(12)}, "12"},
        {"precision cuts string", "%.3s", {stringArgument("abcdef")}, "abc"},
        {"octal", "%o", {integer(8)}, "10"},
        {"pointer as hex", "%p", {integer(255)}, "ff"},
        {"flags and width",
         "[%-4d|%+d|%05u]",
         {integer(7), integer(3), integer(42)},
         "[7   |+3|00042]"},
        {"scientific", "%.2e", {floating(12345.678)}, "1.23e+04"},
    };
    for (const RenderCase& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        ASSERT_EQ(feed(format(c.format, static_cast<std::uint32_t>(c.arguments.size()))),
                  QX_SUCCESS);
        // Every format in the table has at least one argument, so the decoder must wait here. The
        // text comes out in one piece with the last argument.
        EXPECT_EQ(decoder.state(), qxRTKPrintf::kArgumentsPending);
        EXPECT_EQ(feedAll(c.arguments), QX_SUCCESS);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], c.expected);
        EXPECT_EQ(decoder.state(), qxRTKPrintf::kIdle);
    }
}

TEST_F(PrintfDecoderTest, StringListEmitsEachStringOnItsOwn) {
    Packet none(qxRTKPrintf::kStringListHeader);
    // A list announcing no strings is complete at once; otherwise the decoder would wait for
    // strings that never come.
    none.word(0);
    ASSERT_EQ(feed(none), QX_SUCCESS);
    EXPECT_EQ(decoder.state(), qxRTKPrintf::kIdle);

    Packet two(qxRTKPrintf::kStringListHeader);
    two.word(2);
    Packet first(qxRTKPrintf::kString);
    first.counted("one");
    Packet second(qxRTKPrintf::kString);
    second.counted("second line\n");
    ASSERT_EQ(feedAll({two, first}), QX_SUCCESS);
    EXPECT_EQ(decoder.state(), qxRTKPrintf::kStringsPending);
    ASSERT_EQ(feed(second), QX_SUCCESS);
    EXPECT_EQ(out, (std::vector<std::string>{"one", "second line\n"}));
    EXPECT_EQ(decoder.state(), qxRTKPrintf::kIdle);
}

TEST_F(PrintfDecoderTest, ForeignAddressIsIgnoredAndShortBlocksRefused) {
    EXPECT_EQ(feed(format("%d", 1), kWindow + 4), QX_SUCCESS);
    EXPECT_EQ(decoder.state(), qxRTKPrintf::kIdle);
    // Seven bytes cannot hold the address and the tag, which need eight.
    const std::uint8_t tiny[7] = {};
    EXPECT_EQ(decoder.handlePacket(kWindow, tiny, sizeof tiny), QX_ERROR_LENGTH);
    EXPECT_TRUE(out.empty());
}

struct BadCase {
    const char* name;
    std::vector<Packet> packets;
};

TEST_F(PrintfDecoderTest, SequenceAndLengthErrorsReturnToIdleWithoutOutput) {
    // Builds a packet that carries four characters but declares another length. A format has its
    // argument count before the length, so that word is added for it. Lengths near 2^32 test the
    // arithmetic: rounding 0xFFFFFFFD up to whole words in 32 bits gives 0, which would look as if
    // it fitted.
    auto lengthBeyond = [](Tag tag, std::uint32_t declared) {
        Packet p(tag);
        if (tag == qxRTKPrintf::kFormat) {
            p.word(0);
        }
        p.word(declared).text("abcd");
        return p;
    };
    Packet emptyFormat(qxRTKPrintf::kFormat);
    emptyFormat.word(1);
    // Announces one string and so puts the decoder into its waiting state, for the cases where the
    // next packet has to fail.
    Packet stringTooLong(qxRTKPrintf::kStringListHeader);
    stringTooLong.word(1);
    Packet shortInteger(qxRTKPrintf::kIntegerArgument);
    Packet shortDouble(qxRTKPrintf::kDoubleArgument);
    shortDouble.word(1);

    const BadCase cases[] = {
        {"argument while idle", {integer(1)}},
        {"count mismatch", {format("%d", 2)}},
        {"double for %d", {format("%d", 1), floating(1.0)}},
        {"integer for %s", {format("%s", 1), integer(1)}},
        {"integer payload missing", {format("%d", 1), shortInteger}},
        {"double payload short", {format("%f", 1), shortDouble}},
        {"format payload short", {emptyFormat}},
        {"format length beyond block", {lengthBeyond(qxRTKPrintf::kFormat, 5)}},
        {"format length wraps", {lengthBeyond(qxRTKPrintf::kFormat, 0xFFFFFFFC)}},
        {"string length wraps", {stringTooLong, lengthBeyond(qxRTKPrintf::kString, 0xFFFFFFFD)}},
        {"string argument beyond block",
         {format("%s", 1), lengthBeyond(qxRTKPrintf::kStringArgument, 0xFFFFFFFF)}},
        {"format while strings pending", {stringTooLong, format("%d", 1)}},
    };
    // All cases share one decoder. Each starts correctly only because the one before left it idle,
    // and the error must come from the last packet fed.
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        EXPECT_EQ(feedAll(c.packets), QX_ERROR_LENGTH);
        EXPECT_EQ(decoder.state(), qxRTKPrintf::kIdle);
        EXPECT_TRUE(out.empty());
    }
    // The decoder still works afterwards.
    ASSERT_EQ(feedAll({format("ok %d", 1), integer(3)}), QX_SUCCESS);
    EXPECT_EQ(out, (std::vector<std::string>{"ok 3"}));
}

TEST_F(PrintfDecoderTest, SplitBlocksAreRefusedAndOversizedBlocksReadOnlyTheirText) {
    // A format packet cut in two: the first part promises more text than it holds, the second
    // does not start with its own address.
    Packet whole = format("temperature %d C", 1);
    // Twenty bytes are the address, tag, argument count, length and the first four characters. The
    // length promises 16 characters, so the first part is refused. The second begins with text
    // where the address should be and is skipped without an error.
    std::vector<std::uint8_t> head(whole.bytes.begin(), whole.bytes.begin() + 20);
    std::vector<std::uint8_t> tail(whole.bytes.begin() + 20, whole.bytes.end());
    EXPECT_EQ(decoder.handlePacket(kWindow, head.data(), static_cast<std::uint32_t>(head.size())),
              QX_ERROR_LENGTH);
    EXPECT_EQ(
        decoder.handlePacket(kWindow + 20, tail.data(), static_cast<std::uint32_t>(tail.size())),
        QX_SUCCESS);
    EXPECT_EQ(decoder.state(), qxRTKPrintf::kIdle);

    // Words beyond the stated lengths belong to nothing.
    Packet padded = format("t=%d", 1);
    padded.text("garbage!");
    Packet argument = integer(21);
    argument.word(0xDEADBEEF).word(0xDEADBEEF);
    ASSERT_EQ(feedAll({padded, argument}), QX_SUCCESS);
    EXPECT_EQ(out, (std::vector<std::string>{"t=21"}));
}

TEST_F(PrintfDecoderTest, ExtraArgumentWithoutConversionIsIgnored) {
    // Texts beyond their words' stated length are cut; a following argument finds nothing.
    ASSERT_EQ(feed(format("%d and more", 1)), QX_SUCCESS);
    ASSERT_EQ(feed(integer(9)), QX_SUCCESS);
    EXPECT_EQ(out, (std::vector<std::string>{"9 and more"}));
}

TEST_F(PrintfDecoderTest, FormatWithoutArgumentsIsPrintedAtOnce) {
    // With a count of 0 there is nothing to wait for. The text still passes through the renderer,
    // which turns %% into a single percent sign.
    ASSERT_EQ(feed(format("100%% plain\n", 0)), QX_SUCCESS);
    EXPECT_EQ(out, (std::vector<std::string>{"100% plain\n"}));
    EXPECT_EQ(decoder.state(), qxRTKPrintf::kIdle);
}

TEST_F(PrintfDecoderTest, FormatRefusedByRendererReportsAnError) {
    // The positional form is accepted when the format arrives and refused only at rendering, after
    // its argument is in. Unlike a sequence error, this sends a fixed marker text to the output,
    // so the user sees that a print was lost.
    ASSERT_EQ(feed(format("v=%2$d", 1)), QX_SUCCESS);
    EXPECT_EQ(feed(integer(1)), QX_ERROR_LENGTH);
    EXPECT_EQ(out, (std::vector<std::string>{"[qxRTKPrintf format error]"}));
    EXPECT_TRUE(log.contains("format error in printf"));
    EXPECT_EQ(decoder.state(), qxRTKPrintf::kIdle);
}

TEST_F(PrintfDecoderTest, HugeWidthFromTheDeviceIsAFormatError) {
    // The width comes from the device and decides how long the text gets, so an extreme one is
    // refused instead of rendered. The second format shows that a width of 4096 is still carried
    // out in full.
    ASSERT_EQ(feed(format("%999999999d", 1)), QX_SUCCESS);
    EXPECT_EQ(feed(integer(1)), QX_ERROR_LENGTH);
    EXPECT_EQ(out, (std::vector<std::string>{"[qxRTKPrintf format error]"}));
    out.clear();
    ASSERT_EQ(feedAll({format("%4096.2f", 1), floating(1.0)}), QX_SUCCESS);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), 4096u);
}

TEST_F(PrintfDecoderTest, ArbitraryDeviceBlocksNeverReadPastTheirEnd) {
    // Each block is its own allocation of its exact length, so the sanitizers see any read
    // beyond it. Tags and lengths are drawn near the values the decoder acts on.
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<std::uint32_t>(seed);
    };
    const std::uint32_t tags[] = {qxRTKPrintf::kStringListHeader, qxRTKPrintf::kString,
                                  qxRTKPrintf::kFormat,           qxRTKPrintf::kDoubleArgument,
                                  qxRTKPrintf::kIntegerArgument,  qxRTKPrintf::kStringArgument};
    const char conversions[] = "%d%s%f%x%c%%%n%5.2e%-3u%";
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t length = next() % 40;
        // For length 0 one byte is allocated, but the decoder is still told 0.
        auto block = std::make_unique<std::uint8_t[]>(length == 0 ? 1 : length);
        for (std::uint32_t k = 0; k < length; ++k) {
            block[k] = conversions[next() % (sizeof conversions - 1)];
        }
        // Blocks long enough for a header get the right address and a known tag, otherwise nearly
        // all of them would be dropped before any payload is read. Shorter blocks keep their
        // random characters.
        if (length >= 8) {
            writeLE<std::uint32_t>(block.get(), kWindow);
            writeLE<std::uint32_t>(block.get() + 4, tags[next() % 6]);
        }
        // A random number of leading payload words is overwritten with values from 0 to 47. At
        // most 31 bytes follow the header, so counts and lengths fall on both sides of what fits.
        for (std::uint32_t at = 8; at + 4 <= length && next() % 2 == 0; at += 4) {
            writeLE<std::uint32_t>(block.get() + at, next() % 48);
        }
        // The result is ignored, since success and refusal are both fine here. The decoder keeps
        // its state from block to block, so valid sequences also come up by chance.
        decoder.handlePacket(kWindow, block.get(), length);
    }
    SUCCEED();
}

TEST_F(PrintfDecoderTest, PrintedTextReachesTheLogEscaped) {
    ASSERT_EQ(feedAll({format("%s\n", 1), stringArgument("a\x1b[2Jb")}), QX_SUCCESS);
    // Control characters are written to the log as hex escapes, so printed text cannot break a log
    // line or send escape sequences to a terminal showing it.
    EXPECT_TRUE(log.contains("STDOUT: \"a\\x1B[2Jb\\x0A\""));
    EXPECT_FALSE(log.contains("\x1b"));
}

TEST_F(PrintfDecoderTest, FullOutputIsReportedAndDecoderGoesIdle) {
    // A separate decoder is needed because the fixture's output never fails. The callback's result
    // is passed on to the caller, and the decoder still returns to idle, ready for the next
    // format.
    qxRTKPrintf full([](const std::string&) { return QX_WARNING_OVERFLOW; });
    Packet f = format("%d", 1);
    Packet a = integer(1);
    ASSERT_EQ(
        full.handlePacket(kWindow, f.bytes.data(), static_cast<std::uint32_t>(f.bytes.size())),
        QX_SUCCESS);
    EXPECT_EQ(
        full.handlePacket(kWindow, a.bytes.data(), static_cast<std::uint32_t>(a.bytes.size())),
        QX_WARNING_OVERFLOW);
    EXPECT_EQ(full.state(), qxRTKPrintf::kIdle);
}

}  // namespace
}  // namespace trlab
