// Collects the log lines (the USB layer's among them) for the duration of a test. Each capture
// starts the log summary afresh, so that the first line of a summed kind is written at once.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "foundations/log_summary.h"
#include "foundations/logging.h"

namespace trlab::test {

class LogCapture {
  public:
    LogCapture() {
        ProcessLogSummary().clear();
        previous_ = logging::setLogObserver(
            [this](logging::severity_level severity, const std::string& text) {
                std::lock_guard l(mutex_);
                lines_.push_back({severity, text});
            });
    }
    ~LogCapture() { logging::setLogObserver(previous_); }

    std::vector<std::string> lines() const {
        std::lock_guard l(mutex_);
        std::vector<std::string> out;
        for (const auto& line : lines_) {
            out.push_back(line.second);
        }
        return out;
    }
    // Lines that contain `part`.
    std::vector<std::string> matching(const std::string& part) const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (line.find(part) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }
    size_t count(const std::string& part) const { return matching(part).size(); }
    void clear() {
        std::lock_guard l(mutex_);
        lines_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<logging::severity_level, std::string>> lines_;
    logging::LogObserver previous_;
};

}  // namespace trlab::test
