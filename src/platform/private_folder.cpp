/*
 * Creates the last level of a path, whose parent must exist, then checks type, owner and mode; the
 * first check that fails sets the error text.
 */
#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trlab {

bool EnsurePrivateFolder(const std::filesystem::path& folder, std::string& error) {
    // An existing folder is no failure here, because the checks below judge new and old folders
    // alike.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    // lstat describes the link itself; stat would follow it and the link test could never match.
    if (::lstat(folder.c_str(), &info) != 0) {
        error = "cannot inspect " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        error = folder.string() + " is a symbolic link";
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = folder.string() + " is not a directory";
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        error = folder.string() + " belongs to another user";
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = folder.string() + " is writable by its group or by other users";
        return false;
    }
    return true;
}

}  // namespace trlab
