#include "tree/double_text.h"

#include <cmath>
#include <cstring>

namespace trlab {

namespace {

__extension__ typedef unsigned __int128 UInt128;

constexpr std::int32_t kFastMaxDecimals = 17;

// Powers of ten; all of these are exact doubles.
constexpr double kPowerOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr std::uint64_t kIntegerPowerOfTen[] = {1ull,
                                                10ull,
                                                100ull,
                                                1000ull,
                                                10000ull,
                                                100000ull,
                                                1000000ull,
                                                10000000ull,
                                                100000000ull,
                                                1000000000ull,
                                                10000000000ull,
                                                100000000000ull,
                                                1000000000000ull,
                                                10000000000000ull,
                                                100000000000000ull,
                                                1000000000000000ull,
                                                10000000000000000ull,
                                                100000000000000000ull,
                                                1000000000000000000ull,
                                                10000000000000000000ull};

// The half unit of the last decimal, as the loop computes it: 1 / (2 * 10^decimals), one
// correctly rounded division (at compile time here, at run time there; both are exact IEEE).
constexpr double halfUnit(std::int32_t decimals) { return 1.0 / (2.0 * kPowerOfTen[decimals]); }
constexpr double kHalfUnit[kFastMaxDecimals + 1] = {
    halfUnit(0),  halfUnit(1),  halfUnit(2),  halfUnit(3),  halfUnit(4),  halfUnit(5),
    halfUnit(6),  halfUnit(7),  halfUnit(8),  halfUnit(9),  halfUnit(10), halfUnit(11),
    halfUnit(12), halfUnit(13), halfUnit(14), halfUnit(15), halfUnit(16), halfUnit(17)};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

int wholeDigit(double x) {
    const double d = std::floor(x);
    if (d <= 0.0) {
        return 0;
    }
    return d >= 9.0 ? 9 : static_cast<int>(d);
}

// Decimal digits of value >= 1.
int digitCount(std::uint64_t value) {
    int n = 1;
    while (n < 20 && value >= kIntegerPowerOfTen[n]) {
        ++n;
    }
    return n;
}

// Exactly count digits of value (value < 10^count), leading zeros included.
void writeDigits(std::uint64_t value, int count, char* out) {
    char* p = out + count;
    while (count >= 2) {
        const std::uint64_t rest = value / 100;
        const auto pair = static_cast<unsigned>(value - rest * 100);
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * pair, 2);
        value = rest;
        count -= 2;
    }
    if (count == 1) {
        *--p = static_cast<char>('0' + value);
    }
}

}  // namespace

int formatDoubleStepwise(double x, std::int32_t decimals, char* out, std::int32_t room) {
    int written = 0;
    auto emit = [&](char c) {
        if (written < room) {
            out[written++] = c;
        }
    };
    if (std::isinf(x) || std::isnan(x)) {
        for (const char* p = std::isnan(x) ? "nan" : "inf"; *p != '\0'; ++p) {
            emit(*p);
        }
        return written;
    }
    if (x < 0) {
        if (room <= 0) {
            return 0;
        }
        emit('-');
        x = -x;
    }
    double scale = 1.0;
    for (std::int32_t i = 0; i < decimals; ++i) {
        scale *= 10.0;
    }
    x += 1.0 / (2.0 * scale);

    int digits = 0;
    for (double p = 1.0; p <= x && !std::isinf(p); p *= 10.0) {
        ++digits;
    }
    if (digits == 0) {
        emit('0');
    } else {
        for (int position = digits - 1; position >= 0; --position) {
            // Exact powers of ten up to 10^19; beyond that the digits are approximate.
            double p = 1.0;
            if (position <= 19) {
                std::uint64_t exact = 1;
                for (int i = 0; i < position; ++i) {
                    exact *= 10u;
                }
                p = static_cast<double>(exact);
            } else {
                for (int i = 0; i < position; ++i) {
                    p *= 10.0;
                }
            }
            const int digit = wholeDigit(x / p);
            emit(static_cast<char>('0' + digit));
            x -= digit * p;
            if (written >= room) {
                return written;
            }
        }
    }
    if (decimals > 0) {
        emit('.');
        for (std::int32_t i = 0; i < decimals && written < room; ++i) {
            x *= 10.0;
            const int digit = wholeDigit(x);
            emit(static_cast<char>('0' + digit));
            x -= digit;
        }
    }
    return written;
}

// Why the shortcut gives the loop's digits. Let v be the magnitude after the half unit is
// added (one rounded addition, done here the same way), v < 2^53, W = floor(v) and
// f = v - W (exact).
//
// Whole digits: every step is exact and the digits are those of W. Suppose the steps before
// position k were exact, so that the loop holds x = (W mod 10^(k+1)) + f and divides by the
// exact 10^k. The quotient q lies below the integer n = floor(q) + 1, by
// (n 10^k - x) / 10^k >= (1 - f) / 10^k >= ulp(v) / 10^k > v 2^-53 / 10^k >= q 2^-53.
// Were q to round up to n, it would be at least the double before n, whose exponent e has
// 2^e <= q, and so more than 2^(e-53), half that double's ulp, from n: it does not. So the
// digit is floor(q), and digit * 10^k and the subtraction are exact integers below 2^53;
// the loop ends with x = f.
//
// Decimals. From x = f < 1 each step is x = fl(10 x), digit = floor(x) (x < 10: below one,
// 10 x rounds to at most the double before 10), x -= digit (exact: the fraction of a double).
// Those steps are done in floating point as the loop does them until x is a multiple of
// 2^-50: then x = N 2^-50 with N < 2^50, 10 x = 5N 2^-49 fits 53 bits and is exact, and the
// next x is a multiple of 2^-49 below one, and so on. From there on the loop writes the plain
// decimal expansion of x, that is the digits of floor(x * 10^left), computed in integers.
// For v >= 4 that holds from the start (ulp(v) >= 2^-50); below, a few leading steps round.
int formatDoubleFast(double value, std::int32_t decimals, char* out) {
    if (std::isnan(value)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    if (std::isinf(value)) {
        std::memcpy(out, "inf", 3);
        return 3;
    }
    if (decimals > kFastMaxDecimals) {
        return -1;
    }
    if (decimals < 0) {
        decimals = 0;  // the loop scales by one and writes no decimals, as for 0
    }
    const bool negative = value < 0;
    const double v = (negative ? -value : value) + kHalfUnit[decimals];
    if (!(v < 0x1p53)) {
        return -1;
    }
    const auto whole = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    const double fraction = v - static_cast<double>(static_cast<std::int64_t>(whole));
    const int wholeDigits = whole == 0 ? 1 : digitCount(whole);

    char* p = out;
    if (negative) {
        *p++ = '-';
    }
    writeDigits(whole, wholeDigits, p);
    p += wholeDigits;
    if (decimals == 0) {
        return static_cast<int>(p - out);
    }
    *p++ = '.';
    double x = fraction;
    int left = decimals;
    while (left > 0) {
        const double units = x * 0x1p50;
        const auto unitsInteger = static_cast<std::int64_t>(units);
        if (static_cast<double>(unitsInteger) == units) {
            const auto rest = static_cast<std::uint64_t>(
                (static_cast<UInt128>(unitsInteger) * kIntegerPowerOfTen[left]) >> 50);
            writeDigits(rest, left, p);
            p += left;
            break;
        }
        x *= 10.0;
        const auto digit = static_cast<int>(x);
        *p++ = static_cast<char>('0' + digit);
        x -= digit;
        --left;
    }
    return static_cast<int>(p - out);
}

}  // namespace trlab
