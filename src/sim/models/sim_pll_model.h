// The phase error of a simulated PLL: after the loop is switched on, the error starts at a
// quarter turn and rings down towards 0 as the loop locks (a damped oscillation), with a
// small jitter that stays once it is locked. Encoded for the ERROR register: an 18-bit
// two's-complement number in steps of 45 / 2^14 degrees.
//
// Ownership: n/a. Thread-safety: pure functions.
#pragma once

#include <cstdint>

namespace trlab {

struct SimPllLoop {
    double initialError = 90.0;  // degrees at the moment the loop is switched on
    double settlingTime = 0.05;  // seconds: the envelope's time constant
    double ringFrequency = 8.0;  // Hz: how fast the error swings while it settles
    double jitter = 0.5;         // degrees: the largest jitter of a locked loop
};

// The error in degrees `seconds` after the loop was switched on, for the `sample`-th delivery.
double SimPllPhaseError(const SimPllLoop& loop, double seconds, uint64_t sample);

// The ERROR register word of `degrees`: rounded to the nearest step, saturated to
// [-360, 360 - 45 / 2^14] degrees, bits 18-31 zero.
uint32_t SimPllErrorWord(double degrees);

}  // namespace trlab
