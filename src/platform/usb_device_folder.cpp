/*
 * Turns a folder and a plain file name into Unix-domain stream sockets, for both ends: a client
 * that connects and a program that plays the instrument and listens. The folder is resolved first,
 * from the environment or below the runtime base folder, and is then passed to the enumerate,
 * connect and listen calls, which keep no state between them. Connect and listen take the same
 * steps: check the name, look at what lies there, build the address, make the socket. Failures
 * come back as a UsbError, except on the listening side, which reports through errno.
 */
#include "platform/usb_device_folder.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/private_folder.h"
#include "platform/runtime_base_folder.h"

namespace trlab {

namespace {

// A variable that is set but empty counts as unset: both give an empty path.
std::filesystem::path envPath(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && v[0] != '\0') ? std::filesystem::path(v) : std::filesystem::path();
}

// Fills a socket address for `folder`/`name`; for paths too long for sun_path it goes
// through the folder's descriptor (`dirFd` is opened then and must be closed by the caller).
bool makeAddress(const std::filesystem::path& folder, const std::string& name, sockaddr_un& addr,
                 int& dirFd) {
    dirFd = -1;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string full = (folder / name).string();
    // The comparison is >= because sun_path must also hold the terminating NUL: with Linux's 108
    // bytes, a path of 107 characters is used directly and one of 108 takes the detour.
    if (full.size() >= sizeof addr.sun_path) {
        // The kernel resolves /proc/self/fd/N only when connect or bind runs, so the descriptor
        // has to stay open until then.
        dirFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) {
            return false;
        }
        full = "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
        // The detour shortens the folder part alone, so a very long name still fails, with dirFd
        // left open for the caller.
        if (full.size() >= sizeof addr.sun_path) {
            return false;
        }
    }
    std::memcpy(addr.sun_path, full.c_str(), full.size() + 1);
    return true;
}

}  // namespace

UsbError UsbDeviceFolder(std::filesystem::path& folder, std::string& error) {
    folder.clear();
    std::filesystem::path dir = envPath("VERODOVE_USB_DIR");
    if (!dir.empty()) {
        // A folder named explicitly: create its parents as needed, private to us.
        std::error_code ec;
        if (dir.has_parent_path()) {
            std::filesystem::create_directories(dir.parent_path(), ec);
        }
        if (!EnsurePrivateFolder(dir, error)) {
            return kUsbErrorAccessDenied;
        }
    } else {
        if (!RuntimeBaseFolder(dir, error) || !EnsurePrivateFolder(dir / "usb", error)) {
            return kUsbErrorAccessDenied;
        }
        dir /= "usb";
    }
    // Written only after the checks have passed; on the refusing paths it stays empty from the
    // clear above.
    folder = dir;
    return kUsbSuccess;
}

UsbError UsbEnumerateDeviceFolder(const std::filesystem::path& folder,
                                  std::vector<std::string>& names) {
    names.clear();
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        return kUsbErrorAccessDenied;
    }
    for (const auto& entry : it) {
        std::error_code sec;
        // An entry whose type cannot be read, perhaps because it has just vanished, is skipped and
        // does not fail the enumeration.
        if (entry.is_socket(sec) && !sec) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return kUsbSuccess;
}

// Keeps folder / name a direct child of the folder. A NUL would cut the name short in the system
// calls, so that the name checked and the name opened would differ.
bool UsbIsValidDeviceName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

int UsbConnectDeviceSocket(const std::filesystem::path& folder, const std::string& name,
                           UsbError& error) {
    if (!UsbIsValidDeviceName(name)) {
        error = kUsbErrorFileNotFound;
        return -1;
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused even when it points to a socket.
    if (::lstat((folder / name).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        error = kUsbErrorFileNotFound;
        return -1;
    }
    sockaddr_un addr{};
    int dirFd = -1;
    const bool ok = makeAddress(folder, name, addr, dirFd);
    // Non-blocking, so that an instrument whose listen queue is full cannot hang the caller:
    // it is given half a second to make room, then it counts as not connected.
    int fd = ok ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
    bool connected = false;
    // Up to 50 tries, 10 ms apart. A non-blocking connect gives EAGAIN while the listen queue is
    // full; other errors, such as ECONNREFUSED from a file nobody listens on, end the loop at
    // once.
    for (int attempt = 0; fd >= 0 && attempt < 50 && !connected; ++attempt) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            connected = true;
        } else if (errno == EAGAIN || errno == EINTR) {
            ::usleep(10000);
        } else {
            break;
        }
    }
    if (fd >= 0 && !connected) {
        ::close(fd);
        fd = -1;
    }
    if (dirFd >= 0) {
        ::close(dirFd);
    }
    error = fd >= 0 ? kUsbSuccess : kUsbErrorDeviceNotConnected;
    return fd;
}

int UsbListenDeviceSocket(const std::filesystem::path& folder, const std::string& name) {
    if (!UsbIsValidDeviceName(name)) {
        errno = EINVAL;
        return -1;
    }
    struct stat st {};
    // bind fails with EADDRINUSE on an existing file, even one left by a program that has ended,
    // so a socket is removed first. Other kinds of file are kept and refused.
    if (::lstat((folder / name).c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        ::unlink((folder / name).c_str());
    }
    sockaddr_un addr{};
    int dirFd = -1;
    const bool ok = makeAddress(folder, name, addr, dirFd);
    int fd = ok ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                    ::listen(fd, 8) != 0)) {
        // close may overwrite errno, which is all the caller learns about the failure, so it is
        // carried across this close and the one below.
        const int saved = errno;
        ::close(fd);
        fd = -1;
        errno = saved;
    }
    if (dirFd >= 0) {
        const int saved = errno;
        ::close(dirFd);
        errno = saved;
    }
    return fd;
}

}  // namespace trlab
