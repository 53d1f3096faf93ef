/*
 * Writes the report as three separate log entries, with no lock held across them to keep them
 * together.
 */
#include "server/program/error_report.h"

#include "foundations/logging.h"

namespace trlab {

void LogErrorReport(const std::string& text) {
    constexpr const char* kStars = "**********************************************";
    QX_LOG(logging::error) << kStars;
    QX_LOG(logging::error) << "Error: " << text;
    QX_LOG(logging::error) << kStars;
}

}  // namespace trlab
