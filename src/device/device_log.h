// Log funnel of the device engine.
//
// Every line the device engine logs goes through deviceLog, which hands it to the program's
// logger with its severity; tests watch the lines through logging::setLogObserver. A line the
// loop can write per block goes through deviceLogSummed instead: counted in the log summary
// (foundations/log_summary.h), so that an instrument that sends faster than its data is taken
// writes a line now and then with the count, not one per block.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "foundations/log_summary.h"
#include "foundations/logging.h"

namespace trlab {

inline void deviceLog(logging::severity_level severity, const std::string& text) {
    logging::logText(severity, text);
}

// Counts one event of `kind` for the instrument with `serial` in the process's log summary;
// `text` is its line, which is prefixed with the instrument's name ("DEV" and the serial).
void deviceLogSummed(LogSummaryKind kind, std::uint32_t serial, const std::string& text);

// printf-style formatting into a std::string, for log lines with fixed formats.
std::string deviceFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace trlab
