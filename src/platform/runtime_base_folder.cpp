/*
 * Picks the path from the environment or the user id and hands it out only once the folder has
 * passed its check.
 */
#include "platform/runtime_base_folder.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/private_folder.h"

namespace trlab {

bool RuntimeBaseFolder(std::filesystem::path& folder, std::string& error) {
    folder.clear();
    std::filesystem::path candidate;
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
        candidate = std::filesystem::path(xdg) / "veRodove";
    } else {
        // /tmp is shared by all users, so the id keeps their folders apart.
        candidate = "/tmp/veRodove-" + std::to_string(::geteuid());
    }
    if (!EnsurePrivateFolder(candidate, error)) {
        return false;
    }
    folder = candidate;
    return true;
}

}  // namespace trlab
