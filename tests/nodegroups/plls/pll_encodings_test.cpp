// The PLL's register encodings with the worked numbers of the instrument's documentation:
// gains with their mantissa and scale bits, frequency words, the 18-bit error, the 13-bit
// threshold, the setpoint and the averaging exponent, and the debug lines of the gains.
#include "nodegroups/plls/pll_encodings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_device.h"
#include "nodegroups/oscillators/osc_freq_word.h"

namespace trlab {
namespace {

// Infinities stand both as inputs that must saturate and, in the gain tables, beside rows whose
// echo is left out.
constexpr double kInf = std::numeric_limits<double>::infinity();
// A NaN echo serves as the "not checked" mark, so the loops must ask std::isnan: NaN compares
// unequal to itself and an equality test would never skip a row.
const double kNaN = std::nan("");

TEST(PllEncodings, ProportionalGain) {
    struct Case {
        double p;
        std::uint32_t word;
        double echo;  // NaN: not checked
    };
    // The low 18 bits are a two's-complement mantissa, and bit 18 selects steps 256 times coarser.
    // 1.0 gives 0x398 (920) and -1.0 gives 0x40000 - 920 = 0x3FC68; 200.0 sets the bit with
    // mantissa 0x2CF (719), so 719 * 256 fine steps echo 199.99. Values out of range stop at
    // mantissa 131071 or -131072, and NaN lands on the negative end.
    for (const Case& c :
         {Case{1.0, 0x398, 0.9996195634206136}, Case{-1.0, 0x3FC68, -0.9996195634206136},
          Case{200.0, 0x402CF, 199.9934514363607}, Case{1e9, 0x5FFFF, 36458.05517832438},
          Case{0.0, 0, 0.0}, Case{kInf, 0x5FFFF, kNaN}, Case{-kInf, 0x60000, kNaN},
          Case{kNaN, 0x60000, kNaN}}) {
        EXPECT_EQ(ToPGain(c.p), c.word) << c.p;
        if (!std::isnan(c.echo)) {
            EXPECT_DOUBLE_EQ(pllPOfWord(c.word), c.echo) << c.p;
        }
    }
}

TEST(PllEncodings, IntegralGain) {
    struct Case {
        double i;
        std::uint32_t word;
        double echo;
    };
    // Two scale flags surround the 18-bit mantissa: bit 18 marks steps 65536 times finer, bit 19
    // steps 64 times coarser. 1.0 uses the fine scale with 0x105F2, 1000.0 neither flag with
    // 0x3FF, and 1e6 the coarse scale with 0x3E74. Zero is not an all-zero word: it takes the fine
    // scale and so becomes 0x40000.
    for (const Case& c :
         {Case{1.0, 0x505F2, 1.000004781710629}, Case{-1.0, 0x6FA0E, kNaN},
          Case{1000.0, 0x3FF, 999.7859849949909}, Case{1e6, 0x83E74, 1000012.7204285382},
          Case{1e9, 0x9FFFF, 8198190.3477163445}, Case{-1e9, 0xA0000, -8198252.895422151},
          Case{0.0, 0x40000, 0.0}, Case{kNaN, 0xA0000, kNaN}, Case{kInf, 0x9FFFF, kNaN}}) {
        EXPECT_EQ(ToIGain(c.i), c.word) << c.i;
        if (!std::isnan(c.echo)) {
            EXPECT_DOUBLE_EQ(FromIGain(c.word), c.echo) << c.i;
        }
    }
    // Both flags: bit 18 decides.
    EXPECT_DOUBLE_EQ(FromIGain(0xC0001), 1.52587890625e-05 / pllIGainScale);
}

TEST(PllEncodings, DerivativeGain) {
    struct Case {
        double d;
        std::uint32_t word;
        double echo;
    };
    // Here bit 18 means the opposite of the proportional gain's: it makes the step 256 times
    // finer. 1e-5 fits the plain scale as 0x108E7, while 1e-8 needs the fine one, 0x443D0.
    // Saturation therefore leaves the bit clear: 0x1FFFF at the top and 0x20000 at the bottom or
    // for NaN.
    for (const Case& c :
         {Case{1e-5, 0x108E7, 9.999959729611874e-06}, Case{1e-8, 0x443D0, 9.999591081092754e-09},
          Case{1.0, 0x1FFFF, kNaN}, Case{-1.0, 0x20000, kNaN}, Case{0.0, 0x40000, 0.0},
          Case{kNaN, 0x20000, kNaN}, Case{kInf, 0x1FFFF, kNaN}}) {
        EXPECT_EQ(pllDWord(c.d), c.word) << c.d;
        if (!std::isnan(c.echo)) {
            EXPECT_DOUBLE_EQ(pllDOfWord(c.word), c.echo) << c.d;
        }
    }
}

TEST(PllEncodings, GainConversionsLogTheirSteps) {
    testing::LogCapture log;
    EXPECT_EQ(ToPGain(0.0), 0u);
    EXPECT_TRUE(log.contains("unsigned int trlab::ToPGain(double), value=0, writing=0x00000000"));
    ToPGain(1.0);
    EXPECT_TRUE(log.contains("ToPGain(double), value=1, writing=0x00000398"));

    // Without the clear, the lines of the proportional gain would shift the indexes compared
    // below.
    log.lines.clear();
    ToIGain(1.0);
    // The scaled value 1.0232 is multiplied by 65536 and rounded to 67058, which is the mantissa
    // 0x105F2 of the word for 1.0.
    const char* toI[] = {"tmp(pre) = 1.023218984216",
                         "tmp(post) = 67058.000000000000",
                         "tmpMin = -131072.000000000000",
                         "tmpMax = 131071.000000000000",
                         "shift_down = 1",
                         "shift_up = 0"};
    ASSERT_EQ(log.lines.size(), std::size(toI));
    for (std::size_t i = 0; i < std::size(toI); ++i) {
        EXPECT_EQ(log.lines[i].first, logging::debug);
        // rfind with position 0 is a starts-with test, so text after the expected prefix does not
        // matter.
        EXPECT_EQ(log.lines[i].second.rfind(toI[i], 0), 0u) << log.lines[i].second;
    }

    log.lines.clear();
    FromIGain(0x83E74);
    // 0x3E74 is 15988; the coarse scale makes it 15988 * 64 = 1023232, and dividing by 1.023218984
    // gives 1000012.72.
    const char* fromI[] = {"ITC    = 0x83e74", "RetVal 1 = 15988.000000000000", "shift_up = 1",
                           "RetVal 2 = 1000012.720428538"};
    ASSERT_EQ(log.lines.size(), std::size(fromI));
    for (std::size_t i = 0; i < std::size(fromI); ++i) {
        EXPECT_EQ(log.lines[i].second.rfind(fromI[i], 0), 0u) << log.lines[i].second;
    }
}

TEST(PllEncodings, FrequencyWords) {
    // The truncated word of 1000 Hz lies farther than the next one.
    EXPECT_EQ(pllFreqCenterWord(1000.0), 1340357032u);
    // One word lower would lie about 7.1e-7 Hz below 1000 Hz; this word is only about 3.3e-8 Hz
    // above it.
    EXPECT_DOUBLE_EQ(FromOscFreqWord(1340357032), 1000.0000000331966);
    EXPECT_EQ(pllFreqCenterWord(1e9), pllFreqCenterWord(1e8));
    EXPECT_EQ(pllFreqCenterWord(-5.0), 0u);
    EXPECT_EQ(pllFreqCenterWord(kNaN), 0u);
    EXPECT_EQ(pllFreqCenterWord(kInf), pllFreqCenterWord(1e8));

    // A step of the range word is twice oscFreqStep, so 1e8 Hz needs only about 6.7e13 steps.
    EXPECT_EQ(pllFreqRangeWord(1e8), 67017851597775u);
    EXPECT_DOUBLE_EQ(pllFreqRangeOfWord(67017851597775u), 99999999.99999964);
    EXPECT_EQ(pllFreqRangeWord(kNaN), 0u);
    EXPECT_EQ(pllFreqRangeWord(-kInf), 0u);
    EXPECT_EQ(pllFreqRangeWord(kInf), 67017851597775u);

    // The difference is a 48-bit two's-complement number: all ones is -1 step, and 0x800000000000
    // is -2^47 steps.
    EXPECT_DOUBLE_EQ(pllFreqDeltaOfWord(0xFFFFFFFFFFFF), -oscFreqStep);
    EXPECT_DOUBLE_EQ(pllFreqDeltaOfWord(0x800000000000), -140737488355328.0 * oscFreqStep);
    EXPECT_DOUBLE_EQ(pllFreqDeltaOfWord(0x7FFFFFFFFFFF), 140737488355327.0 * oscFreqStep);
    EXPECT_EQ(pllFreqDeltaOfWord(0), 0.0);
}

TEST(PllEncodings, ErrorSetpointThresholdAndAveraging) {
    // One step is 360 / 131072 degrees, so 131071 steps stay just below 360 while the sign bit
    // alone gives exactly -360.
    EXPECT_DOUBLE_EQ(pllErrorOfWord(0x1FFFF), 359.99725341796875);
    EXPECT_DOUBLE_EQ(pllErrorOfWord(0x20000), -360.0);
    EXPECT_DOUBLE_EQ(pllErrorOfWord(0xFFFC0001), 0.00274658203125);  // bits 18-31 ignored

    struct Setpoint {
        double degrees;
        std::int32_t word;
        double echo;
    };
    // The setpoint's step is 180 / 65535 degrees, not the error's. Encoding cuts toward zero: 90
    // degrees is 32767.5 steps and becomes 32767, and -0.001 becomes 0. NaN goes to the lower
    // limit.
    for (const Setpoint& c :
         {Setpoint{180.0, 65535, 180.0}, Setpoint{-180.0, -65535, -180.0},
          Setpoint{90.0, 32767, 89.99862668802929}, Setpoint{200.0, 65535, 180.0},
          Setpoint{kNaN, -65535, -180.0}, Setpoint{-kInf, -65535, -180.0},
          Setpoint{kInf, 65535, 180.0}, Setpoint{-0.001, 0, 0.0}}) {
        EXPECT_EQ(pllSetpointWord(c.degrees), c.word) << c.degrees;
        EXPECT_DOUBLE_EQ(pllSetpointOfWord(static_cast<std::uint32_t>(c.word)), c.echo);
    }

    struct Threshold {
        std::int64_t value;
        std::uint32_t word;
        std::int64_t echo;
    };
    for (const Threshold& c :
         {Threshold{-4096, 0x1000, -4096}, Threshold{5000, 0xFFF, 4095}, Threshold{-1, 0x1FFF, -1},
          Threshold{INT64_MIN, 0x1000, -4096}, Threshold{100, 100, 100}}) {
        // The word is made from the clamped value, and the echo must agree whether taken from the
        // clamp or decoded from the word: 5000 becomes 4095, -1 becomes 0x1FFF.
        const std::int64_t clamped = pllClampThreshold(c.value);
        EXPECT_EQ(clamped, c.echo) << c.value;
        EXPECT_EQ(pllThresholdWord(clamped), c.word) << c.value;
        EXPECT_EQ(pllThresholdOfWord(c.word), c.echo) << c.value;
    }
    EXPECT_EQ(pllThresholdOfWord(0xFFFFE000 | 0x0FFF), 4095);  // bits above 12 ignored

    struct Average {
        std::int64_t n;
        std::uint32_t exponent;
    };
    // The exponent is the base-2 logarithm rounded down and held within 0 to 7, so 100 gives 6 (64
    // averages) and 1000 gives 7. Zero and negative counts give 0, a single sample.
    for (const Average& c :
         {Average{1, 0}, Average{2, 1}, Average{3, 1}, Average{100, 6}, Average{128, 7},
          Average{1000, 7}, Average{0, 0}, Average{-5, 0}, Average{INT64_MAX, 7}}) {
        EXPECT_EQ(pllAuxAvgExponent(c.n), c.exponent) << c.n;
    }
    EXPECT_EQ(pllAuxAvgOfWord(6), 64);
    EXPECT_EQ(pllAuxAvgOfWord(0), 1);
    // Exponents above 7 decode as 7, even when the whole register is ones.
    EXPECT_EQ(pllAuxAvgOfWord(9), 128);
    EXPECT_EQ(pllAuxAvgOfWord(0xFFFFFFFF), 128);
}

}  // namespace
}  // namespace trlab
