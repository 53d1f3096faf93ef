/*
 * Checks the numerical and lookup parts of impedance calibration: names of modes and steps, cubic
 * and linear interpolation of complex values, validation of traces, and the choice of a trace for
 * given ranges. Most expected numbers are small enough to be worked out by hand. Validation
 * prepares a trace by padding its steps and computing interpolation coefficients, and the range
 * map then refers to traces by their index in the set.
 */
#include "modules/calibration/impedance_calibration.h"

#include <gtest/gtest.h>

#include <cmath>

#include "foundations/qx_exception.h"
#include "modules/module_log.h"

namespace trlab {
namespace {

using Complex = std::complex<double>;

// Lets tests write complex data as plain numbers, with imaginary parts of zero.
std::vector<Complex> real(std::initializer_list<double> values) {
    std::vector<Complex> result;
    for (double v : values) {
        result.emplace_back(v, 0.0);
    }
    return result;
}

TEST(CalibTexts, ModesAndSteps) {
    EXPECT_EQ(impedanceCalibrationModeToString(16), "INTERNAL");
    EXPECT_EQ(impedanceCalibrationModeToString(8), "LLL");
    EXPECT_EQ(impedanceCalibrationModeToString(7), "SOL");
    // Values between and beyond the valid modes must throw as well; the table has gaps and is not
    // a range.
    for (std::uint32_t bad : {1u, 2u, 9u, 15u, 17u}) {
        try {
            impedanceCalibrationModeToString(bad);
            ADD_FAILURE() << bad;
        } catch (const QXException& e) {
            EXPECT_STREQ(e.what(), "Invalid ImpedanceCalibMode_enum value");
        }
    }
    // The mode decides the name of the first steps: step 0 is LOAD0 in mode 8 but SHORT in mode 7.
    EXPECT_EQ(impedanceStep2String(8, 0), "LOAD0");
    EXPECT_EQ(impedanceStep2String(7, 0), "SHORT");
    EXPECT_EQ(impedanceStep2String(0, 2), "LOAD");
    EXPECT_EQ(impedanceStep2String(0, 10), "LOAD2PT");
    EXPECT_THROW(impedanceStep2String(3, 5), QXException);
}

// The secants are 1 and 3. The inner slope is their harmonic mean, 2*1*3/(1+3) = 1.5; the
// three-point end formulas give (3*1-3)/2 = 0 and (3*3-1)/2 = 4. With unit spacing c2 = 3*secant -
// 2*d0 - d1, so 3-0-1.5 = 1.5 and 9-3-4 = 2, and c3 = d0 + d1 - 2*secant = -0.5 twice.
TEST(Pchip, WorkedExampleSlopesCoefficientsAndValues) {
    std::vector<double> x{0, 1, 2};
    auto y = real({0, 1, 4});
    InterpolatorComplexPchip p;
    p.computeCoefficients(x, y);
    ASSERT_EQ(p.d.size(), 3u);
    EXPECT_EQ(p.d, real({0, 1.5, 4}));
    EXPECT_EQ(p.c2, real({1.5, 2}));
    EXPECT_EQ(p.c3, real({-0.5, -0.5}));
    struct Case { double x; double expected; };
    // At 0.5 the first cubic gives 1.5*0.25 - 0.5*0.125 = 0.3125. At 3 the second one, counted
    // from x = 1, gives 1 + 1.5*2 + 2*4 - 0.5*8 = 8.
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{2, 4}, Case{0.5, 0.3125},
                   // Outside the range the end cubics extrapolate.
                   Case{-1, 2.0}, Case{3, 8.0}}) {
        Complex v = p.evaluate(x, y, c.x);
        EXPECT_DOUBLE_EQ(v.real(), c.expected) << c.x;
        EXPECT_EQ(v.imag(), 0.0);
    }
}

TEST(Pchip, ComputedLazilyAndImaginaryPartsAlike) {
    std::vector<double> x{0, 1, 2};
    std::vector<Complex> y{{0, 0}, {1, 1}, {4, 4}};
    InterpolatorComplexPchip p;  // no coefficients yet
    // evaluate has to compute the missing coefficients itself. Equal real and imaginary data must
    // then give equal parts.
    Complex v = p.evaluate(x, y, 0.5);
    EXPECT_DOUBLE_EQ(v.real(), 0.3125);
    EXPECT_DOUBLE_EQ(v.imag(), 0.3125);
}

TEST(Pchip, TwoPointsMakeAStraightLine) {
    std::vector<double> x{1000, 3000};
    std::vector<Complex> y{{1, -2}, {5, 2}};
    InterpolatorComplexPchip p;
    p.computeCoefficients(x, y);
    for (double f : {500.0, 1000.0, 1500.0, 2000.0, 3000.0, 4000.0}) {
        // Position along the line, 0 at the first point and 1 at the second. For 500 it is -0.25,
        // so the expected value is (0, -3): the line continues outside the points.
        double t = (f - 1000) / 2000;
        Complex v = p.evaluate(x, y, f);
        EXPECT_NEAR(v.real(), 1 + 4 * t, 1e-12) << f;
        EXPECT_NEAR(v.imag(), -2 + 4 * t, 1e-12) << f;
    }
}

// The secants are 1, 0, 1. A zero secant forces slope 0 at both of its ends, so the curve stays at
// exactly 1 between them and does not overshoot.
TEST(Pchip, ZeroSecantMakesAFlatSpotAndFewPointsHold) {
    std::vector<double> x{0, 1, 2, 3};
    auto y = real({0, 1, 1, 2});
    InterpolatorComplexPchip p;
    p.computeCoefficients(x, y);
    EXPECT_EQ(p.d[1], Complex(0, 0));
    EXPECT_EQ(p.d[2], Complex(0, 0));
    // Steps of 0.125 are exact in binary, so the loop really reaches 2.0.
    for (double t = 1.0; t <= 2.0; t += 0.125) {
        EXPECT_DOUBLE_EQ(p.evaluate(x, y, t).real(), 1.0) << t;
    }
    InterpolatorComplexPchip none;
    // Without points the result is 0, and a single point holds its value everywhere.
    EXPECT_EQ(none.evaluate({}, {}, 3.0), Complex(0, 0));
    EXPECT_EQ(none.evaluate({5}, real({7}), 3.0), Complex(7, 0));
}

// Unlike the cubic, this interpolation keeps the end values outside the range, and no data gives
// NaN instead of 0. At 1.5 it yields 1 + 0.5*3 = 2.5.
TEST(LinearInterpolation, InsideAndClampedOutside) {
    std::vector<double> x{0, 1, 2};
    auto y = real({0, 1, 4});
    EXPECT_EQ(interpolateLinearComplex(x, y, -1).real(), 0.0);
    EXPECT_EQ(interpolateLinearComplex(x, y, 0.5).real(), 0.5);
    EXPECT_EQ(interpolateLinearComplex(x, y, 1.5).real(), 2.5);
    EXPECT_EQ(interpolateLinearComplex(x, y, 9).real(), 4.0);
    EXPECT_TRUE(std::isnan(interpolateLinearComplex({}, {}, 1).real()));
}

// Has data in step0 only, so that the other steps are left for validation to pad. Passing an empty
// range list makes an invalid trace.
CalibTrace trace(std::vector<float> v, std::vector<float> c) {
    CalibTrace t;
    t.voltageRanges = std::move(v);
    t.currentRanges = std::move(c);
    t.frequencies = {1e3, 1e4, 1e5};
    t.step0 = real({1, 2, 3});
    return t;
}

TEST(CalibTraces, ValidationPadsAndDropsIncompleteTraces) {
    testing::ModuleLog log;
    CalibTraces set;
    set.addTrace(trace({1.0f}, {0.01f}));
    ASSERT_EQ(set.traces.size(), 1u);
    const CalibTrace& added = set.traces[0];
    ASSERT_EQ(added.step1.size(), 3u);
    // Padding marks missing data by a NaN real part with a zero imaginary part.
    EXPECT_TRUE(std::isnan(added.step1[2].real()));
    EXPECT_EQ(added.step1[2].imag(), 0.0);
    EXPECT_EQ(added.interp0.d.size(), 3u);
    // step1 is the open step; padding alone does not count as open data.
    EXPECT_TRUE(set.lacksOpenData());

    CalibTrace noCurrent = trace({1.0f}, {});
    EXPECT_FALSE(CalibTraces::validateTrace(noCurrent));
    // Padding happens even though the trace is then rejected.
    EXPECT_EQ(noCurrent.load2pt.size(), 3u);
    EXPECT_EQ(log.texts(logging::status),
              std::vector<std::string>{"Calib trace is invalid as some data is missing."});
    CalibTrace noFrequencies;
    noFrequencies.voltageRanges = {1.0f};
    // Without frequencies the trace is dropped too, but the count below shows that no second
    // message is logged.
    set.addTrace(noFrequencies);
    EXPECT_EQ(set.traces.size(), 1u);
    EXPECT_EQ(log.texts(logging::status).size(), 1u);

    set.traces[0].step1 = real({1, 1, 1});
    EXPECT_FALSE(set.lacksOpenData());
    set.reset();
    EXPECT_TRUE(set.traces.empty());
    EXPECT_EQ(set.stop, 10000.0);
}

TEST(CalibTraceMap, LaterTraceReplacesAndSelectionPicksSmallestFit) {
    CalibTraces internal;
    internal.addTrace(trace({1.0f, 0.1f}, {0.01f}));
    internal.addTrace(trace({1.0f}, {0.01f, 0.001f}));
    internal.addTrace(trace({10.0f}, {0.01f}));
    CalibTraceMap map;
    addInternalTraceRanges(map, internal);
    // The three traces span 2 + 2 + 1 = 5 range pairs. The pair 1.0 and 0.01 occurs in the first
    // two, so 4 keys remain, and the later trace owns the shared one.
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(map.at({1.0f, 0.01f, 1}).internalIndex, 1u);
    EXPECT_EQ(map.at({0.1f, 0.01f, 1}).internalIndex, 0u);

    // Scales each request to just under a nominal range, so the lookup has to find the next range
    // that is large enough.
    const float k = 0.949999988079071f;
    struct Case { float v; float c; std::uint8_t e; std::optional<CalibTraceKey> expected; };
    // The voltage is settled first, then the current: for 0.1 and 0.001 the 0.1 V entry wins with
    // 0.01 A, although 1.0 V has an exact 0.001 A entry. A request of 2.0*k = 1.9 goes up to 10,
    // while 19 exceeds every voltage range and finds nothing.
    for (const Case& c : {
             Case{1.0f * k, 0.01f * k, 1, CalibTraceKey{1.0f, 0.01f, 1}},
             Case{0.1f * k, 0.001f * k, 1, CalibTraceKey{0.1f, 0.01f, 1}},
             Case{0.5f * k, 0.001f * k, 1, CalibTraceKey{1.0f, 0.001f, 1}},
             Case{0.1f * k, 0.01f * k, 1, CalibTraceKey{0.1f, 0.01f, 1}},
             Case{2.0f * k, 0.01f * k, 1, CalibTraceKey{10.0f, 0.01f, 1}},
             Case{20.0f * k, 0.01f * k, 1, std::nullopt},
             Case{1.0f * k, 0.1f * k, 0, std::nullopt},
         }) {
        auto found = findCalibEntry(map, c.v, c.c, c.e);
        // Has to be an ASSERT: the comparison below dereferences the expected key, which exists
        // only if both sides agree.
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.v << " " << c.c;
        if (found) {
            EXPECT_EQ((*found)->first, *c.expected) << c.v << " " << c.c;
        }
    }
}

}  // namespace
}  // namespace trlab
