// The check that a folder is private to the calling user, shared by the runtime folder and
// the device folder: what is put there (the lock file, the instruments' sockets) must not be
// open to another user's tampering.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace trlab {

// Makes `folder` with mode 0700 unless it exists, then checks it. Refused, with `error` set
// to say why: a symbolic link (even to a good folder), anything else that is not a
// directory, a directory owned by another user, and one its group or other users may write.
bool EnsurePrivateFolder(const std::filesystem::path& folder, std::string& error);

}  // namespace trlab
