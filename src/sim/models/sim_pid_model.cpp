/*
 * Advances a PID loop one update at a time and supplies what surrounds it: the input picked from
 * demodulator readings, the lagging plant and the mixer's amplitude word. Only simPidStep changes
 * anything, namely the loop state passed by reference. The same state must come back at the next
 * update, as it carries the integral and the last error.
 */
#include "sim/models/sim_pid_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace trlab {

SimPidStep simPidStep(const SimPidSettings& settings, SimPidLoopState& state, double input,
                      double dt) {
    const double limit = std::fabs(settings.range);
    const double error = settings.setpoint - input;
    const double derivative = state.started ? (error - state.previousError) / dt : 0.0;
    // With range 1, i = 10, error 1 and dt = 0.05 the integral grows by 0.5 per update and stops
    // at 1, so it falls as soon as the error changes sign.
    state.integral = std::clamp(state.integral + settings.i * error * dt, -limit, limit);
    state.previousError = error;
    state.started = true;
    const double shift =
        std::clamp(settings.p * error + state.integral + settings.d * derivative, -limit, limit);
    return {error, shift, settings.center + shift};
}

double simPidPlant(double seen, double driven, double dt, double tau) {
    if (tau <= 0.0) {
        return driven;
    }
    // Exact for a constant `driven`, so two half steps equal one whole step; dt = tau covers about
    // 63 % of the gap.
    return seen + (driven - seen) * (1.0 - std::exp(-dt / tau));
}

std::complex<double> simPidPlant(std::complex<double> seen, std::complex<double> driven,
                                 double dt, double tau) {
    if (tau <= 0.0) {
        return driven;
    }
    return seen + (driven - seen) * (1.0 - std::exp(-dt / tau));
}

double simPidDemodInput(uint32_t type, std::complex<double> own, std::complex<double> next) {
    switch (type) {
        case 0:
            return own.real();
        case 1:
            return own.imag();
        case 2:
            return std::abs(own);
        case 3:
            return std::arg(own) * 180.0 / std::numbers::pi;
        case 7:
            return std::abs(next) - std::abs(own);
        case 8:
            return next.real() - own.real();
        case 9:
            // Unlike type 7 this also sees phase: own = 1 and next = j give 1.414 here but 0
            // there.
            return std::abs(next - own);
        default:
            return 0.0;
    }
}

double simModulationIndex(std::complex<double> carrier, std::complex<double> sideband0,
                          std::complex<double> sideband1) {
    const double c = std::abs(carrier);
    return c > 0.0 ? (std::abs(sideband0) + std::abs(sideband1)) / c : 0.0;
}

int32_t simMixerAmplitudeWord(double rms, double range) {
    if (!(range > 0.0) || !std::isfinite(rms)) {
        return 0;
    }
    // sqrt2 turns rms into peak: 0.5 V rms on a 1 V range gives 0.7071, the word 92681.
    const double fraction = std::clamp(rms * std::numbers::sqrt2 / range, -1.0, 1.0);
    return static_cast<int32_t>(std::lround(fraction * 131071.0));
}

}  // namespace trlab
