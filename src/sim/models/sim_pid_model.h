// The physics of a simulated PID controller: one controller update (error, the clamped shift
// of the output from its center) and the plant it acts on, a first-order lag between the
// output the controller sets and the input it sees.
//
// error = setpoint - input; shift = P e + I sum(e dt) + D de/dt, limited to +-|range| (the
// integral too, so it does not wind up while the output is at its limit); output = center +
// shift. Non-finite values pass through as they are; callers decide what to give out.
//
// Ownership: plain values. Thread-safety: pure functions.
#pragma once

namespace trlab {

struct SimPidSettings {
    double p = 0.0;
    double i = 0.0;
    double d = 0.0;
    double setpoint = 0.0;
    double center = 0.0;
    double range = 0.0;
};

// What a controller keeps between updates.
struct SimPidLoopState {
    double integral = 0.0;
    double previousError = 0.0;
    bool started = false;  // false until the first update (no derivative kick)
};

struct SimPidStep {
    double error = 0.0;
    double shift = 0.0;
    double output = 0.0;
};

// One update of period dt (seconds, above 0) seeing `input`.
SimPidStep simPidStep(const SimPidSettings& settings, SimPidLoopState& state, double input,
                      double dt);

// The plant: `seen` moves towards `driven` with time constant tau over dt.
double simPidPlant(double seen, double driven, double dt, double tau);

}  // namespace trlab
