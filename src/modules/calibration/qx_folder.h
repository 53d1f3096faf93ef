#pragma once
// The folders the server keeps its files in (user data, user settings, the program's own
// folder) and the creation of a folder chain with a check that the server can write there.
//
// Ownership: none; results are plain paths and strings.
// Thread-safety: safe from any thread; the file system is the only shared state.

#include <filesystem>
#include <string>

#include "foundations/qx_exception.h"

namespace trlab {

// Thrown when a folder cannot be made or written to (status 0x8011).
class QXDirectoryException : public QXException {
  public:
    explicit QXDirectoryException(const std::string& message);
    QXDirectoryException(const QXDirectoryException&) = default;
    ~QXDirectoryException() noexcept override;
};

namespace QXFolder {

enum DirectoryType : int {
    UserData = 0,
    UserSetting = 1,
    Program = 2,
    ProgramAlt = 3,
};

// The folder's path. A folder that cannot be found throws QXException with a message naming
// its kind; a type outside the enum throws std::runtime_error "Unknown directory type.".
std::string getQXFolder(DirectoryType type);

}  // namespace QXFolder

// Makes the folder and its missing parents, then checks that a file can be created in it.
// Returns true, or throws QXDirectoryException.
bool createDirectories(const std::filesystem::path& path);

}  // namespace trlab
