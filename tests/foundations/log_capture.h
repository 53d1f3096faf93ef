#pragma once
// Test helper: sets logging up for one test with the console sink captured in memory and
// the log files in a private temporary folder, and takes it all down again afterwards.

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "foundations/logging.h"
#include "platform/temp_folder.h"

namespace trlab::testing {

// The captured console: a stream buffer that logging threads write into while the test's
// thread reads what arrived, each under one lock.
class LockedTextBuffer : public std::streambuf {
  public:
    std::string str() const {
        std::lock_guard guard(lock_);
        return text_;
    }

  protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) {
            return traits_type::not_eof(ch);
        }
        std::lock_guard guard(lock_);
        text_.push_back(traits_type::to_char_type(ch));
        return ch;
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        std::lock_guard guard(lock_);
        text_.append(data, static_cast<std::size_t>(count));
        return count;
    }

  private:
    mutable std::mutex lock_;
    std::string text_;
};

// Thread-safety: the capture may be read (console, consoleLines, messages) from the test's
//   thread while other threads log.
class LogCapture {
  public:
    static constexpr const char* kProgram = "veRodoveTest";

    explicit LogCapture(int level = logging::trace) {
        std::string pattern = (platform::tempFolder() / "verodove-log-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            root_ = pattern;
        }
        previous_ = std::clog.rdbuf(&console_);
        ok_ = logging::setupLogging(kProgram, root_);
        logging::setLogLevel(level);
    }
    ~LogCapture() {
        logging::shutdownLogging();
        std::clog.rdbuf(previous_);
        logging::setLogLevel(logging::warning);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool ok() const { return ok_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path logFolder() const {
        return root_ / "Tessaro Labs" / "Corvane" / (std::string(kProgram) + "Log");
    }

    std::string console() const { return console_.str(); }
    std::vector<std::string> consoleLines() const {
        std::vector<std::string> lines;
        std::istringstream in(console_.str());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // The message part of each console line (after "[severity] ").
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const auto& line : consoleLines()) {
            const auto severityEnd = line.find("] ", line.find("] [", line.find("] [") + 1) + 1);
            result.push_back(severityEnd == std::string::npos ? line
                                                              : line.substr(severityEnd + 2));
        }
        return result;
    }

  private:
    std::filesystem::path root_;
    LockedTextBuffer console_;
    std::streambuf* previous_ = nullptr;
    bool ok_ = false;
};

// Holds every log record where the log hands it to its observer (under the log's lock) until
// open() or the end of its scope, and counts the records that came: for tests of threads that
// must not wait for the log. Restores the observer before it at its end.
// The gate is a flag under a lock of its own that nobody holds while it waits or takes the
// log's lock, so the two locks are only ever taken in one order (the log's, then the gate's).
// Thread-safety: records may come on any thread; open() and came() on the test's thread.
class HeldLog {
  public:
    HeldLog() {
        previous_ = logging::setLogObserver([this](logging::severity_level, const std::string&) {
            ++came_;
            std::unique_lock<std::mutex> gate(gate_);
            opened_.wait(gate, [this] { return open_; });
        });
    }
    ~HeldLog() {
        open();
        logging::setLogObserver(previous_);
    }
    HeldLog(const HeldLog&) = delete;
    HeldLog& operator=(const HeldLog&) = delete;

    void open() {
        {
            std::lock_guard<std::mutex> gate(gate_);
            open_ = true;
        }
        opened_.notify_all();
    }
    int came() const { return came_.load(); }

  private:
    std::mutex gate_;
    std::condition_variable opened_;
    bool open_ = false;  // guarded by gate_
    std::atomic<int> came_{0};
    logging::LogObserver previous_;
};

}  // namespace trlab::testing
