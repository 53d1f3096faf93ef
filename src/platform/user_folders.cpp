#include "platform/user_folders.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace trlab::platform {
namespace {

// The XDG variable when it holds an absolute path (a relative one is to be ignored), else
// $HOME followed by the fallback; the folder is made when missing, as the desktop does.
std::filesystem::path xdgFolder(const char* variable, const char* homeRelative) {
    std::filesystem::path folder;
    const char* xdg = std::getenv(variable);
    if (xdg != nullptr && xdg[0] == '/') {
        folder = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            return {};
        }
        folder = std::filesystem::path(home) / homeRelative;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) {
        return {};
    }
    return folder;
}

}  // namespace

std::filesystem::path userDataFolder() {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path userSettingFolder() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path programFolder() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) {
        return {};
    }
    return exe.parent_path();
}

}  // namespace trlab::platform
