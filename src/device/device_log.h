// Log funnel of the device engine.
//
// Every line the device engine logs goes through deviceLog, which hands it to the program's
// logger with its severity; tests watch the lines through logging::setLogObserver.
//
// Thread-safety: both functions may be called from any thread.
#pragma once

#include <string>

#include "foundations/logging.h"

namespace trlab {

inline void deviceLog(logging::severity_level severity, const std::string& text) {
    logging::logText(severity, text);
}

// printf-style formatting into a std::string, for log lines with fixed formats.
std::string deviceFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace trlab
