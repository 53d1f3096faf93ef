#include "tree/double_text.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace trlab {

namespace {

__extension__ typedef unsigned __int128 UInt128;

// Digits are stored a word at a time, the first one in the word's lowest byte.
static_assert(std::endian::native == std::endian::little);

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
constexpr double halfUnit(std::int32_t decimals) {
    return 1.0 / (2.0 * kPowerOfTen[decimals]);
}
constexpr double kHalfUnit[kFastMaxDecimals + 1] = {
    halfUnit(0),  halfUnit(1),  halfUnit(2),  halfUnit(3),  halfUnit(4),  halfUnit(5),
    halfUnit(6),  halfUnit(7),  halfUnit(8),  halfUnit(9),  halfUnit(10), halfUnit(11),
    halfUnit(12), halfUnit(13), halfUnit(14), halfUnit(15), halfUnit(16), halfUnit(17)};

// Up to this many decimals the rounding of the steps is bounded tightly enough to be checked
// (below): the loop's digits are then those of f * 10^decimals when it is at least
// 2^-kBoundaryBits[decimals] away from an integer.
constexpr std::int32_t kBoundedDecimalsMax = 14;

// The largest t with 2^-t >= 2 * 2^-50 * (10^decimals - 1) / 9, twice the bound on how far
// the steps' rounding can move the loop from f * 10^decimals: 9 * 2^(49 - t) >= 10^d - 1.
constexpr int boundaryBits(std::int32_t decimals) {
    int t = 49;
    while (t > 0 && 9 * (std::uint64_t{1} << (49 - t)) < kIntegerPowerOfTen[decimals] - 1) {
        --t;
    }
    return t;
}
constexpr int kBoundaryBits[kBoundedDecimalsMax + 1] = {
    boundaryBits(0),  boundaryBits(1),  boundaryBits(2),  boundaryBits(3),  boundaryBits(4),
    boundaryBits(5),  boundaryBits(6),  boundaryBits(7),  boundaryBits(8),  boundaryBits(9),
    boundaryBits(10), boundaryBits(11), boundaryBits(12), boundaryBits(13), boundaryBits(14)};
static_assert(kBoundaryBits[10] == 18 && kBoundaryBits[14] == 5);

int wholeDigit(double x) {
    const double d = std::floor(x);
    if (d <= 0.0) {
        return 0;
    }
    return d >= 9.0 ? 9 : static_cast<int>(d);
}

// Decimal digits of value >= 1: from its bit length (log10(2) ~ 1233 / 4096), then one
// comparison.
int digitCount(std::uint64_t value) {
    const int bitLength = 64 - std::countl_zero(value);
    const int guess = (bitLength * 1233) >> 12;
    return guess + (guess < 20 && value >= kIntegerPowerOfTen[guess] ? 1 : 0);
}

// The eight ASCII digits of value < 10^8 (leading zeros included), first digit in the lowest
// byte: split into halves of four digits, pairs and single digits side by side in one word.
std::uint64_t eightDigits(std::uint32_t value) {
    const std::uint64_t halves = (value / 10000) | (std::uint64_t{value % 10000} << 32);
    const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007Full;  // v / 100
    const std::uint64_t pairs = hundreds | ((halves - 100 * hundreds) << 16);
    const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000Full;  // v / 10
    const std::uint64_t digits = tens | ((pairs - 10 * tens) << 8);
    return digits | 0x3030303030303030ull;
}

void storeWord(char* out, std::uint64_t word) {
    std::memcpy(out, &word, sizeof word);
}

// Exactly count digits (1..17) of value < 10^count, leading zeros included. Stores whole
// words: the bytes up to out + max(count, 8) may be overwritten.
inline __attribute__((always_inline)) void writeDigits(std::uint64_t value, int count, char* out) {
    if (count == 1) {
        *out = static_cast<char>('0' + value);
        return;
    }
    if (count > 16) {
        const std::uint64_t top = value / kIntegerPowerOfTen[16];
        *out++ = static_cast<char>('0' + top);
        value -= top * kIntegerPowerOfTen[16];
        --count;
    }
    if (count <= 8) {
        storeWord(out, eightDigits(static_cast<std::uint32_t>(value)) >> (8 * (8 - count)));
        return;
    }
    const auto high = static_cast<std::uint32_t>(value / 100000000);
    const auto low = static_cast<std::uint32_t>(value % 100000000);
    if (count <= 10) {
        // One or two leading digits: no need for a whole word of them.
        const std::uint64_t pair = (high / 10) | (std::uint64_t{high % 10} << 8) | 0x3030u;
        storeWord(out, pair >> (8 * (10 - count)));
    } else {
        storeWord(out, eightDigits(high) >> (8 * (16 - count)));
    }
    storeWord(out + count - 8, eightDigits(low));
}

// The loop's decimal steps from x = f, in floating point as it does them until x is a
// multiple of 2^-50, then (all further steps being exact) in integers.
char* stepDecimals(double x, int left, char* p) {
    while (left > 0) {
        const double units = x * 0x1p50;
        const auto unitsInteger = static_cast<std::int64_t>(units);
        if (static_cast<double>(unitsInteger) == units) {
            const auto rest = static_cast<std::uint64_t>(
                (static_cast<UInt128>(unitsInteger) * kIntegerPowerOfTen[left]) >> 50);
            writeDigits(rest, left, p);
            return p + left;
        }
        x *= 10.0;
        const auto digit = static_cast<int>(x);
        *p++ = static_cast<char>('0' + digit);
        x -= digit;
        --left;
        // While 10 x stays below one a step only scales x and writes a 0: no check needed.
        for (double scaled = x * 10.0; left > 0 && scaled < 1.0; scaled = x * 10.0) {
            x = scaled;
            *p++ = '0';
            --left;
        }
    }
    return p;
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
// Decimals. From x = f < 1 each step is y = fl(10 x), digit = floor(y) (y < 10: below one,
// 10 x rounds to at most the double before 10), x = y - digit (exact: the fraction of a
// double). A step is exact when x is a multiple of 2^-50: x = N 2^-50 with N < 2^50, 10 x =
// 5N 2^-49 fits 53 bits, and the next x is a multiple of 2^-49 below one, and so on. So when
// f is such a multiple (v >= 4 always, as ulp(v) >= 2^-50) the loop writes the plain decimal
// expansion of f: the digits of floor(f * 10^decimals), computed in integers.
// Otherwise step j rounds by r_j, |r_j| <= 2^-50 (half an ulp below 10). While the digits
// agree with those of f, x_j - frac(10^j f) = sum over i < j of r_i 10^(j-1-i); the first
// digit that differs needs frac(10^(j+1) f) within that of 0 or 1, and then
// frac(f * 10^decimals) lies within B = 2^-50 (10^decimals - 1) / 9 of 0 or 1. So outside a
// margin of 2B the digits are again those of floor(f * 10^decimals); inside it, and where
// 2B is too large to be useful, the steps are done in floating point until x is a multiple
// of 2^-50 and the rest in integers.
namespace {

// The fast formatter's body; inlined where decimals is a constant, which settles its branches.
inline __attribute__((always_inline)) int formatDoubleFastInline(double value,
                                                                 std::int32_t decimals, char* out) {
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
    // v = mantissa / 2^fractionBits exactly (v is normal: at least the half unit), so that
    // W = whole and f = fractionUnits / 2^fractionBits.
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int fractionBits = 1075 - static_cast<int>(bits >> 52);  // 52 - v's exponent, >= 0
    const std::uint64_t mantissa =
        (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    std::uint64_t whole = 0;
    std::uint64_t fractionUnits = mantissa;
    if (fractionBits <= 52) {
        whole = mantissa >> fractionBits;
        fractionUnits = mantissa & ((std::uint64_t{1} << fractionBits) - 1);
    }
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
    if (fractionBits <= 50) {
        // Every step is exact: the decimals of f itself.
        const UInt128 scaled = static_cast<UInt128>(fractionUnits) * kIntegerPowerOfTen[decimals];
        writeDigits(static_cast<std::uint64_t>(scaled >> fractionBits), decimals, p);
        return static_cast<int>(p - out) + decimals;
    }
    if (decimals <= kBoundedDecimalsMax) {
        // The decimals of f, unless f * 10^decimals is so near an integer that the steps'
        // rounding could have carried the loop across it.
        const UInt128 scaled = static_cast<UInt128>(fractionUnits) * kIntegerPowerOfTen[decimals];
        const UInt128 below = (static_cast<UInt128>(1) << fractionBits) - 1;
        const UInt128 margin = static_cast<UInt128>(1) << (fractionBits - kBoundaryBits[decimals]);
        const UInt128 rest = scaled & below;
        if (rest >= margin && rest <= below - margin) {
            writeDigits(static_cast<std::uint64_t>(scaled >> fractionBits), decimals, p);
            return static_cast<int>(p - out) + decimals;
        }
    }
    const double fraction = v - static_cast<double>(whole);  // exact
    return static_cast<int>(stepDecimals(fraction, decimals, p) - out);
}

}  // namespace

int formatDoubleFast(double value, std::int32_t decimals, char* out) {
    return formatDoubleFastInline(value, decimals, out);
}

template <std::int32_t Decimals>
int formatDoubleFastFixed(double value, char* out) {
    return formatDoubleFastInline(value, Decimals, out);
}
template int formatDoubleFastFixed<5>(double value, char* out);
template int formatDoubleFastFixed<9>(double value, char* out);
template int formatDoubleFastFixed<10>(double value, char* out);

}  // namespace trlab
