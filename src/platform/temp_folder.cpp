/*
 * Looks up the temporary folder at each call, but reads the working directory once and keeps it
 * for the life of the process.
 */
#include "platform/temp_folder.h"

#include <cstdlib>
#include <system_error>

namespace trlab::platform {

namespace {
// Uses the overload that does not throw, since an exception during static initialisation would end
// the process.
std::filesystem::path currentDirectoryOrEmpty() {
    std::error_code ec;
    auto path = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path() : path;
}

// A function-local static is set on first use, so it works even if another file's static
// initialiser asks first.
const std::filesystem::path& startDirectory() {
    static const std::filesystem::path directory = currentDirectoryOrEmpty();
    return directory;
}

// Capture the start directory before main can change it.
[[maybe_unused]] const bool startDirectoryCaptured = (startDirectory(), true);
}  // namespace

std::filesystem::path tempFolder() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && *tmpdir != '\0') {
        return tmpdir;
    }
    return "/tmp";
}

std::filesystem::path initialWorkingDirectory() {
    return startDirectory();
}

}  // namespace trlab::platform
