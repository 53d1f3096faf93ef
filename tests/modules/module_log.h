// Test helper: logging switched on (console into memory, files in a private temporary
// folder) at every severity while it lives, with every line collected through the device
// tests' log observer. What the log would sum is written line by line meanwhile (as after a
// stop): these tests look at each line a module writes; the sums have tests of their own.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_device.h"
#include "foundations/log_summary.h"
#include "foundations/logging.h"
#include "platform/temp_folder.h"

namespace trlab::testing {

class ModuleLog : public LogCapture {
  public:
    ModuleLog() {
        std::string pattern = (platform::tempFolder() / "verodove-modlog-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            root_ = pattern;
        }
        previousConsole_ = std::clog.rdbuf(console_.rdbuf());
        logging::setupLogging("veRodoveTest", root_);
        logging::setLogLevel(logging::trace);
        ProcessLogSummary().finish();
    }
    ~ModuleLog() {
        ProcessLogSummary().clear();
        logging::shutdownLogging();
        std::clog.rdbuf(previousConsole_);
        logging::setLogLevel(logging::warning);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    ModuleLog(const ModuleLog&) = delete;
    ModuleLog& operator=(const ModuleLog&) = delete;

    // The texts of the lines of exactly that severity, in order.
    std::vector<std::string> texts(logging::severity_level severity) const {
        std::vector<std::string> result;
        for (const auto& [level, text] : lines) {
            if (level == severity) {
                result.push_back(text);
            }
        }
        return result;
    }
    // Every text, in order.
    std::vector<std::string> all() const {
        std::vector<std::string> result;
        for (const auto& line : lines) {
            result.push_back(line.second);
        }
        return result;
    }

  private:
    std::filesystem::path root_;
    std::ostringstream console_;
    std::streambuf* previousConsole_ = nullptr;
};

}  // namespace trlab::testing
