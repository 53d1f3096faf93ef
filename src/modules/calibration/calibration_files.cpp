/*
 * Finds, reads and replaces the calibration file of a device, and turns failures into log entries
 * and a text for the caller. A load goes from calibrationFilePath to readWholeFile, whose
 * three-way result decides between success, a plain log line and a refusal with a reason. A save
 * goes through saveCalibrationBlob to replaceFile, which writes a temporary neighbour and renames
 * it into place. The helpers report trouble by return value or QXException; the load and save
 * functions catch that exception and return false. The one state kept between calls is the counter
 * in createBeside.
 */
#include "modules/calibration/calibration_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "foundations/log_summary.h"
#include "foundations/qx_exception.h"
#include "modules/calibration/calibration_blob.h"
#include "modules/calibration/qx_folder.h"

namespace trlab {
namespace {

std::string lowerCase(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char above 0x7f can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string systemError(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Closes the descriptor when the scope ends, unless released.
class FileDescriptor {
  public:
    // Accepts the -1 of a failed open, so a call can be wrapped at once and tested through get().
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Leaves -1 behind, so the destructor does not close a descriptor that now belongs to the
    // caller.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// What stands where a calibration file should be, when it is not a file that can be read.
std::string kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "not a regular file";
}

// Reads the whole regular file of at most maxBytes bytes. Anything else is refused before a
// byte is read, and without waiting: a FIFO is never opened for reading (and the open that
// follows the type check would not block either).
enum class ReadResult { Read, Missing, Refused };
// Looks at the path, opens it and checks again through the descriptor, then reads the size found
// there. out is assigned at the very end and keeps its old content on Missing and Refused; reason
// is filled for Refused alone.
ReadResult readWholeFile(const std::filesystem::path& path, std::size_t maxBytes,
                         std::vector<std::uint8_t>& out, std::string& reason) {
    const std::string name = "File " + path.string();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // ENOTDIR means that a folder in the path is itself a file, so no calibration can exist
        // there either.
        if (errno == ENOENT || errno == ENOTDIR) {
            return ReadResult::Missing;
        }
        reason = name + " could not be read: " + systemError(errno);
        return ReadResult::Refused;
    }
    // Sizes of zero or less are rejected before the cast to unsigned, which would turn -1 into a
    // huge number and give the wrong reason. With maxBytes 100, sizes 1 to 100 pass and 101 is
    // refused.
    auto check = [&](const struct stat& file) {
        if (!S_ISREG(file.st_mode)) {
            reason = name + " is " + kindOf(file.st_mode) + ", not a calibration file.";
        } else if (file.st_size <= 0) {
            reason = name + " is empty.";
        } else if (static_cast<std::uintmax_t>(file.st_size) > maxBytes) {
            reason = name + " is too large for calibration data: " +
                     std::to_string(file.st_size) + " bytes, a valid calibration has at most " +
                     std::to_string(maxBytes) + ".";
        } else {
            return true;
        }
        return false;
    };
    if (!check(info)) {
        return ReadResult::Refused;
    }
    // O_NONBLOCK keeps the open from waiting if a FIFO has taken the file's place, O_NOCTTY keeps
    // a terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of
    // programs started by exec.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        reason = name + " could not be read: " + systemError(errno);
        return ReadResult::Refused;
    }
    // The file may have been replaced since it was looked at: check what was opened.
    if (::fstat(fd.get(), &info) != 0) {
        reason = name + " could not be read: " + systemError(errno);
        return ReadResult::Refused;
    }
    if (!check(info)) {
        return ReadResult::Refused;
    }
    // The size comes from fstat and has passed check, so between 1 and maxBytes bytes are
    // allocated. Bytes appended to the file after that are not read.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One read may deliver less than asked: of 100 bytes, a first read of 60 leaves 40 to ask
        // for at offset 60.
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file shrank after fstat; no errno goes with it, hence the separate text.
        if (n <= 0) {
            reason = name + " could not be read: " +
                     (n < 0 ? systemError(errno) : std::string("the file ended early"));
            return ReadResult::Refused;
        }
        done += static_cast<std::size_t>(n);
    }
    out = std::move(bytes);
    return ReadResult::Read;
}

void writeAll(int fd, const std::vector<std::uint8_t>& bytes, const std::string& what) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero carries no errno, so EIO is reported; taking it as a failure also keeps the loop
        // from spinning without progress.
        if (n <= 0) {
            QX_THROW(QXException("Could not write " + what + ": " +
                                 systemError(n < 0 ? errno : EIO)));
        }
        done += static_cast<std::size_t>(n);
    }
}

// The file a save replaces: a symbolic link is followed to the file it names, so that the
// link stays a link and its target gets the new content.
std::filesystem::path followLinks(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    // The bound ends a ring of links, such as a to b to a, in the ELOOP error below. A chain of 39
    // links still reaches its file on the last pass.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        // A path that does not exist is returned as well, so a first save works and a dangling
        // link gets its target created.
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return current;
        }
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(current, ec);
        if (ec) {
            QX_THROW(QXException("Could not follow the link '" + current.string() +
                                 "': " + ec.message()));
        }
        // A relative target counts from the link's folder, not the working directory: /a/link
        // naming b/file leads to /a/b/file.
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    QX_THROW(QXException("Could not follow the link '" + path.string() + "': " +
                         systemError(ELOOP)));
}

// Creates a new file beside target, readable and writable as the umask allows (as any new
// file); the name is returned in temporary.
int createBeside(const std::filesystem::path& target, std::string& temporary) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The process id separates processes and the counter separates calls within one, as in
        // UserCalibration_dev1.cal.4711-0.tmp. The name stays in the target's folder because
        // rename cannot cross file systems.
        temporary = target.string() + "." + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1)) + ".tmp";
        // O_EXCL makes the open fail on a name already taken, such as a leftover file; the loop
        // then tries the next counter value. Other errors go back at once with errno set for the
        // caller.
        const int fd = ::open(temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

// Writes the bytes to a new file beside the file target names and renames it over that
// file; the temporary file is removed on any failure, so the file is either the old or the
// complete new one. A link named target stays a link to the new file; an existing file
// keeps its permissions.
void replaceFile(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes) {
    const std::filesystem::path file = followLinks(target);
    const std::string what = "'" + file.string() + "'";
    struct stat existing {};
    const bool exists = ::stat(file.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    std::string temporary;
    FileDescriptor fd(createBeside(file, temporary));
    if (fd.get() < 0) {
        QX_THROW(QXException("Could not create a file beside " + what + ": " +
                             systemError(errno)));
    }
    try {
        // 07777 keeps the permission, set-id and sticky bits and drops the file type. fchmod is
        // not subject to the umask, unlike the mode given to open.
        if (exists && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) {
            QX_THROW(QXException("Could not keep the permissions of " + what + ": " +
                                 systemError(errno)));
        }
        writeAll(fd.get(), bytes, what);
        // Must come before the rename: otherwise a crash could leave the file's name on content
        // that had not reached the disk.
        if (::fsync(fd.get()) != 0) {
            QX_THROW(QXException("Could not write " + what + ": " + systemError(errno)));
        }
        // Closed by hand because close can report a late write error, which the destructor would
        // drop. release() runs first, so the descriptor is not closed again even when close fails.
        if (::close(fd.release()) != 0) {
            QX_THROW(QXException("Could not write " + what + ": " + systemError(errno)));
        }
        if (::rename(temporary.c_str(), file.c_str()) != 0) {
            QX_THROW(QXException("Could not replace " + what + ": " + systemError(errno)));
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace

std::filesystem::path calibrationFolder() {
    return std::filesystem::path(QXFolder::getQXFolder(QXFolder::UserSetting)) / "Tessaro Labs" /
           "Corvane" / "veRodove";
}

std::filesystem::path calibrationFilePath(const std::string& kindWord,
                                          const std::string& deviceName) {
    return calibrationFolder() / (kindWord + "Calibration_" + deviceName + ".cal");
}

bool loadCalibrationFile(std::vector<std::uint8_t>& out, std::uint32_t deviceTypeCode,
                         const std::string& kindWord, const std::string& deviceName,
                         std::string& info, std::size_t maxBytes) {
    if (deviceTypeCode == 1) {
        QX_LOG_SUMMED(LogSummaryKind::ModuleSettingRefused)
            << "Loading of calibration data not supported for this device type.";
        return false;
    }
    if (deviceTypeCode != 0) {
        return false;
    }
    try {
        const std::filesystem::path path = calibrationFilePath(kindWord, deviceName);
        std::string reason;
        switch (readWholeFile(path, maxBytes, out, reason)) {
            case ReadResult::Read:
                return true;
            case ReadResult::Missing:
                QX_LOG_SUMMED(LogSummaryKind::ImpedanceCalibration)
                    << "No " << lowerCase(kindWord) << " impedance calibration data found in "
                    << path.string();
                return false;
            case ReadResult::Refused:
                QX_LOG_SUMMED(LogSummaryKind::ModuleFailed) << reason;
                info = "Loading of calibration data failed. " + reason;
                return false;
        }
    } catch (const QXException& e) {
        info = std::string("Loading of calibration data failed. ") + e.what();
        QX_LOG_SUMMED(LogSummaryKind::ModuleFailed) << info;
    }
    return false;
}

bool saveCalibrationBlob(const std::vector<std::uint8_t>& blob, std::uint32_t deviceTypeCode,
                         const std::string& kindWord, const std::string& deviceName,
                         std::string& info) {
    if (deviceTypeCode != 0) {
        QX_LOG_SUMMED(LogSummaryKind::ModuleSettingRefused)
            << "Saving of calibration data not supported for this device type.";
        return false;
    }
    try {
        const std::filesystem::path folder = calibrationFolder();
        std::error_code ec;
        // The error code keeps status from throwing. If the folder cannot be examined for another
        // reason than being absent, creation is skipped and replaceFile reports what goes wrong.
        if (std::filesystem::status(folder, ec).type() == std::filesystem::file_type::not_found) {
            createDirectories(folder);
        }
        // The name must stay the same as the one calibrationFilePath builds, or a later load would
        // not find the saved file.
        replaceFile(folder / (kindWord + "Calibration_" + deviceName + ".cal"), blob);
        QX_LOG_SUMMED(LogSummaryKind::ImpedanceCalibration) << "Saved calibration data.";
        return true;
    } catch (const QXException& e) {
        info = std::string("Saving of calibration data failed. ") + e.what();
        QX_LOG_SUMMED(LogSummaryKind::ModuleFailed) << info;
    }
    return false;
}

bool saveCalibrationFile(const CalibTraces& set, std::uint32_t deviceTypeCode,
                         const std::string& kindWord, const std::string& deviceName,
                         std::string& info) {
    // Tested here as well as in saveCalibrationBlob, so that an unsupported device builds no blob
    // and logs this reason rather than missing data.
    if (deviceTypeCode != 0) {
        QX_LOG_SUMMED(LogSummaryKind::ModuleSettingRefused)
            << "Saving of calibration data not supported for this device type.";
        return false;
    }
    std::vector<std::uint8_t> blob;
    writeCalibTraceBlob(set, blob);
    // info stays unchanged on this path; the caller sees false and the reason is in the log.
    if (blob.empty()) {
        QX_LOG_SUMMED(LogSummaryKind::ModuleFailed)
            << "No calibration data available. Will not create any calibration file.";
        return false;
    }
    return saveCalibrationBlob(blob, deviceTypeCode, kindWord, deviceName, info);
}

}  // namespace trlab
