#pragma once
// The per-user folders and the program's own folder: the user data folder ($XDG_DATA_HOME,
// else $HOME/.local/share), the user setting folder ($XDG_CONFIG_HOME, else $HOME/.config),
// both created when missing, and the folder of the running executable.
//
// Ownership: none; the results are plain paths.
// Thread-safety: safe from any thread (reads the environment, which nobody changes at run time).

#include <filesystem>

namespace trlab::platform {

// The user data folder, created when missing; empty when it cannot be found or made.
std::filesystem::path userDataFolder();

// The user setting folder, created when missing; empty when it cannot be found or made.
std::filesystem::path userSettingFolder();

// The folder that holds the running executable; empty when it cannot be determined.
std::filesystem::path programFolder();

}  // namespace trlab::platform
