#pragma once
// The calibration JSON that clients read from the calibration DATA nodes: a fixed layout
// (two-space indentation, numbers with 8 significant digits) written by hand, so that the
// text is the same byte for byte whatever library versions the server is built with.
//
// Ownership: callers own the set and the byte vector.
// Thread-safety: none needed; the function touches only its arguments.

#include <cstdint>
#include <vector>

#include "modules/calibration/impedance_calibration.h"

namespace trlab {

// Replaces out by the set's JSON document. Throws QXException when the set's mode is not a
// calibration mode. Non-finite numbers, which JSON cannot hold, are written as null; a step
// vector with a point without data (a NaN real part) is left out.
void writeCalibTraceJSON(const CalibTraces& set, std::vector<std::uint8_t>& out);

}  // namespace trlab
