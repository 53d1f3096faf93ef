#pragma once
// modules/calibration/: impedance calibration data and its forms: JSON for clients, the binary blob
// and its files on this computer, and the flash state.
//
// Calibration data of the impedance module: the sets of traces (internal and user), the
// complex PCHIP and linear interpolation between a trace's frequency points, the validation
// of a parsed trace, the texts of calibration modes and steps, and the map from input-range
// pairs to the internal trace that covers them with the selection of the entry that fits
// the present ranges.
//
// Ownership: value types; the module owns its two CalibTraces sets and its trace map.
// Lifetime: an interpolator keeps no pointer to the data it was computed from; every call
// passes the same x and y vectors again.
// Thread-safety: none; everything runs on the loop thread of the module's device.

#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace trlab {

enum ImpedanceCalibMode_enum : std::uint32_t {
    ImpedanceCalibModeNone = 0,
    ImpedanceCalibModeSO = 3,
    ImpedanceCalibModeL = 4,
    ImpedanceCalibModeSL = 5,
    ImpedanceCalibModeOL = 6,
    ImpedanceCalibModeSOL = 7,
    ImpedanceCalibModeLLL = 8,
    ImpedanceCalibModeInternal = 16,
};

// "NONE", "SO", ... ; any value outside the table throws QXException.
std::string impedanceCalibrationModeToString(std::uint32_t mode);
// The name of a calibration step (0 to 4, 8, 9, 10) in the given mode; others throw.
std::string impedanceStep2String(std::uint32_t mode, std::uint64_t step);

// Straight line between the neighbouring points; outside the range the end values hold.
// (NaN, 0) when there are no values.
std::complex<double> interpolateLinearComplex(const std::vector<double>& x,
                                              const std::vector<std::complex<double>>& y,
                                              double x0);

// The non-centred three-point end slope with its sign and overshoot corrections.
std::complex<double> pchipEndSlope(double h0, double h1, std::complex<double> s0,
                                   std::complex<double> s1);

class InterpolatorComplexBase {
  public:
    virtual ~InterpolatorComplexBase() = default;

    // Picks the interval holding x (the first or last one outside the range, so the end
    // cubics extrapolate) and evaluates it.
    std::complex<double> evaluate(const std::vector<double>& x,
                                  const std::vector<std::complex<double>>& y, double x0);

    // Evaluates segment i (between points i - 1 and i) at x0 into result.
    virtual void interpolate(std::complex<double>& result, const std::vector<double>& x,
                             const std::vector<std::complex<double>>& y, std::size_t i,
                             double x0) = 0;
};

class InterpolatorComplexPchip : public InterpolatorComplexBase {
  public:
    void interpolate(std::complex<double>& result, const std::vector<double>& x,
                     const std::vector<std::complex<double>>& y, std::size_t i,
                     double x0) override;

    // Fills c3, c2 and d; fewer than two points leave them as they were.
    void computeCoefficients(const std::vector<double>& x,
                             const std::vector<std::complex<double>>& y);
    // Fills d from the interval widths and secant slopes (at least one interval).
    void computeSlopes(const std::vector<double>& h, const std::vector<std::complex<double>>& s);

    std::vector<std::complex<double>> c3;
    std::vector<std::complex<double>> c2;
    std::vector<std::complex<double>> d;
};

struct CalibTrace {
    // Computes the five interpolators from the frequencies and their step vectors.
    void computeCoefficients();

    std::uint32_t flags = 0;
    std::uint32_t voltageChannel = 0;
    std::uint32_t currentChannel = 0;
    std::uint32_t outputChannel = 0;
    std::vector<float> voltageRanges;
    std::vector<float> currentRanges;
    float extVoltageGain = 1.0f;
    float extCurrentGain = 1.0f;
    std::complex<double> shortRL{0.0, 0.0};
    std::complex<double> openRC{0.0, 0.0};
    std::complex<double> loadRC{0.0, 0.0};
    std::complex<double> short2tRL{0.0, 0.0};
    std::complex<double> open2tRC{0.0, 0.0};
    std::complex<double> load2tRC{0.0, 0.0};
    std::vector<double> frequencies;
    // The step vectors: short/load0, open/load1, load/load2, common mode, two-terminal
    // short, two-terminal load; in a stored trace each as long as frequencies.
    std::vector<std::complex<double>> step0;
    std::vector<std::complex<double>> step1;
    std::vector<std::complex<double>> step2;
    std::vector<std::complex<double>> commonMode;
    std::vector<std::complex<double>> short2pt;
    std::vector<std::complex<double>> load2pt;
    double voltageOffset = 0.0;
    double currentOffset = 0.0;
    // One per step vector except the common mode, in the same order.
    InterpolatorComplexPchip interp0;
    InterpolatorComplexPchip interp1;
    InterpolatorComplexPchip interp2;
    InterpolatorComplexPchip interpShort2pt;
    InterpolatorComplexPchip interpLoad2pt;
};

struct CalibTraces {
    // Pads every step vector that is not as long as the frequencies with (NaN, 0); true when
    // the trace has frequencies and both range lists. Logs an incomplete trace.
    static bool validateTrace(CalibTrace& trace);

    // Validates the trace; a valid one is appended and its coefficients computed.
    void addTrace(CalibTrace trace);
    // Back to the default header, no traces.
    void reset();
    // No trace, or no open data in the first trace.
    bool lacksOpenData() const;

    std::uint32_t version = 1;
    std::string device;
    std::string time;
    std::string comment;
    std::string preamp;
    std::string lastInternalCalibration;
    std::uint32_t mode = ImpedanceCalibModeNone;
    double start = 1000.0;
    double stop = 10000.0;
    std::uint64_t points = 2;
    std::vector<double> compensationDelays;
    std::vector<CalibTrace> traces;
};

// Key: voltage range, current range, internal flag; ordered lexicographically.
using CalibTraceKey = std::tuple<float, float, std::uint8_t>;
struct CalibTraceRef {
    std::uint8_t userFlag = 0;
    std::uint64_t internalIndex = 0;
    std::uint64_t userIndex = 0;
    bool operator==(const CalibTraceRef&) const = default;
};
using CalibTraceMap = std::map<CalibTraceKey, CalibTraceRef>;

struct SelectedCalib {
    float voltageRange = 1.0f;
    float currentRange = 1.0f;
    std::uint8_t internalFlag = 0;
    std::uint8_t userFlag = 0;
    std::uint64_t internalIndex = 0;
    std::uint64_t userIndex = 0;
};

// Enters every range pair of every internal trace; a later trace covering the same pair
// replaces the earlier one.
void addInternalTraceRanges(CalibTraceMap& map, const CalibTraces& internal);

// The first entry at or after (v, c, e) whose ranges and flag are all at least these.
std::optional<CalibTraceMap::const_iterator> findCalibEntry(const CalibTraceMap& map, float v,
                                                            float c, std::uint8_t e);

}  // namespace trlab
