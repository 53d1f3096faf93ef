/*
 * Holds the working rules of impedance calibration data: what makes a trace usable, how values
 * between its frequency points are found, and which trace serves a pair of input ranges. A trace
 * enters a set through addTrace, which validates it, pads its step vectors and then computes the
 * cubic coefficients that later evaluations reuse. Missing data is marked by a NaN real part, and
 * this marker travels through padding, interpolation and the open-data test. The interpolators
 * store coefficients but not the data, so the same x and y have to be passed again for evaluation.
 * The range map is filled from the internal traces and then searched in key order.
 */
#include "modules/calibration/impedance_calibration.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundations/log_summary.h"
#include "foundations/qx_exception.h"

namespace trlab {

namespace {

using Complex = std::complex<double>;

// The marker for a point without data. Tests look at the real part, so the zero imaginary part
// carries no meaning.
const Complex kNoData{std::numeric_limits<double>::quiet_NaN(), 0.0};

// A NaN part counts as non-zero.
bool isZero(Complex z) { return z.real() == 0.0 && z.imag() == 0.0; }

// The direction of z as a number of magnitude 1, the complex counterpart of a sign: -4 gives -1.
// Zero stays zero, where the division would give NaN.
Complex unit(Complex z) {
    double magnitude = std::abs(z);
    return magnitude != 0.0 ? z / magnitude : Complex(0.0, 0.0);
}

bool differs(Complex a, Complex b) { return a.real() != b.real() || a.imag() != b.imag(); }

// A vector of the wrong length is replaced as a whole, not extended, since its values could not be
// matched to the frequencies. One of the right length keeps its contents.
void padStep(std::vector<Complex>& step, std::size_t n) {
    if (step.size() != n) {
        step.assign(n, kNoData);
    }
}

}  // namespace

// The combined modes add up S = 1, O = 2 and L = 4, so SOL is 7. LLL and INTERNAL have values of
// their own.
std::string impedanceCalibrationModeToString(std::uint32_t mode) {
    switch (mode) {
    case ImpedanceCalibModeNone: return "NONE";
    case ImpedanceCalibModeSO: return "SO";
    case ImpedanceCalibModeL: return "L";
    case ImpedanceCalibModeSL: return "SL";
    case ImpedanceCalibModeOL: return "OL";
    case ImpedanceCalibModeSOL: return "SOL";
    case ImpedanceCalibModeLLL: return "LLL";
    case ImpedanceCalibModeInternal: return "INTERNAL";
    default: break;
    }
    QX_THROW(QXException("Invalid ImpedanceCalibMode_enum value"));
}

// In LLL mode steps 1 and 3 share the name LOAD1, and steps 2 and 4 the name LOAD2, so the names
// are unique only while a caller does not use both of a pair.
std::string impedanceStep2String(std::uint32_t mode, std::uint64_t step) {
    bool lll = mode == ImpedanceCalibModeLLL;
    switch (step) {
    case 0: return lll ? "LOAD0" : "SHORT";
    case 1: return lll ? "LOAD1" : "OPEN";
    case 2: return lll ? "LOAD2" : "LOAD";
    case 3: return "LOAD1";
    case 4: return "LOAD2";
    case 8: return "COMMONMODE";
    case 9: return "SHORT2PT";
    case 10: return "LOAD2PT";
    default: break;
    }
    QX_THROW(QXException("Unhandled zIndex when making POINTS XY identifier."));
}

// Needs x in ascending order. For x = {1, 2, 4}, y = {0, 10, 30} and x0 = 3 the search gives k =
// 2, and the result is 10 + 20 * (1 / 2) = 20.
Complex interpolateLinearComplex(const std::vector<double>& x, const std::vector<Complex>& y,
                                 double x0) {
    auto found = std::lower_bound(x.begin(), x.end(), x0);
    if (found == x.end() || y.empty()) {
        return y.empty() ? kNoData : y.back();
    }
    std::size_t k = static_cast<std::size_t>(found - x.begin());
    if (k == 0) {
        return y[0];
    }
    // Reached when y is shorter than x: the last value holds from there on.
    if (k >= y.size()) {
        return y.back();
    }
    return y[k - 1] + (y[k] - y[k - 1]) * ((x0 - x[k - 1]) / (x[k] - x[k - 1]));
}

// h0 and s0 belong to the interval at the end, h1 and s1 to its neighbour. With both widths 1,
// slopes 1 and 5 give d = -1, which points against s0 and becomes 0; slopes 1 and -5 give d = 4,
// which is cut to 3.
Complex pchipEndSlope(double h0, double h1, Complex s0, Complex s1) {
    Complex d = ((2.0 * h0 + h1) * s0 - h0 * s1) / (h0 + h1);
    if (differs(unit(d), unit(s0))) {
        return {0.0, 0.0};
    }
    if (differs(unit(s1), unit(s0)) && std::abs(d) > std::abs(3.0 * s0)) {
        return 3.0 * s0;
    }
    return d;
}

Complex InterpolatorComplexBase::evaluate(const std::vector<double>& x,
                                          const std::vector<Complex>& y, double x0) {
    // Points without a partner in the other vector are ignored. No points give (0, 0) here, where
    // the linear interpolation gives (NaN, 0).
    std::size_t n = std::min(x.size(), y.size());
    if (n == 0) {
        return {0.0, 0.0};
    }
    if (n == 1) {
        return y[0];
    }
    auto end = x.begin() + static_cast<std::ptrdiff_t>(n);
    // A point's own x selects the segment to its right: for x = {1, 2, 4} and x0 = 2, i is 2. The
    // last point and all beyond it use the last segment, and values below the first point are
    // moved to segment 1.
    auto found = std::upper_bound(x.begin(), end, x0);
    std::size_t i = found == end ? n - 1 : static_cast<std::size_t>(found - x.begin());
    if (i == 0) {
        i = 1;
    }
    Complex result;
    interpolate(result, x, y, i, x0);
    return result;
}

void InterpolatorComplexPchip::interpolate(Complex& result, const std::vector<double>& x,
                                           const std::vector<Complex>& y, std::size_t i,
                                           double x0) {
    // Coefficients are computed on first use if nobody did so before. Existing ones are not
    // compared with x and y, so changed data needs a new call of computeCoefficients.
    if (c3.empty()) {
        computeCoefficients(x, y);
    }
    // For i = 0 this wraps to the largest size_t, which the next test catches; evaluate passes 1
    // or more.
    std::size_t k = i - 1;
    if (i == 0 || k >= c3.size() || i >= d.size()) {
        // Coefficients that do not fit the data (fewer than two points): hold the value.
        result = y.empty() ? kNoData : y[std::min(k, y.size() - 1)];
        return;
    }
    double t = x0 - x[k];
    result = y[k] + t * (d[k] + t * (c2[k] + t * c3[k]));
}

void InterpolatorComplexPchip::computeCoefficients(const std::vector<double>& x,
                                                   const std::vector<Complex>& y) {
    std::size_t n = std::min(x.size(), y.size());
    if (n < 2) {
        return;
    }
    c3.assign(n - 1, Complex(0.0, 0.0));
    c2.assign(n - 1, Complex(0.0, 0.0));
    d.assign(n, Complex(0.0, 0.0));
    std::vector<double> h(n - 1);
    std::vector<Complex> s(n - 1);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        h[k] = x[k + 1] - x[k];
        s[k] = Complex((y[k + 1].real() - y[k].real()) / h[k],
                       (y[k + 1].imag() - y[k].imag()) / h[k]);
    }
    computeSlopes(h, s);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        // These two make the cubic meet the next point with the slope d[k + 1], so neighbouring
        // segments join without a kink.
        c2[k] = (3.0 * s[k] - 2.0 * d[k] - d[k + 1]) / h[k];
        c3[k] = (d[k] - 2.0 * s[k] + d[k + 1]) / (h[k] * h[k]);
    }
}

void InterpolatorComplexPchip::computeSlopes(const std::vector<double>& h,
                                             const std::vector<Complex>& s) {
    std::size_t m = std::min(h.size(), s.size());
    if (m == 0) {
        return;
    }
    d.resize(m + 1, Complex(0.0, 0.0));
    if (m == 1) {
        // Two points: the end rule needs two intervals; the straight line through both.
        d[0] = s[0];
        d[1] = s[0];
        return;
    }
    for (std::size_t k = 1; k < m; ++k) {
        // A flat interval on either side gives the point a zero slope, which also keeps the zero
        // out of the divisions.
        if (!isZero(s[k - 1]) && !isZero(s[k])) {
            double w1 = 2.0 * h[k - 1] + h[k];
            double w2 = 2.0 * h[k] + h[k - 1];
            // A weighted harmonic mean, which leans towards the smaller slope: equal widths with
            // slopes 1 and 3 give 6 / (3 / 3 + 3 / 1) = 1.5, not 2.
            d[k] = (w1 + w2) / (w1 / s[k] + w2 / s[k - 1]);
        } else {
            d[k] = Complex(0.0, 0.0);
        }
    }
    d[0] = pchipEndSlope(h[0], h[1], s[0], s[1]);
    // The far end is handled as a mirror image, so the outermost interval comes first again.
    d[m] = pchipEndSlope(h[m - 1], h[m - 2], s[m - 1], s[m - 2]);
}

// Has to run again after a change to the frequencies or steps. A step padded with the no-data
// marker evaluates to a NaN real part.
void CalibTrace::computeCoefficients() {
    interp0.computeCoefficients(frequencies, step0);
    interp1.computeCoefficients(frequencies, step1);
    interp2.computeCoefficients(frequencies, step2);
    interpShort2pt.computeCoefficients(frequencies, short2pt);
    interpLoad2pt.computeCoefficients(frequencies, load2pt);
}

bool CalibTraces::validateTrace(CalibTrace& trace) {
    // Without frequencies there is no length to pad to, so the trace is refused before any change
    // or log message.
    if (trace.frequencies.empty()) {
        return false;
    }
    bool valid = !trace.voltageRanges.empty() && !trace.currentRanges.empty();
    std::size_t n = trace.frequencies.size();
    for (auto* step : {&trace.step0, &trace.step1, &trace.step2, &trace.commonMode,
                       &trace.short2pt, &trace.load2pt}) {
        padStep(*step, n);
    }
    if (!valid) {
        QX_LOG_SUMMED(LogSummaryKind::ImpedanceCalibration)
            << "Calib trace is invalid as some data is missing.";
    }
    return valid;
}

// Validation comes first because it can replace step vectors, and the coefficients must match what
// is stored. A refused trace leaves the set unchanged.
void CalibTraces::addTrace(CalibTrace trace) {
    if (!validateTrace(trace)) {
        return;
    }
    traces.push_back(std::move(trace));
    traces.back().computeCoefficients();
}

void CalibTraces::reset() {
    CalibTraces defaults;
    *this = std::move(defaults);
}

bool CalibTraces::lacksOpenData() const {
    if (traces.empty()) {
        return true;
    }
    // The first point of the first trace stands for the whole set; later points and traces are not
    // examined.
    const auto& open = traces.front().step1;
    return open.empty() || std::isnan(open.front().real());
}

void addInternalTraceRanges(CalibTraceMap& map, const CalibTraces& internal) {
    for (std::uint64_t t = 0; t < internal.traces.size(); ++t) {
        const CalibTrace& trace = internal.traces[t];
        for (float v : trace.voltageRanges) {
            for (float c : trace.currentRanges) {
                // Flags 0 to 0xFF span the whole flag type, so the range holds all entries of this
                // pair. They are replaced by one with flag 1 that keeps the first entry's user
                // fields: userIndex 3 under flag 0 reappears under flag 1.
                auto first = map.lower_bound(CalibTraceKey(v, c, 0));
                auto last = map.upper_bound(CalibTraceKey(v, c, 0xFF));
                CalibTraceRef ref;
                if (first != last) {
                    ref.userFlag = first->second.userFlag;
                    ref.userIndex = first->second.userIndex;
                    // The old entries must go before the insertion, because emplace does not
                    // overwrite an existing key.
                    map.erase(first, last);
                }
                ref.internalIndex = t;
                map.emplace(CalibTraceKey(v, c, 1), ref);
            }
        }
    }
}

// The result has the smallest sufficient voltage range and, within it, the smallest sufficient
// current range. The iterator ends when its entry is erased, which addInternalTraceRanges does for
// the pairs it enters.
std::optional<CalibTraceMap::const_iterator> findCalibEntry(const CalibTraceMap& map, float v,
                                                            float c, std::uint8_t e) {
    // Key order alone is not enough: for (2, 0.01, 0) the search may start at (10, 0.001, 1),
    // whose current range is too small, and has to go on to (10, 1, 1).
    for (auto it = map.lower_bound(CalibTraceKey(v, c, e)); it != map.end(); ++it) {
        const auto& [voltage, current, internal] = it->first;
        if (voltage >= v && current >= c && internal >= e) {
            return it;
        }
    }
    return std::nullopt;
}

}  // namespace trlab
