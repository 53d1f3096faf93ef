#include "device/device_log.h"

namespace trlab {

namespace {

// The summary tells instruments apart by number; a serial past int's range still counts as
// one (never as "unknown").
int summaryWho(std::uint32_t serial) {
    return static_cast<int>(serial & 0x7FFFFFFFu);
}

}  // namespace

void deviceLogSummed(LogSummaryKind kind, std::uint32_t serial, const std::string& text) {
    ProcessLogSummary().note(kind, summaryWho(serial), 1,
                             "DEV" + std::to_string(serial) + ": " + text);
}

void deviceLogSummedAsGiven(LogSummaryKind kind, std::uint32_t serial, const std::string& text) {
    ProcessLogSummary().note(kind, summaryWho(serial), 1, text);
}

DeviceLogLine::~DeviceLogLine() {
    if (summed_) {
        deviceLogSummed(*summed_, serial_, text_.str());
    } else {
        logging::logText(severity_, text_.view());
    }
}

}  // namespace trlab
