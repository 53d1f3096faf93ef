#include "sim/models/sim_pid_model.h"

#include <algorithm>
#include <cmath>

namespace trlab {

SimPidStep simPidStep(const SimPidSettings& settings, SimPidLoopState& state, double input,
                      double dt) {
    const double limit = std::fabs(settings.range);
    const double error = settings.setpoint - input;
    const double derivative = state.started ? (error - state.previousError) / dt : 0.0;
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
    return seen + (driven - seen) * (1.0 - std::exp(-dt / tau));
}

}  // namespace trlab
