// The runtime base folder: the folder one user's server and instruments share when no
// variable names a folder of their own. It is $XDG_RUNTIME_DIR/veRodove, else
// /tmp/veRodove-<uid>, made or refused by EnsurePrivateFolder (platform/private_folder.h).
// The runtime folder (platform/instance_guard.h) is this folder, and the device folder
// (platform/usb_device_folder.h) its "usb" folder, unless their own variables name others.
//
// Ownership: none; the result is a plain path.
// Thread-safety: may be called from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace trlab {

// Resolves the base folder, creating it when missing. Returns false with `folder` empty and
// `error` saying why when it cannot be created or is refused.
bool RuntimeBaseFolder(std::filesystem::path& folder, std::string& error);

}  // namespace trlab
