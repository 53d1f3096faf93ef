// The arithmetic of impedance samples, free of module state: the equivalent-circuit models,
// the filling of a result record with its model and confidence flags, the calibration
// correction formulas, how long the demodulators take to settle after a step, and the
// device-timestamp gate that drops samples after a range change.
//
// Ownership: value types and free functions.
// Thread-safety: none needed for the functions; a gate is used by one thread.
#pragma once

#include <complex>
#include <cstdint>

#include "modules/impedance/impedance_sample.h"

namespace trlab {

struct ModelQuantities {
    double param0;
    double param1;
    double ratio;  // compared against the suppression ratio
};

// MODEL 0..7 (parallel RC, series RC, series RL, conductance form, D/Q with C or L); any
// other model gives NaN quantities and ratio 1.
ModelQuantities impedanceModelQuantities(std::int64_t model, std::complex<double> z,
                                         double frequency);

// What fillImpedanceSample reads of the module's parameters.
struct ImpedanceSampleSettings {
    std::int64_t model = 0;
    bool compensationEnable = true;
    double compensationRatio = 100.0;
    bool suppressionEnable = true;
    double suppressionRatio = 100.0;
    double suppressionRatioInverse = 0.01;
    double drive = 0.0;
    double bias = 0.0;  // already 0 while bias is off
};

// Fills a zeroed record: Z, model quantities, the compensation and suppression flags on top
// of `flags`, drive and bias.
void fillImpedanceSample(ImpedanceSample& record, const ImpedanceSampleSettings& settings,
                         std::complex<double> z, std::uint64_t timeStamp, double frequency,
                         std::uint32_t trigger, std::uint32_t flags);

// Four-terminal internal correction: Zn (Zo - Zl)(Zm - Zs) / ((Zl - Zs)(Zo - Zm)).
std::complex<double> correctFourTerminal(std::complex<double> zm, std::complex<double> zs,
                                         std::complex<double> zo, std::complex<double> zl,
                                         std::complex<double> zn);
// Two-terminal internal correction: Zn (Zm - Zs) / (Zl - Zs).
std::complex<double> correctTwoTerminal(std::complex<double> zm, std::complex<double> zs,
                                        std::complex<double> zl, std::complex<double> zn);
// R / (1 + j w R C): a resistance with a capacitance in parallel at `frequency`.
std::complex<double> parallelRC(double r, double c, double frequency);

// The user calibration's step values at one frequency, its nominal resistances and, for the
// three-load mode, the coefficients of the bilinear map.
struct UserCalibTerms {
    std::complex<double> a, b, c;
    double n0 = 0.0, n1 = 0.0, n2 = 0.0;
    std::complex<double> p{1.0, 0.0}, q{0.0, 0.0}, r{0.0, 0.0}, s{1.0, 0.0};

    // Fills p, q, r and s from a, b, c and the nominal values.
    void computeThreeLoadCoefficients();
};

// Corrects zm by the user calibration of `mode` ("SO", "L", "SL", "OL", "SOL", "LLL"); false
// (zm unchanged) for any other mode.
bool applyUserCorrection(std::uint32_t mode, const UserCalibTerms& terms,
                         std::complex<double>& zm);

// How long a demodulator filter of `order` equal first-order sections of `timeConstant` s
// takes after a step at its input to come within `residual` (a share of the step) of its new
// output: the least t with e^-x (1 + x + ... + x^(order-1) / (order-1)!) <= residual,
// x = t / timeConstant. 0 for a residual of 1 or more; orders beyond 1..8 count as the nearest.
double demodSettlingTime(std::int64_t order, double timeConstant, double residual);

// Drops samples for a while after a range change: the first sample after a request starts
// the gate at its own timestamp, or at a later instrument time it is given (when the change
// reached the instrument), and the gate ends `duration` seconds of the device's 210 MHz clock
// later; a later request never shortens a running gate. Samples handled long after they were
// taken (a busy computer) can be older than the change itself: holdFrom places the gate of
// the last request from the instrument's time when its change went out.
class TimestampGate {
  public:
    // Asks for a gate of at least `seconds` (the longest pending request wins).
    void request(double seconds);
    bool pending() const { return pending_; }
    double pendingDuration() const { return duration_; }
    std::uint64_t end() const { return end_; }

    // True when the sample at `timeStamp` must be dropped; starts a pending gate at
    // `timeStamp` or `floor`, whichever is later.
    bool isGated(std::uint64_t timeStamp, std::uint64_t floor = 0);
    // Whether a gate was asked for that holdFrom has not placed yet.
    bool awaitsHold() const { return awaitsHold_; }
    // The change of the last request went out at instrument time `floor` (or later): its gate
    // lasts its length from then at least.
    void holdFrom(std::uint64_t floor);

  private:
    static std::uint64_t ticks(double seconds);

    bool pending_ = false;
    double duration_ = 0.0;
    std::uint64_t end_ = 0;
    bool awaitsHold_ = false;
    std::uint64_t floor_ = 0;       // where the pending gate starts at the earliest
    double startedDuration_ = 0.0;  // the length of the gate that started last
};

}  // namespace trlab
