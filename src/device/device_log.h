// Log funnel of the device engine.
//
// Every line the device engine logs goes through deviceLog, which hands it to the program's
// logger with its severity; tests watch the lines through logging::setLogObserver. A line the
// loop can write per block goes through deviceLogSummed instead: counted in the log summary
// (foundations/log_summary.h), so that an instrument that sends faster than its data is taken
// writes a line now and then with the count, not one per block. Lines are streamed:
//
//     deviceLog(logging::debug) << "Address=0x" << logging::hexDigits(address, 8);
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "foundations/log_numbers.h"
#include "foundations/log_summary.h"
#include "foundations/logging.h"

namespace trlab {

inline void deviceLog(logging::severity_level severity, const std::string& text) {
    logging::logText(severity, text);
}

// Counts one event of `kind` for the instrument with `serial` in the process's log summary;
// `text` is its line, which is prefixed with the instrument's name ("DEV" and the serial).
void deviceLogSummed(LogSummaryKind kind, std::uint32_t serial, const std::string& text);
// The same with `text` as given, for a line whose words are fixed; the summed line still counts
// the instruments.
void deviceLogSummedAsGiven(LogSummaryKind kind, std::uint32_t serial, const std::string& text);

// One line under construction, handed to deviceLog or deviceLogSummed when the object ends
// (at the end of the statement that streams into it).
class DeviceLogLine {
  public:
    explicit DeviceLogLine(logging::severity_level severity) : severity_(severity) {}
    DeviceLogLine(LogSummaryKind kind, std::uint32_t serial) : summed_(kind), serial_(serial) {}
    DeviceLogLine(const DeviceLogLine&) = delete;
    DeviceLogLine& operator=(const DeviceLogLine&) = delete;
    ~DeviceLogLine();

    template <typename T>
    DeviceLogLine& operator<<(const T& part) {
        text_ << part;
        return *this;
    }

  private:
    logging::severity_level severity_ = logging::debug;
    std::optional<LogSummaryKind> summed_;
    std::uint32_t serial_ = 0;
    std::ostringstream text_;
};

inline DeviceLogLine deviceLog(logging::severity_level severity) {
    return DeviceLogLine(severity);
}

inline DeviceLogLine deviceLogSummed(LogSummaryKind kind, std::uint32_t serial) {
    return DeviceLogLine(kind, serial);
}

}  // namespace trlab
