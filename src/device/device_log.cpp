#include "device/device_log.h"

#include <cstdarg>
#include <cstdio>

namespace trlab {

void deviceLogSummed(LogSummaryKind kind, std::uint32_t serial, const std::string& text) {
    // The summary tells instruments apart by number; a serial past int's range still counts as
    // one (never as "unknown").
    const int who = static_cast<int>(serial & 0x7FFFFFFFu);
    ProcessLogSummary().note(kind, who, 1, "DEV" + std::to_string(serial) + ": " + text);
}

std::string deviceFormat(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n < 0) {
        return std::string();
    }
    if (static_cast<std::size_t>(n) < sizeof(buffer)) {
        return std::string(buffer, static_cast<std::size_t>(n));
    }
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

}  // namespace trlab
