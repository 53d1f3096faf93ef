#include "foundations/log_numbers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>

namespace trlab::logging {
namespace {

template <typename T>
std::string streamed(const T& value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// The log lines these numbers go into were once written with printf's "%0*x" and "%.*f": each
// reads byte for byte as printf writes it.
TEST(LogNumbersTest, NumbersReadAsPrintfWritesThem) {
    struct Hex {
        std::uint32_t value;
        int digits;
    };
    for (const Hex& c : {Hex{0, 8}, Hex{0xdeadbeef, 8}, Hex{0xab, 2}, Hex{0x1234, 2}, Hex{0x5, 4},
                         Hex{0xff, 0}, Hex{0, 0}, Hex{0x80000000u, 4}}) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "%0*x", c.digits, c.value);
        EXPECT_EQ(streamed(hexDigits(c.value, c.digits)), expected) << c.value;
    }
    struct Fixed {
        double value;
        int decimals;
    };
    for (const Fixed& c :
         {Fixed{1.25, 1}, Fixed{0.1, 12}, Fixed{-0.0005, 3}, Fixed{3.3, 3}, Fixed{1e20, 3},
          Fixed{-2.5, 0}, Fixed{65.535, 3}, Fixed{std::numeric_limits<double>::infinity(), 3},
          Fixed{std::nan(""), 12}}) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.*f", c.decimals, c.value);
        EXPECT_EQ(streamed(fixedDecimals(c.value, c.decimals)), expected) << c.value;
    }
}

TEST(LogNumbersTest, ClockTimeIsHoursMinutesAndWholeSeconds) {
    using namespace std::chrono_literals;
    EXPECT_EQ(streamed(clockTime(6s)), "00:00:06");
    EXPECT_EQ(streamed(clockTime(1999ms)), "00:00:01");
    EXPECT_EQ(streamed(clockTime(3599s)), "00:59:59");
    EXPECT_EQ(streamed(clockTime(3661s)), "01:01:01");
    EXPECT_EQ(streamed(clockTime(100h)), "100:00:00");
}

// What follows in the same line is written in the stream's own format, whatever the numbers
// before it set.
TEST(LogNumbersTest, LeavesTheStreamsFormatAsItWas) {
    std::ostringstream text;
    text << std::uppercase << std::showbase << std::hex << std::setprecision(3) << std::setfill('*')
         << std::left;
    text << hexDigits(0xab, 4) << ' ' << fixedDecimals(1.0 / 3.0, 5) << ' '
         << clockTime(std::chrono::seconds(61)) << ' ' << 255 << ' ' << 2.0 / 3.0 << ' '
         << std::setw(6) << 1;
    EXPECT_EQ(text.str(), "00ab 0.33333 00:01:01 0XFF 0.667 0X1***");
}

}  // namespace
}  // namespace trlab::logging
