#include "sim/models/sim_demod_model.h"

#include <cmath>
#include <numbers>

namespace trlab {

std::complex<double> SimLowPassResponse(double offset, double timeConstant, unsigned order) {
    const std::complex<double> stage =
        1.0 / std::complex<double>(1.0, 2.0 * std::numbers::pi * offset * timeConstant);
    std::complex<double> h = 1.0;
    for (unsigned i = 0; i < order; ++i) {
        h *= stage;
    }
    return h;
}

SimDemodModel::SimDemodModel(const SimTestSignal& signal, const SimDemodSetup& setup)
    : offset_(signal.frequency - setup.referenceFrequency),
      referenceFrequency_(setup.referenceFrequency),
      phaseShiftTurns_(setup.phaseShift / (2.0 * std::numbers::pi)) {
    // Mixing A cos(w_s t + p) with exp(-j(w_r t + shift)) leaves (A/2) exp(j(dw t + p - shift))
    // beside a component at the sum frequency, which the filter removes; sqrt(2) scales the
    // result to rms.
    atZero_ = std::polar(signal.amplitude / std::numbers::sqrt2, signal.phase - setup.phaseShift) *
              SimLowPassResponse(offset_, setup.timeConstant, setup.order);
}

std::complex<double> SimDemodModel::output(double t) const {
    const double turns = offset_ * t;
    const double angle = 2.0 * std::numbers::pi * (turns - std::floor(turns));
    return atZero_ * std::complex<double>(std::cos(angle), std::sin(angle));
}


double SimDemodModel::referencePhase(double t) const {
    const double turns = referenceFrequency_ * t + phaseShiftTurns_;
    return turns - std::floor(turns);
}

std::complex<double> SimDemodReading(const std::vector<SimTestSignal>& lines,
                                     const SimDemodSetup& setup, double t,
                                     double referenceTurns) {
    std::complex<double> sum = 0.0;
    for (const SimTestSignal& s : lines) {
        const double turns = s.frequency * t - referenceTurns;
        const double angle = 2.0 * std::numbers::pi * (turns - std::floor(turns)) + s.phase -
                             setup.phaseShift;
        sum += std::polar(s.amplitude / std::numbers::sqrt2, angle) *
               SimLowPassResponse(s.frequency - setup.referenceFrequency, setup.timeConstant,
                                  setup.order);
    }
    return sum;
}

}  // namespace trlab
