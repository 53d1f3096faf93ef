#include "device/device_log.h"

namespace trlab {

void deviceLogSummed(LogSummaryKind kind, std::uint32_t serial, const std::string& text) {
    // The summary tells instruments apart by number; a serial past int's range still counts as
    // one (never as "unknown").
    const int who = static_cast<int>(serial & 0x7FFFFFFFu);
    ProcessLogSummary().note(kind, who, 1, "DEV" + std::to_string(serial) + ": " + text);
}

DeviceLogLine::~DeviceLogLine() {
    if (summed_) {
        deviceLogSummed(*summed_, serial_, text_.str());
    } else {
        logging::logText(severity_, text_.view());
    }
}

}  // namespace trlab
