// The one translation unit that pays for Boost.Log.
#include "foundations/logging.h"

#include <atomic>
#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/value_ref.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <utility>

#include "platform/temp_folder.h"

namespace trlab::logging {

namespace blog = boost::log;
namespace expr = boost::log::expressions;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

// The first qxLogger::get() constructs this one logger. The _mt type locks itself, which lets
// logText use it from several threads at once.
BOOST_LOG_INLINE_GLOBAL_LOGGER_DEFAULT(qxLogger, blog::sources::severity_logger_mt<severity_level>)

namespace {

constexpr int kDefaultThreshold = warning;
constexpr int kHighestThreshold = status;
// Sizes in bytes: 102400 is 100 KiB for one file, 0x1000000 is 16 MiB for the collected files
// together, and 0x6400000 is 100 MiB to be left free on the drive.
constexpr std::uintmax_t kRotationSize = 102400;
constexpr std::uintmax_t kCollectedMaxSize = 0x1000000;
constexpr std::uintmax_t kMinFreeSpace = 0x6400000;
const char* const kProgramName = "veRodove";

std::atomic<int> threshold{kDefaultThreshold};
// Mirrors whether the core has sinks and logging on, so that a disabled record costs one
// atomic load at the log site.
std::atomic<bool> active{false};
std::mutex setupMutex;

// Indexed by the severity's value, so the order must follow the enum: entry 1 is info and entry 2
// is debug.
const char* const kSeverityNames[] = {"trace", "info",  "debug", "warning",
                                      "error", "fatal", "status"};

// Filters the records of both sinks. QX_LOG has tested the level before, but LoopStatistics::tick
// calls logText directly, and such records meet the threshold here. A record without a severity is
// dropped.
bool passesThreshold(const blog::attribute_value_set& values) {
    const blog::value_ref<severity_level> level = blog::extract<severity_level>("Severity", values);
    return level && static_cast<int>(*level) >= threshold.load(std::memory_order_relaxed);
}

// A template because the console and file sinks differ in type. Attribute names and value types
// must match those in addGlobalAttributes: Boost.Log looks a value up by both, and a mismatch
// leaves its field blank.
template <class Sink>
void setLineFormat(Sink& sink, const char* timeFormat) {
    sink.set_formatter(expr::format("%1% [%2%] [%3%] [%4%] %5%") %
                       expr::format_date_time<boost::posix_time::ptime>("TimeStamp", timeFormat) %
                       expr::attr<blog::attributes::current_thread_id::value_type>("ThreadID") %
                       expr::attr<unsigned int>("Line #") % expr::attr<severity_level>("Severity") %
                       expr::smessage);
    sink.set_filter(&passesThreshold);
}

void addConsoleSink() {
    auto backend = boost::make_shared<sinks::text_ostream_backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
    auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_ostream_backend>>(backend);
    setLineFormat(*sink, "%H:%M.%S.%f");
    blog::core::get()->add_sink(sink);
}

// Besides feeding the formatters, these attributes are the mark that isSetUp looks for, so adding
// them is what makes a later setupLogging return early.
void addGlobalAttributes() {
    auto core = blog::core::get();
    core->add_global_attribute("TimeStamp", blog::attributes::local_clock());
    core->add_global_attribute("Line #", blog::attributes::counter<unsigned int>(0, 1));
    core->add_global_attribute("ThreadID", blog::attributes::current_thread_id());
}

void addFileSink(const std::filesystem::path& folder, const std::string& programName) {
    auto backend = boost::make_shared<sinks::text_file_backend>(
        keywords::file_name = (folder / (programName + "_%Y%m%d_%5N.log")).string(),
        keywords::rotation_size = kRotationSize,
        // Appended, never truncated: another process may have opened this name first.
        keywords::open_mode = std::ios_base::out | std::ios_base::app, keywords::auto_flush = true);
    backend->set_file_collector(sinks::file::make_collector(
        keywords::target = folder.string(), keywords::max_size = kCollectedMaxSize,
        keywords::min_free_space = kMinFreeSpace));
    // Needs the name pattern and the collector set above. Without the scan, files from earlier
    // runs would not count toward the size limit.
    backend->scan_for_files();
    auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_file_backend>>(backend);
    setLineFormat(*sink, "%Y-%m-%d %H:%M.%S.%f");
    blog::core::get()->add_sink(sink);
}

bool isSetUp() {
    return !blog::core::get()->get_global_attributes().empty();
}

// Records made before initLogging are discarded rather than printed unformatted.
struct DisableUntilSetUp {
    // Runs during static initialisation. The core stays on if another static object has set
    // logging up already. An exception leaving here would end the program before main.
    DisableUntilSetUp() {
        try {
            if (!isSetUp()) {
                blog::core::get()->set_logging_enabled(false);
            }
        } catch (...) {
            std::cerr << "Error: Caught exception during logging initialization." << std::endl;
        }
    }
} disableUntilSetUp;

void shutdownAtExit() {
    shutdownLogging();
}

}  // namespace

// The range test guards the table access, since QX_LOG casts plain ints to severities: 4 prints
// error, 7 prints 7.
std::ostream& operator<<(std::ostream& stream, severity_level level) {
    const int value = static_cast<int>(level);
    if (value >= 0 && value <= kHighestThreshold) {
        return stream << kSeverityNames[value];
    }
    return stream << value;
}

bool initLogging() {
    return setupLogging(kProgramName, {});
}

// The console part decides the result: if it throws, the call returns false. A failure in the file
// part costs only the log file, and the call still returns true.
bool setupLogging(const std::string& programName, const std::filesystem::path& folder) {
    std::lock_guard lock(setupMutex);
    if (isSetUp()) {
        return true;
    }
    try {
        addConsoleSink();
        addGlobalAttributes();
        blog::core::get()->set_logging_enabled(true);
        // The global logger is made here, before `active` lets any thread log: made lazily by
        // the first record, it was handed to the other threads only by Boost.Log's once-block,
        // whose quick path reads its flag without a lock (a data race on the logger).
        qxLogger::get();
        // Pairs with the acquire loads in isEnabled and logText: a thread that reads true also
        // sees the sinks, attributes and logger made above.
        active.store(true, std::memory_order_release);
    } catch (const std::exception& e) {
        std::cerr << "Error: Caught exception '" << e.what() << "' during console logging start."
                  << std::endl;
        return false;
    }
    try {
        const std::filesystem::path logFolder = getLogFolder(programName, folder);
        if (!logFolder.empty()) {
            addFileSink(logFolder, programName);
            std::cout << "Will log to directory '" << logFolder.string() << "'" << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "Warning: Caught exception '" << e.what()
                  << "' during file logging start. Will not log to file." << std::endl;
    }
    // The flag outlives a shutdown, so setting up again after shutdownLogging does not register
    // the handler twice.
    static std::once_flag exitHandler;
    std::call_once(exitHandler, [] { std::atexit(&shutdownAtExit); });
    return true;
}

// Tries the folder below the given or temporary base, then one in the initial working directory.
// Failures are told on std::cerr and end in an empty path, on which setupLogging goes on without a
// file.
std::filesystem::path getLogFolder(const std::string& programName,
                                   const std::filesystem::path& folder) {
    std::filesystem::path base = folder;
    if (base.empty()) {
        base = platform::tempFolder();
        if (base.empty()) {
            std::cerr << "Warning: Could not get system temp path. Will not be able to create the "
                         "log file."
                      << std::endl;
            return {};
        }
    }
    // create_directories returns false for a folder that exists already, so success is read from
    // the error code and is_directory instead.
    auto makeFolder = [](const std::filesystem::path& path) {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        return !ec && std::filesystem::is_directory(path, ec);
    };
    std::filesystem::path path = base / "Tessaro Labs" / "Corvane" / (programName + "Log");
    if (!makeFolder(path)) {
        std::cerr << "Warning: Could not create directory '" << path.string()
                  << "'. Will try to log into the local directory." << std::endl;
        path = platform::initialWorkingDirectory() / (programName + "Log");
        if (!makeFolder(path)) {
            std::cerr << "Warning: Could not get create directory '" << path.string()
                      << "'. Will not be able to create the log file." << std::endl;
            return {};
        }
    }
    // A file made and closed at once shows that the folder takes files. It is taken away again
    // while it is empty (as it is when this made it), so that the folder holds the log files alone.
    const std::filesystem::path probePath = path / (programName + "Log.log");
    {
        // Append mode leaves the contents of an existing file alone. The enclosing block closes
        // the stream before the file is measured and removed, as Windows may refuse to delete an
        // open file.
        std::ofstream probe(probePath, std::ios_base::out | std::ios_base::app);
        if (!probe) {
            std::cerr << "Warning: Could not access directory '" << path.string()
                      << "'. Will not be able to create the log file." << std::endl;
            return {};
        }
    }
    std::error_code ec;
    // On failure file_size returns the largest uintmax_t and sets ec, so only a file known to be
    // empty is removed.
    if (std::filesystem::file_size(probePath, ec) == 0 && !ec) {
        std::filesystem::remove(probePath, ec);
    }
    return path;
}

// Capped so that status still passes: 9 is stored as 6. No lower bound is needed, as 0 and below
// let every named severity through.
void setLogLevel(int level) {
    threshold.store(level > kHighestThreshold ? kHighestThreshold : level,
                    std::memory_order_relaxed);
}

int logLevel() noexcept {
    return threshold.load(std::memory_order_relaxed);
}

// The order matters: active goes false first, so that new records stop at the log site, and the
// sinks are flushed before they are removed.
void shutdownLogging() {
    std::lock_guard lock(setupMutex);
    active.store(false, std::memory_order_release);
    try {
        auto core = blog::core::get();
        core->flush();
        core->remove_all_sinks();
        core->set_logging_enabled(false);
        // Empty attributes make isSetUp false again, which lets a later setupLogging build new
        // sinks.
        core->set_global_attributes(blog::attribute_set());
    } catch (...) {
        // Logging never stops the program.
    }
}

bool isEnabled(severity_level level) noexcept {
    return active.load(std::memory_order_acquire) &&
           static_cast<int>(level) >= threshold.load(std::memory_order_relaxed);
}

namespace {

std::atomic<bool> observerSet{false};

std::mutex& observerMutex() {
    static std::mutex mutex;
    return mutex;
}

LogObserver& observerSlot() {
    static LogObserver observer;
    return observer;
}

// The slot is tested again under the lock, since the observer may have been removed after the flag
// was read. The observer runs with this non-recursive mutex held, so logging or calling
// setLogObserver from it would deadlock.
void notifyObserver(severity_level level, std::string_view text) {
    if (!observerSet.load(std::memory_order_acquire)) {
        return;
    }
    std::lock_guard<std::mutex> guard(observerMutex());
    if (observerSlot()) {
        observerSlot()(level, std::string(text));
    }
}

}  // namespace

// Flag and slot change under one lock. A thread that sees the new flag early waits for the mutex
// in notifyObserver and then reads the finished slot.
LogObserver setLogObserver(LogObserver observer) {
    std::lock_guard<std::mutex> guard(observerMutex());
    observerSet.store(static_cast<bool>(observer), std::memory_order_release);
    return std::exchange(observerSlot(), std::move(observer));
}

bool isWanted(severity_level level) noexcept {
    return isEnabled(level) || observerSet.load(std::memory_order_acquire);
}

// The observer gets the text first, whatever the threshold, and the sinks after it. Nothing may
// escape, as ~LogRecord calls this, so each half catches its own exceptions.
void logText(severity_level level, std::string_view text) noexcept {
    try {
        notifyObserver(level, text);
    } catch (...) {
        // A failing observer must not keep the record from the sinks.
    }
    // Only once set up: the global logger is made there (see setupLogging), and a record for
    // the observer alone must not make it lazily.
    if (!active.load(std::memory_order_acquire)) {
        return;
    }
    try {
        auto& logger = qxLogger::get();
        // The sink filters run here: when none accepts the severity, the record is empty and the
        // text is not copied.
        blog::record record = logger.open_record(keywords::severity = level);
        if (record) {
            blog::record_ostream stream(record);
            stream << text;
            // The stream buffers, so the text must be flushed into the record before the record is
            // moved away.
            stream.flush();
            logger.push_record(std::move(record));
        }
    } catch (...) {
        // A failing sink must not take the logging thread down.
    }
}

}  // namespace trlab::logging
