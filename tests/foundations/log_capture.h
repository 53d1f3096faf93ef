#pragma once
// Test helper: sets logging up for one test with the console sink captured in memory and
// the log files in a private temporary folder, and takes it all down again afterwards.

#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "foundations/logging.h"
#include "platform/temp_folder.h"

namespace trlab::testing {

class LogCapture {
  public:
    static constexpr const char* kProgram = "veRodoveTest";

    explicit LogCapture(int level = logging::trace) {
        std::string pattern = (platform::tempFolder() / "verodove-log-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            root_ = pattern;
        }
        previous_ = std::clog.rdbuf(console_.rdbuf());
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
    std::ostringstream console_;
    std::streambuf* previous_ = nullptr;
    bool ok_ = false;
};

}  // namespace trlab::testing
