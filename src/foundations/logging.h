#pragma once
// The program's logging: one process-wide severity logger writing to the console (standard
// error) and to rotating log files. Log with
//
//     QX_LOG(trlab::logging::warning) << "text " << 42;
//
// The text is composed only when the record's severity reaches the threshold. Log text is
// composed by streaming its parts (widths and precision with <iomanip>), here and for texts
// handed to the log summary (std::ostringstream).
//
// This header is light on purpose: Boost.Log stays inside logging.cpp.
//
// Ownership: the sinks belong to the logging core, set up once per process.
// Thread-safety: every function and QX_LOG may be used from any thread at any time.

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <sstream>
#include <string>
#include <string_view>

namespace trlab::logging {

// The system's own order: "info" lies below "debug", and "status" passes every threshold.
enum severity_level {
    trace = 0,
    info = 1,
    debug = 2,
    warning = 3,
    error = 4,
    fatal = 5,
    status = 6
};

// The name of the severity, or its number for a value outside the table.
std::ostream& operator<<(std::ostream& stream, severity_level level);

// Starts logging for "veRodove" with the default log folder. Call once before anything logs.
bool initLogging();

// Builds the console and file sinks; an empty folder means the default log folder under the
// temporary folder. A second call changes nothing and returns true.
bool setupLogging(const std::string& programName, const std::filesystem::path& folder);

// Finds or makes the log folder "<folder>/Tessaro Labs/Corvane/<programName>Log" (the
// temporary folder when `folder` is empty); empty when no folder can be used. A folder is used
// when a file "<programName>Log.log" can be made in it; made empty, that file is taken away
// again.
std::filesystem::path getLogFolder(const std::string& programName,
                                   const std::filesystem::path& folder);

// Sets the threshold: records of at least this severity are written. Values above 6 are
// taken as 6; smaller and negative values as they are.
void setLogLevel(int level);
int logLevel() noexcept;

// Flushes and removes every sink and switches logging off; setupLogging may run again later.
void shutdownLogging();

// Whether a record of this severity would be written now.
bool isEnabled(severity_level level) noexcept;
// Whether a record of this severity would be written now or seen by the test observer: texts
// handed to logText only when this holds are composed only when someone reads them.
bool isWanted(severity_level level) noexcept;

// Pushes a finished text as one record.
void logText(severity_level level, std::string_view text) noexcept;

// For tests: sees every record handed to logText, with its severity and text, whatever the
// threshold (QX_LOG records below the threshold are never composed, so it sees none of
// those). It is called under a lock, one record at a time, and must not log itself. The
// program sets none.
using LogObserver = std::function<void(severity_level, const std::string&)>;
// Installs (or, with an empty function, removes) the observer; returns the previous one.
LogObserver setLogObserver(LogObserver observer);

// One record under construction; pushed when the object ends. Use through QX_LOG.
class LogRecord {
  public:
    explicit LogRecord(severity_level level) : level_(level) {}
    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;
    ~LogRecord() { logText(level_, stream_.view()); }

    std::ostream& stream() { return stream_; }

  private:
    severity_level level_;
    std::ostringstream stream_;
};

}  // namespace trlab::logging

// Opens a record at `severity` (a severity_level or an int) only when it would be written.
#define QX_LOG(severity)                                                                       \
    if (!::trlab::logging::isEnabled(static_cast<::trlab::logging::severity_level>(severity))) \
        ;                                                                                      \
    else                                                                                       \
        ::trlab::logging::LogRecord(static_cast<::trlab::logging::severity_level>(severity))   \
            .stream()
