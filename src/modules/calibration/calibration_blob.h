#pragma once
// The calibration blob: the compact little-endian binary form of a set of calibration traces,
// the content of a calibration file and of the device flash's calibration areas. A header
// (lengths, format version, mode, texts, sweep, compensation delays) is followed by the
// traces, each with its ranges, its condition block and its table of frequency points.
//
// Ownership: callers own the sets and byte vectors.
// Thread-safety: none needed; the functions touch only their arguments.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modules/calibration/impedance_calibration.h"

namespace trlab {

// Writes the set as a blob into out, which must be empty. A set without traces writes
// nothing.
void writeCalibTraceBlob(const CalibTraces& set, std::vector<std::uint8_t>& out);

// Reads a blob into set, which is replaced only when the whole blob was read; otherwise
// QXException is thrown and set keeps what it held. Every address and count in the blob is
// checked against its size; invalid traces are dropped as when any trace is added.
void parseCalibTraceBlob(CalibTraces& set, const std::vector<std::uint8_t>& bytes);

// The largest blob of a set whose JSON text takes at most jsonTextLimit bytes. A frequency
// point takes 104 bytes in a blob and at least 3 in the JSON (one digit and the separator
// " ,"), and every other part of a blob takes fewer bytes than its JSON: a blob is less than
// 35 times its set's JSON. A larger blob cannot hold a set a client could read back.
std::size_t largestCalibBlobBytes(std::size_t jsonTextLimit);

}  // namespace trlab
