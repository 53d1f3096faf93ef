// Log funnel of the device engine.
//
// Every line the device engine logs goes through deviceLog, which hands it to the program's
// logger with its severity. Tests may watch the lines through an observer; the program sets
// none.
//
// Ownership: the observer is copied and kept until replaced.
// Thread-safety: deviceLog may be called from any thread; setDeviceLogObserver must only be
//   called while no other thread logs through this layer (tests set it before they start
//   the code under test).
#pragma once

#include <functional>
#include <string>

namespace trlab {

// Severities of the program's logger, in its own order.
enum class DeviceLogSeverity : int {
    kTrace = 0,
    kInfo = 1,
    kDebug = 2,
    kWarning = 3,
    kError = 4,
    kFatal = 5,
    kStatus = 6,
};

void deviceLog(DeviceLogSeverity severity, const std::string& text);

// printf-style formatting into a std::string, for log lines with fixed formats.
std::string deviceFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

using DeviceLogObserver = std::function<void(DeviceLogSeverity, const std::string&)>;
// Installs (or, with an empty function, removes) the observer; returns the previous one.
DeviceLogObserver setDeviceLogObserver(DeviceLogObserver observer);

}  // namespace trlab
