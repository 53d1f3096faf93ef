/*
 * Advances the loop as alternating halves: `step` moves the detector, phase and time over one
 * interval at a held frequency and measures the new error, then `decide` turns that error into the
 * frequency of the next interval. `runTo` repeats the pair after creating the detector or handing
 * it the present lines, which are computed from the loop's own frequency and phase. `skipTo` moves
 * phase and time without the detector and drops it, so the next `runTo` creates a new one.
 */
#include "sim/models/sim_pll_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace trlab {
namespace {

constexpr double kDegreesPerStep = 0.00274658203125;  // 45 / 2^14
constexpr double kStepMax = 131071.0;
constexpr double kStepMin = -131072.0;
constexpr double kShortestStep = 8 * kSimPllUpdatePeriod;
constexpr double kLongestStep = 1e-3;

// The result lies in [-180, 180): 190 gives floor(370 / 360) = 1 and so -170, and 180 itself
// becomes -180.
double wrapDegrees(double degrees) {
    return degrees - 360.0 * std::floor((degrees + 180.0) / 360.0);
}

double wrapTurns(double turns) {
    return turns - std::floor(turns);
}

}  // namespace

// With a time constant of 1 ms, P = 10 and harmonic 1, the filter asks for 125 us and the gain for
// 0.05 / 3600 = 13.9 us; the smaller wins and rounds to 26 update periods, 14.1 us.
double SimPllStep(const SimPllSettings& settings) {
    const double harmonic = std::max(1u, settings.harmonic);
    double step = settings.filter.timeConstant / 8.0;
    // The loop's own rates: 360 H P per second, and sqrt(360 H I).
    const double proportional = 360.0 * harmonic * std::fabs(settings.p);
    // A zero gain sets no bound, and dividing by it is avoided.
    if (proportional > 0.0) {
        step = std::min(step, 0.05 / proportional);
    }
    const double integral = 360.0 * harmonic * std::fabs(settings.i);
    if (integral > 0.0) {
        step = std::min(step, 0.1 / std::sqrt(integral));
    }
    if (!(step >= kShortestStep)) {  // not a number included
        step = kShortestStep;
    }
    step = std::min(step, kLongestStep);
    return std::round(step / kSimPllUpdatePeriod) * kSimPllUpdatePeriod;
}

SimPllLoop::SimPllLoop(const SimPllSettings& settings, double seconds, double frequency,
                       double turns)
    : settings_(settings),
      step_(SimPllStep(settings)),
      time_(seconds),
      frequency_(frequency),
      turns_(wrapTurns(turns)) {
    track_.hold(time_, frequency_, turns_);
}

// The present frequency stands until the next `decide`, and the detector receives the new filter
// at the next `runTo`.
void SimPllLoop::setSettings(const SimPllSettings& settings) {
    settings_ = settings;
    step_ = SimPllStep(settings);
}

std::vector<SimMixedLine> SimPllLoop::detectorLines(const std::vector<SimTestSignal>& lines) const {
    SimDemodSetup setup;
    setup.referenceFrequency = frequency_ * std::max(1u, settings_.harmonic);
    setup.phaseShift = 0.0;
    // The mixer needs only the fraction of a turn: 0.75 turns at harmonic 3 is 2.25, passed on as
    // 0.25.
    const double reference = turns_ * std::max(1u, settings_.harmonic);
    return SimMixerProducts(lines, setup, time_, reference - std::floor(reference));
}

void SimPllLoop::decide() {
    const double limit = std::fabs(settings_.range);
    const double e = error_;
    // The difference is wrapped as well, so an error going from 179 to -179 degrees counts as +2,
    // not -358.
    const double derivative = started_ ? wrapDegrees(e - previousError_) / step_ : 0.0;
    // Limiting the sum itself keeps it from winding up while the oscillator sits at the edge of
    // its range.
    integral_ = std::clamp(integral_ + settings_.i * e * step_, -limit, limit);
    previousError_ = e;
    started_ = true;
    const double shift =
        std::clamp(settings_.p * e + integral_ + settings_.d * derivative, -limit, limit);
    const double frequency = settings_.center + shift;
    const double before = frequency_;
    frequency_ = std::isfinite(frequency) ? std::clamp(frequency, 0.0, kSimOscillatorHighestHz)
                                          : settings_.center;
    // The detector's reference moves with the oscillator, its phase running on.
    detector_->retune((frequency_ - before) * std::max(1u, settings_.harmonic));
    track_.hold(time_, frequency_, turns_);
}

void SimPllLoop::step(std::mt19937_64& random) {
    const std::complex<double> z = detector_->advance(step_, random);
    // The phase must advance with the frequency held during this step, before `decide` replaces
    // it.
    turns_ = wrapTurns(turns_ + frequency_ * step_);
    time_ += step_;
    error_ = wrapDegrees(std::arg(z) * 180.0 / std::numbers::pi - settings_.setpoint);
}

void SimPllLoop::runTo(double seconds, const std::vector<SimTestSignal>& lines, double noiseDensity,
                       std::mt19937_64& random) {
    const double density = std::max(noiseDensity, kSimPllNoiseFloor);
    if (!detector_) {
        detector_.emplace(detectorLines(lines), settings_.filter, density, random);
        // Gives `error()` a value for the new detector even if no whole step fits before
        // `seconds`.
        error_ = wrapDegrees(std::arg(detector_->output()) * 180.0 / std::numbers::pi -
                             settings_.setpoint);
    } else {
        // The lines as they are now, taken up where the detector stands.
        detector_->change(detectorLines(lines), settings_.filter, false);
    }
    detector_->setNoiseDensity(density);
    // Whole steps only: the rest waits for the next call.
    while (time_ + step_ <= seconds) {
        step(random);
        decide();
    }
}

void SimPllLoop::skipTo(double seconds) {
    const double steps = std::floor((seconds - time_) / step_);
    // A target less than one step ahead, or already past, leaves the loop and its detector
    // untouched.
    if (!(steps > 0.0)) {
        return;
    }
    const double from = time_;
    turns_ = wrapTurns(turns_ + frequency_ * steps * step_);
    time_ += steps * step_;
    detector_.reset();
    track_.skip(from, time_);
}

// -180 degrees is -65536 steps and gives 0x30000; 360 degrees would be 131072 steps and is held at
// 0x1FFFF. Not a number fails the first comparison and takes the lowest step, 0x20000.
uint32_t SimPllErrorWord(double degrees) {
    double steps = std::round(degrees / kDegreesPerStep);
    if (!(steps >= kStepMin)) {
        steps = kStepMin;
    } else if (steps > kStepMax) {
        steps = kStepMax;
    }
    return static_cast<uint32_t>(static_cast<int32_t>(steps)) & 0x3FFFF;
}

}  // namespace trlab
