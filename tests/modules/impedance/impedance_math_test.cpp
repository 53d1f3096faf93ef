/*
 * Checks the impedance arithmetic on numbers whose results can be worked out by hand, with no
 * device or module behind it. A complex impedance goes in, and the tests look at the model
 * quantities derived from it, the flags of the sample record filled from it, and the value a
 * correction leaves. The remaining tests cover timing: a gate that keeps state between calls, so
 * its steps depend on their order, and the settling time of a filter cascade.
 */
#include "modules/impedance/impedance_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "modules/module_log.h"

namespace trlab {
namespace {

using Complex = std::complex<double>;
constexpr double kPi = std::numbers::pi;

// A 1 kOhm resistor parallel to 100 nF, and its series equivalents, at 1 kHz.
const double kW = 2 * kPi * 1000;
// Here w R C is 0.628, which makes this about 717 - 450i ohms; model 0 has to recover 1000 and
// 100e-9 from it.
const Complex kParallelRC = parallelRC(1000, 100e-9, 1000);

TEST(ImpedanceModels, QuantitiesOfEachModel) {
    const Complex z(100, -100);
    const double w = 2 * kPi * 1000;
    struct Case { std::int64_t model; Complex z; double f; double p0; double p1; double ratio; };
    // For 100 - 100i, |z|^2 is 20000, so model 0 gives 20000 / 100 = 200 ohms in parallel where
    // model 1 keeps the series 100. The ratio is (real / imaginary)^2 for models 0 to 2, as in (5
    // / 50)^2 = 0.01, and 1 in the other rows, 0 Hz included. At 0 Hz model 1 yields |3 + 4i| = 5
    // and no second quantity; model 9 does not exist and yields neither.
    const Case cases[] = {
        {0, z, 1000, 200, 100 / (w * 20000), 1},
        {0, kParallelRC, 1000, 1000, 100e-9, std::pow(1 / (kW * 1000 * 100e-9), 2)},
        {1, z, 1000, 100, 1 / (w * 100), 1},
        {2, Complex(5, 50), 1000, 5, 50 / w, 0.01},
        {3, Complex(3, 4), 1000, 3.0 / 25, 4.0 / 25, 1},
        {4, Complex(1, -4), 1000, 0.25, 1 / (w * 4), 1},
        {5, Complex(1, -4), 1000, 4, 1 / (w * 4), 1},
        {6, Complex(1, 4), 1000, 0.25, 4 / w, 1},
        {7, Complex(1, 4), 1000, 4, 4 / w, 1},
        {1, Complex(3, 4), 0, 5, NAN, 1},
        {9, z, 1000, NAN, NAN, 1},
    };
    for (const Case& c : cases) {
        ModelQuantities q = impedanceModelQuantities(c.model, c.z, c.f);
        // NaN compares unequal even to itself, so an expected NaN needs its own branch. The
        // tolerance is relative because capacitances near 1e-7 would pass almost any absolute one.
        auto same = [](double actual, double expected) {
            return std::isnan(expected) ? std::isnan(actual)
                                        : std::abs(actual - expected) <= 1e-9 * std::abs(expected);
        };
        EXPECT_TRUE(same(q.param0, c.p0)) << c.model << ": " << q.param0 << " vs " << c.p0;
        EXPECT_TRUE(same(q.param1, c.p1)) << c.model << ": " << q.param1 << " vs " << c.p1;
        EXPECT_TRUE(same(q.ratio, c.ratio)) << c.model << ": " << q.ratio;
    }
}

TEST(ImpedanceSampleFill, FlagsFromCompensationAndSuppression) {
    struct Case { std::int64_t model; Complex z; double f; bool suppression; std::uint32_t expected; };
    // (R/X)^2 is 1e6 for 1000 - i and 1e-6 for 1 - 1000i. The third row shows that turning
    // suppression off drops only the suppression flag, not the compensation flag.
    const Case cases[] = {
        {0, Complex(100, -100), 1000, true, 0},
        // Nearly pure resistance: the capacitance is unreliable, (R/X)^2 above the ratio.
        {0, Complex(1000, -1), 1000, true,
         ImpedanceFlag::compensationParam1 | ImpedanceFlag::suppressionHigh},
        {0, Complex(1000, -1), 1000, false, ImpedanceFlag::compensationParam1},
        // Nearly pure reactance: the resistance is unreliable, (R/X)^2 below its inverse.
        {1, Complex(1, -1000), 1000, true, ImpedanceFlag::suppressionLow},
        {0, Complex(1, -1000), 1000, true,
         ImpedanceFlag::compensationParam0 | ImpedanceFlag::suppressionLow},
        // Models 3 to 7 never suppress.
        {3, Complex(1000, -1), 1000, true, 0},
    };
    for (const Case& c : cases) {
        ImpedanceSampleSettings settings;
        settings.model = c.model;
        settings.suppressionEnable = c.suppression;
        settings.drive = 0.3;
        settings.bias = 0.25;
        ImpedanceSample record{};
        // The last argument carries flags the caller already has; they must survive next to the
        // ones derived from z.
        fillImpedanceSample(record, settings, c.z, 42, c.f, 3, ImpedanceFlag::internalCalib);
        EXPECT_EQ(record.flags, c.expected | ImpedanceFlag::internalCalib)
            << c.model << " " << c.z;
        EXPECT_EQ(record.timeStamp, 42u);
        EXPECT_EQ(record.trigger, 3u);
        EXPECT_EQ(record.realZ, c.z.real());
        EXPECT_EQ(record.drive, 0.3);
        EXPECT_EQ(record.bias, 0.25);
    }
}

TEST(ImpedanceCorrections, IdealStandardsLeaveTheMeasurementAlone) {
    const Complex zm(120, -35);
    // An ideal short (0), open (infinite-like) and load equal to its nominal value.
    const Complex zn(100, 0);
    // The open is large but finite, hence a looser tolerance than for the two-terminal case.
    Complex fourTerminal = correctFourTerminal(zm, 0, Complex(1e15, 0), zn, zn);
    EXPECT_NEAR(fourTerminal.real(), 120, 1e-6);
    EXPECT_NEAR(fourTerminal.imag(), -35, 1e-6);
    // The short's 1 ohm is subtracted and the load's span, 51 - 1, already equals the nominal 50,
    // so 120 becomes 119 and the imaginary part stays.
    Complex twoTerminal = correctTwoTerminal(zm, Complex(1, 0), Complex(51, 0), Complex(50, 0));
    EXPECT_NEAR(twoTerminal.real(), 119, 1e-12);
    EXPECT_NEAR(twoTerminal.imag(), -35, 1e-12);
}

TEST(ImpedanceCorrections, UserModes) {
    UserCalibTerms t;
    t.a = Complex(1, 0);
    t.b = Complex(1e6, 0);
    t.c = Complex(110, 0);
    t.n0 = 0;
    t.n1 = 1e6;
    t.n2 = 100;
    Complex zm = t.c;
    ASSERT_TRUE(applyUserCorrection(4, t, zm));  // "L": the load reads its nominal value
    EXPECT_EQ(zm, Complex(100, 0));
    for (std::uint32_t mode : {5u, 7u}) {  // "SL", "SOL": short reads 0, load its nominal
        Complex shortZ = t.a;
        Complex loadZ = t.c;
        ASSERT_TRUE(applyUserCorrection(mode, t, shortZ));
        ASSERT_TRUE(applyUserCorrection(mode, t, loadZ));
        EXPECT_NEAR(std::abs(shortZ), 0, 1e-12) << mode;
        EXPECT_NEAR(loadZ.real(), 100, 1e-9) << mode;
    }
    // Three loads: every measured standard maps onto its nominal value.
    t.n0 = 10;
    // The coefficients are computed after n0 changes, so that they include the new nominal value;
    // the modes above ran without this call. A nonzero n0 also keeps the relative tolerance below
    // from being zero.
    t.computeThreeLoadCoefficients();
    for (auto [measured, nominal] : {std::pair{t.a, t.n0}, {t.b, t.n1}, {t.c, t.n2}}) {
        Complex z = measured;
        ASSERT_TRUE(applyUserCorrection(8, t, z));
        EXPECT_NEAR(z.real(), nominal, 1e-6 * nominal);
    }
    // An unknown mode reports false and must leave its argument untouched.
    Complex unchanged(5, 5);
    EXPECT_FALSE(applyUserCorrection(16, t, unchanged));
    EXPECT_EQ(unchanged, Complex(5, 5));
}

TEST(TimestampGate, DropsUntilTheEndAndNeverShortens) {
    testing::ModuleLog log;
    TimestampGate gate;
    EXPECT_FALSE(gate.isGated(0));
    gate.request(1.5);
    const std::uint64_t t = 1000;
    // A request only stores a duration; the first timestamp asked about afterwards starts the
    // gate. At 210 million ticks per second, 1.5 s is 315,000,000 ticks, and the end itself is no
    // longer gated.
    EXPECT_TRUE(gate.isGated(t));
    EXPECT_EQ(gate.end(), t + 315'000'000u);
    EXPECT_TRUE(gate.isGated(t + 314'999'999));
    EXPECT_FALSE(gate.isGated(t + 315'000'000));
    gate.request(0.5);  // would end earlier: the gate keeps its end
    // This call consumes the request: t + 10 + 105,000,000 lies before the existing end, so that
    // end stays.
    EXPECT_TRUE(gate.isGated(t + 10));
    EXPECT_EQ(gate.end(), t + 315'000'000u);
    EXPECT_FALSE(gate.pending());
    // Requests made before the next timestamp merge into the longest, whatever their order.
    gate.request(0.5);
    gate.request(2.5);
    gate.request(1.0);
    EXPECT_EQ(gate.pendingDuration(), 2.5);
    EXPECT_EQ(log.texts(logging::status).front(), "TS gating start at 1000");
}

// The time after a step until a cascade of equal sections has come within a share of its new
// output: e^-x (1 + x + ... + x^(n-1) / (n-1)!) = share, x in time constants.
TEST(DemodSettling, TimeConstantsUntilTheShareIsLeft) {
    struct Case {
        std::int64_t order;
        double residual;
        double timeConstants;
    };
    // Order 1 leaves e^-x, so a share of 0.01 takes ln 100 = 4.605 time constants, 9.21 ms here.
    // Orders 0 and 9 give the results of 1 and 8, and a share of 1 or more is met at once.
    for (const Case& c : {Case{1, 0.01, 4.605170185988092}, Case{2, 0.01, 6.638352067993813},
                          Case{8, 1e-3, 19.62617739538424}, Case{0, 0.01, 4.605170185988092},
                          Case{9, 1e-3, 19.62617739538424}, Case{8, 1.0, 0.0},
                          Case{8, 2.0, 0.0}}) {
        SCOPED_TRACE(std::to_string(c.order) + " " + std::to_string(c.residual));
        EXPECT_NEAR(demodSettlingTime(c.order, 0.002, c.residual), 0.002 * c.timeConstants,
                    1e-12);
    }
    EXPECT_EQ(demodSettlingTime(8, 0.0, 1e-3), 0.0);
}

}  // namespace
}  // namespace trlab
