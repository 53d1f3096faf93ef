/*
 * Finds the base folders through the platform layer and prepares folders for writing. An empty
 * path from the platform counts as failure and becomes an exception, so callers receive a path
 * they can build on. Creating a folder ends with a real trial file, because existing folders and
 * permission bits alone do not show that writing works.
 */
#include "modules/calibration/qx_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/user_folders.h"

namespace trlab {

QXDirectoryException::QXDirectoryException(const std::string& message)
    : QXException(message, 0x8011, WithStatus{}) {}
QXDirectoryException::~QXDirectoryException() noexcept = default;

namespace QXFolder {

// The switch has no default; a number cast to the enum from outside its values reaches the throw
// at the end.
std::string getQXFolder(DirectoryType type) {
    switch (type) {
        case UserData: {
            const auto folder = platform::userDataFolder();
            if (folder.empty()) {
                QX_THROW(QXException("Could not identify/create the user data directory or "
                                     "directory is not accessible."));
            }
            return folder.string();
        }
        case UserSetting: {
            const auto folder = platform::userSettingFolder();
            if (folder.empty()) {
                QX_THROW(QXException("Could not identify/create the user setting directory or "
                                     "directory is not accessible."));
            }
            return folder.string();
        }
        case Program:
        case ProgramAlt: {
            const auto folder = platform::programFolder();
            if (folder.empty()) {
                QX_THROW(QXException(
                    "Could not identify the program directory or directory is not accessible."));
            }
            return folder.string();
        }
    }
    throw std::runtime_error("Unknown directory type.");
}

}  // namespace QXFolder

namespace {

// The path as messages show it: in double quotes, with & escaping quotes and itself.
std::string quotedPath(const std::filesystem::path& path) {
    // For example, a"b&c is shown as "a&"b&&c".
    std::ostringstream text;
    text << std::quoted(path.string(), '"', '&');
    return text.str();
}

// Creates a file of our own in the folder (never an existing file or a symlink's target)
// and removes it again.
bool folderIsWritable(const std::filesystem::path& folder) {
    std::string pattern = (folder / "Info.txt.XXXXXX").string();
    // The call fills in the X characters in place, so pattern afterwards holds the real name that
    // unlink needs.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // Closing and removing are both attempted, whatever the first returns; a failure of either
    // makes the folder count as not writable.
    const bool closed = ::close(fd) == 0;
    const bool removed = ::unlink(pattern.c_str()) == 0;
    return closed && removed;
}

}  // namespace

bool createDirectories(const std::filesystem::path& path) {
    try {
        // An existing folder is no error here, so it too goes on to the write test below.
        std::filesystem::create_directories(path);
    } catch (const std::filesystem::filesystem_error& e) {
        QX_THROW(QXDirectoryException("Could not create directory '" + quotedPath(path) + "'. " +
                                      e.what()));
    }
    if (!folderIsWritable(path)) {
        QX_THROW(QXDirectoryException("Could not access directory '" + quotedPath(path) + "'."));
    }
    return true;
}

}  // namespace trlab
