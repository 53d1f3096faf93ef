#pragma once
// Reading the calibration JSON that clients write to the calibration DATA nodes. The reader
// is tolerant of layout, member order and letter case; it treats the text as untrusted:
// size and nesting are limited and every member that does not hold what it should is
// reported as a CalibJsonError, like a syntax error, never as another exception.
//
// Ownership: callers own the set and the bytes.
// Thread-safety: none needed; the functions touch only their arguments.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/calibration/impedance_calibration.h"

namespace trlab {

// A document that cannot be read: not JSON, too large or too deeply nested, traces that
// would take too much memory for the text, or a member whose text does not convert to the
// number it stands for.
class CalibJsonError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The largest document and the deepest nesting the reader accepts.
inline constexpr std::size_t kMaxCalibJsonBytes = 64u << 20;
inline constexpr int kMaxCalibJsonDepth = 16;
// The memory the traces of a document may take once stored (values, steps padded to the
// frequency count, interpolation coefficients): this many bytes per byte of text, plus
// kCalibJsonMemoryAllowance. A real calibration takes a few bytes per byte of its text; a
// document of bare frequency points (two bytes of text for some 350 bytes stored) is refused.
inline constexpr std::size_t kCalibJsonMemoryPerTextByte = 16;
inline constexpr std::size_t kCalibJsonMemoryAllowance = 1u << 20;

// Replaces the set's traces, and its header when the document has a "HEADER" member, by the
// document's content; empty bytes change nothing. Throws CalibJsonError, or QXException for
// an internal calibration of another device. Members read before a failure stay in the set.
void parseCalibTraceJSON(CalibTraces& set, const std::vector<std::uint8_t>& bytes,
                         const std::string& deviceName);

// Escapes "&" (unless it starts an entity), "<" and ">" for XML, in place.
void escapeXml(std::string& text);

// The text with control characters shown as \n, \t or \xNN, for log lines.
std::string escapeControlCharacters(const std::string& text);

}  // namespace trlab
