#include "device/device_log.h"

#include <cstdarg>
#include <cstdio>

namespace trlab {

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
