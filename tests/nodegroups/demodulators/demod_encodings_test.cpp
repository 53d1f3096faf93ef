// The demodulator's register encodings and the oscillator frequency words, with the worked
// numbers of the instrument's documentation; the sample packet's harmonic word as the
// simulated instrument fills it.
#include "nodegroups/demodulators/demod_encodings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "device/state/device_state.h"
#include "nodegroups/oscillators/osc_freq_word.h"
#include "sim/areas/sim_demod_registers.h"

namespace trlab {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// The three readings divide one fixed time by the word: 582.888 s / 583 (0x247) = 0.99981 s, and
// 582.888 s / 4097 (0x1001) = 0.142272 s, so a longer time constant has a smaller word. Requests
// are held to the ends of the register: 1000 s and infinity give 1, while 1e-9 s, a negative value
// and NaN all give 0x3FFFF.
TEST(DemodEncodings, TimeConstantRegister) {
    struct Case {
        double tc;
        std::uint32_t reg;
    };
    for (const Case& c :
         {Case{1.0, 0x247}, Case{0.1, 0x20002}, Case{1e-9, 0x3FFFF}, Case{1000.0, 1}, Case{1e6, 1},
          Case{kNaN, 0x3FFFF}, Case{-1.0, 0x3FFFF}, Case{kInf, 1}}) {
        EXPECT_EQ(demodTcToRegister(c.tc), c.reg) << c.tc;
    }
    EXPECT_DOUBLE_EQ(demodRegisterToTc(0x247), 0.999808337049718);
    EXPECT_NEAR(demodRegisterToTc(1), 582.888, 1e-3);
    EXPECT_NEAR(demodRegisterToTc(0x1001), 0.142272, 1e-6);
}

TEST(DemodEncodings, RateDividerSearch) {
    struct Case {
        double rate;
        std::uint32_t divider;
        // A negative echo means that the rate read back is not compared in that row.
        double echo;
    };
    for (const Case& c : {Case{1000, 2048, 899.4654605263158}, Case{255, 8192, 224.86636513157896},
                          Case{1e6, 2, 921052.6315789474}, Case{2e6, 1, 1842105.2631578948},
                          Case{0.11, 0x800000, 0.21959605969880758}, Case{1e-300, 0x800000, -1},
                          Case{1e300, 1, -1}, Case{kInf, 1, -1}, Case{0, kDemodNoStream, 0.0},
                          Case{-5, kDemodNoStream, 0.0}, Case{kNaN, kDemodNoStream, 0.0}}) {
        EXPECT_EQ(demodRateDivider(c.rate), c.divider) << c.rate;
        if (c.echo >= 0) {
            EXPECT_DOUBLE_EQ(demodRateOfDivider(c.divider), c.echo) << c.rate;
        }
    }
    // A divider of 0 reads as a finite number instead of dividing by zero.
    EXPECT_EQ(demodRateOfDivider(0), 16777214.0);
    // Only the low 24 bits are the divider. With all of them set there is no stream, whatever the
    // byte above holds.
    EXPECT_EQ(demodRateOfDivider(0x01FFFFFF), 0.0);
}

// One turn is 0xFFFFFF steps and the word is truncated: 90 / 360 * 16777215 = 4194303.75 gives
// 0x3FFFFF. Negative angles are first brought into 0 to 360, so -90 is encoded as 270. Words above
// half a turn read back as negative degrees. NaN and both infinities take the word of 180 degrees.
TEST(DemodEncodings, PhaseWord) {
    struct Case {
        double degrees;
        std::uint32_t word;
        double echo;
    };
    for (const Case& c :
         {Case{90, 0x3FFFFF, 89.99998390674496}, Case{-90, 0xBFFFFF, -90.00000536441831},
          Case{540, 0x7FFFFF, 179.99998927116332}, Case{-0.0001, 0xFFFFFA, -0.00010728836696216604},
          Case{360, 0, 0.0}, Case{0, 0, 0.0}, Case{kNaN, 0x7FFFFF, 179.99998927116332},
          Case{kInf, 0x7FFFFF, 179.99998927116332}, Case{-kInf, 0x7FFFFF, 179.99998927116332}}) {
        EXPECT_EQ(demodPhaseWord(c.degrees), c.word) << c.degrees;
        EXPECT_DOUBLE_EQ(demodPhaseOfWord(c.word), c.echo) << c.degrees;
    }
    // Far beyond a 32-bit count of turns the word is still that of the remainder.
    EXPECT_LE(demodPhaseWord(1e300), 0xFFFFFFu);
    EXPECT_EQ(demodPhaseWord(360.0 * 4294967296.0 + 90.0), 0x3FFFFFu);
    EXPECT_EQ(demodPhaseOfWord(0xFFFFFF), 0.0);
}

// The word is the harmonic times 128, held between 128 and 0x1FFFF: 1024 * 128 would be 0x20000,
// one more than fits. Reading back divides and drops the remainder, so 300 is harmonic 2, and
// words below 128 still read as harmonic 1.
TEST(DemodEncodings, HarmonicWord) {
    EXPECT_EQ(demodHarmonicWord(0), 128u);
    EXPECT_EQ(demodHarmonicWord(-4), 128u);
    EXPECT_EQ(demodHarmonicWord(1023), 1023u * 128);
    EXPECT_EQ(demodHarmonicWord(1024), 0x1FFFFu);
    EXPECT_EQ(demodHarmonicWord(std::numeric_limits<std::int64_t>::max()), 0x1FFFFu);
    for (std::uint32_t w : {0u, 100u, 128u}) {
        EXPECT_EQ(demodHarmonicOfWord(w), 1);
    }
    EXPECT_EQ(demodHarmonicOfWord(300), 2);
    EXPECT_EQ(demodHarmonicOfWord(0x1FFFF), 1023);
}

// The simulated instrument's samples carry the harmonic word as SimSampleHarmonicField makes
// it; the server reads from it, and from the HARMONIC word it holds, every harmonic it can
// set, and the one the instrument demodulates at.
TEST(DemodEncodings, SampleHarmonicOfEveryHarmonicAsTheSimulatorSendsIt) {
    // Harmonic 511 is the last that fits 16 bits (511 * 128 = 0xFF80). The loop runs one past 1023
    // to cover the held-back value as well.
    for (std::int64_t h = 1; h <= 1024; ++h) {
        const std::uint32_t word = demodHarmonicWord(h);
        const std::uint16_t field = SimSampleHarmonicField(word);
        EXPECT_EQ(demodSampleHarmonic(field, word), std::min<std::int64_t>(h, 1023)) << h;
        EXPECT_EQ(demodSampleHarmonic(field, word), SimHarmonic(word)) << h;
        // What the field holds on its own: up to 511 every harmonic, beyond that it is full.
        EXPECT_EQ(field, h < 512 ? word : 0xFFFF) << h;
    }
}

class OscFreqWordTest : public ::testing::Test {
  protected:
    // Each demodulator starts on the oscillator of its own number, so a test changes only the
    // entries it is about.
    OscFreqWordTest() {
        for (int d = 0; d < 8; ++d) {
            state.demodOscIndex[d] = d;
        }
    }
    DeviceState state;
};

// The word is the frequency times 2^48 / 210 MHz, rounded to nearest: 1 MHz gives 1340357031955.5,
// hence ...956. Requests are held between 0 and 100 MHz, so 200 MHz gets the word of 100 MHz, and
// NaN gives 0.
TEST_F(OscFreqWordTest, WordsWithoutSinc) {
    struct Case {
        double hz;
        std::uint64_t word;
        double echo;
    };
    for (const Case& c :
         {Case{100, 134035703, 99.99999985410568}, Case{1e6, 1340357031956, 1000000.0000003695},
          Case{2e8, 134035703195550, 99999999.99999964}, Case{1e8, 134035703195550, -1},
          Case{-5, 0, 0.0}, Case{kNaN, 0, 0.0}, Case{kInf, 134035703195550, -1}}) {
        EXPECT_EQ(ToOscFreqWord(state, 0, c.hz), c.word) << c.hz;
        if (c.echo >= 0) {
            EXPECT_DOUBLE_EQ(FromOscFreqWord(c.word), c.echo) << c.hz;
        }
    }
    // Bit 47 and everything above it are ignored when a word is read.
    EXPECT_EQ(FromOscFreqWord(134035703 | (0xFFFFull << 48) | (1ull << 47)),
              FromOscFreqWord(134035703));
}

// With sinc on, the frequency becomes 460526.316 Hz divided by the nearest whole number, at least
// 1: 300 kHz is a ratio of 1.54, so it is divided by 2 and gives 230263.16 Hz. Demodulator 1 is on
// oscillator 1 too, with sinc off; one sinc demodulator is enough to snap it.
TEST_F(OscFreqWordTest, SincSnapsTheOscillatorOfASincDemodulator) {
    state.demodOscIndex[3] = 1;
    state.demodSincOn[3] = 1;
    struct Case {
        double hz;
        std::uint64_t word;
        double echo;
    };
    for (const Case& c :
         {Case{100, 134043363, 100.0057147493294}, Case{300000, 308634842884, 230263.15789437035},
          Case{1e6, 617269685769, 460526.31578948675}, Case{460526.3157894737, 617269685769, -1},
          Case{1.0, 1340358, -1}, Case{0, 0, 0.0}}) {
        EXPECT_EQ(ToOscFreqWord(state, 1, c.hz), c.word) << c.hz;
        if (c.echo >= 0) {
            EXPECT_DOUBLE_EQ(FromOscFreqWord(c.word), c.echo) << c.hz;
        }
    }
    EXPECT_EQ(ToOscFreqWord(state, 0, 100), 134035703u);  // another oscillator is free
}

}  // namespace
}  // namespace trlab
