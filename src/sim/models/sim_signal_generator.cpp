#include "sim/models/sim_signal_generator.h"

#include <cmath>
#include <numbers>

namespace trlab {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// `radians` brought into -pi..pi.
double wrapped(double radians) {
    const double turns = radians / kTwoPi;
    return kTwoPi * (turns - std::floor(turns + 0.5));
}

}  // namespace

SimSignalGenerator::SimSignalGenerator(const SimTestSignal& asked)
    : asked_(asked), line_(SimSineLine(asked)) {
    line_.phase = std::isfinite(asked.phase) ? wrapped(line_.phase) : wrapped(-kSimSineLag);
}

void SimSignalGenerator::set(const SimTestSignal& asked, double seconds) {
    // The angle at `seconds` is 2 pi f t + p before and 2 pi f' t + p' after; equal but for
    // the turn the asked phase makes. The whole turns of (f - f') t are left out before the
    // angle is formed, so that a long run loses no precision.
    const double moved = (line_.frequency - asked.frequency) * seconds;
    double phase = line_.phase + (asked.phase - asked_.phase);
    if (std::isfinite(moved)) {
        phase += kTwoPi * (moved - std::floor(moved));
    }
    asked_ = asked;
    line_ = asked;
    // A phase that is not a number (asked now or before) starts the sine afresh, as the
    // constructor does.
    const double fresh = std::isfinite(asked.phase) ? SimSineLine(asked).phase : -kSimSineLag;
    line_.phase = wrapped(std::isfinite(phase) ? phase : fresh);
}

}  // namespace trlab
