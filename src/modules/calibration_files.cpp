/*
 * Loads and saves the calibration file of a device in the user's settings folder. Both directions
 * are open to device type code 0 alone and build the same path from the kind word and the device
 * name. Loading delivers the raw bytes without parsing them; saving turns a set into a blob, or
 * takes a finished one, and replaces the file in one step. The inner helpers report through
 * results or QXException, and the public load and save functions turn these into log messages and
 * false. The info text is filled when a QXException was caught; other failures leave it alone.
 */
#include "modules/calibration_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "foundations/logging.h"
#include "foundations/qx_exception.h"
#include "modules/calibration_blob.h"
#include "modules/qx_folder.h"

namespace trlab {
namespace {

std::string lowerCase(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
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
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor to the caller and leaves -1 behind, so the destructor no longer closes
    // it.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// Reads the whole regular file; false with errno's text in error otherwise.
enum class ReadResult { Read, Missing, Empty, Failed };
// Bytes reach out only after a complete read, so other results leave it unchanged. Missing covers
// each failure to open as well as paths that are not regular files; error is set for Failed alone.
ReadResult readWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& out,
                         std::string& error) {
    // O_NONBLOCK keeps the open from waiting when the path is a FIFO without a writer; the check
    // for a regular file then rejects it.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        return ReadResult::Missing;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return ReadResult::Missing;
    }
    if (info.st_size <= 0) {
        return ReadResult::Empty;
    }
    // The size is taken once. Bytes appended later are not read, and a file that shrinks meanwhile
    // ends in Failed.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        // A signal may interrupt the call before any data arrived; the read is then simply
        // repeated.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? systemError(errno) : "the file ended early";
            return ReadResult::Failed;
        }
        done += static_cast<std::size_t>(n);
    }
    out = std::move(bytes);
    return ReadResult::Read;
}

// One write may take fewer bytes than asked, so the loop goes on from where it stopped until all
// are written. An empty vector writes nothing and succeeds.
void writeAll(int fd, const std::vector<std::uint8_t>& bytes, const std::string& what) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 sets no errno, so EIO stands in to give the message a reason.
        if (n <= 0) {
            QX_THROW(QXException("Could not write " + what + ": " +
                                 systemError(n < 0 ? errno : EIO)));
        }
        done += static_cast<std::size_t>(n);
    }
}

// Writes the bytes to a new file beside target and renames it over target; the temporary
// file is removed on any failure, so target is either the old or the complete new file.
void replaceFile(const std::filesystem::path& target, const std::vector<std::uint8_t>& bytes) {
    const std::string what = "'" + target.string() + "'";
    // The temporary file lies in the target's folder because rename cannot cross file systems.
    // mkostemp creates it with access for the owner alone, and the replaced file takes over these
    // permissions.
    std::string temporary = target.string() + ".XXXXXX";
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        QX_THROW(QXException("Could not create a file beside " + what + ": " +
                             systemError(errno)));
    }
    try {
        writeAll(fd.get(), bytes, what);
        // The data must be on the disk before the rename; otherwise a crash could leave the
        // target's name on a file with missing contents.
        if (::fsync(fd.get()) != 0) {
            QX_THROW(QXException("Could not write " + what + ": " + systemError(errno)));
        }
        // Closed by hand because close can report a late write error, which a destructor could not
        // pass on. Releasing first prevents a second close of a number that may already belong to
        // another file.
        if (::close(fd.release()) != 0) {
            QX_THROW(QXException("Could not write " + what + ": " + systemError(errno)));
        }
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            QX_THROW(QXException("Could not replace " + what + ": " + systemError(errno)));
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        // The original exception goes on to the caller once the temporary file is gone.
        throw;
    }
}

}  // namespace

std::filesystem::path calibrationFolder() {
    return std::filesystem::path(QXFolder::getQXFolder(QXFolder::UserSetting)) / "Tessaro Labs" /
           "Corvane" / "veRodove";
}

// The kind word "User" and the device "dev1" give "UserCalibration_dev1.cal". saveCalibrationBlob
// builds the same name itself, so a change here has to be made there too, or saved files will not
// be found again.
std::filesystem::path calibrationFilePath(const std::string& kindWord,
                                          const std::string& deviceName) {
    return calibrationFolder() / (kindWord + "Calibration_" + deviceName + ".cal");
}

// True means that out holds the file's bytes. Code 1 is refused with a warning, other non-zero
// codes silently.
bool loadCalibrationFile(std::vector<std::uint8_t>& out, std::uint32_t deviceTypeCode,
                         const std::string& kindWord, const std::string& deviceName,
                         std::string& info) {
    if (deviceTypeCode == 1) {
        QX_LOG(logging::warning) << "Loading of calibration data not supported for this device type.";
        return false;
    }
    if (deviceTypeCode != 0) {
        return false;
    }
    try {
        // Looking up the settings folder can throw, which is why the path is built inside the try
        // block.
        const std::filesystem::path path = calibrationFilePath(kindWord, deviceName);
        std::string error;
        switch (readWholeFile(path, out, error)) {
            case ReadResult::Read:
                return true;
            case ReadResult::Missing:
                QX_LOG(logging::status) << "No " << lowerCase(kindWord)
                                        << " impedance calibration data found in "
                                        << path.string();
                return false;
            case ReadResult::Empty:
                QX_LOG(logging::error) << "File " << path.string() << " is empty.";
                return false;
            case ReadResult::Failed:
                QX_LOG(logging::error) << "File " << path.string() << " could not be read: "
                                       << error;
                return false;
        }
    } catch (const QXException& e) {
        info = std::string("Loading of calibration data failed. ") + e.what();
        logging::logText(logging::error, info);
    }
    return false;
}

// Stores the bytes as given, without checking them. Failures to create the folder or write the
// file arrive as QXException and end in info, the log and false.
bool saveCalibrationBlob(const std::vector<std::uint8_t>& blob, std::uint32_t deviceTypeCode,
                         const std::string& kindWord, const std::string& deviceName,
                         std::string& info) {
    if (deviceTypeCode != 0) {
        QX_LOG(logging::warning) << "Saving of calibration data not supported for this device type.";
        return false;
    }
    try {
        const std::filesystem::path folder = calibrationFolder();
        std::error_code ec;
        // The folder is created, with its write test, only when it does not exist. For an existing
        // folder that cannot be written to, replaceFile reports the failure. The error code
        // overload keeps status from throwing an exception that the handler below would not catch.
        if (std::filesystem::status(folder, ec).type() == std::filesystem::file_type::not_found) {
            createDirectories(folder);
        }
        replaceFile(folder / (kindWord + "Calibration_" + deviceName + ".cal"), blob);
        QX_LOG(logging::status) << "Saved calibration data.";
        return true;
    } catch (const QXException& e) {
        info = std::string("Saving of calibration data failed. ") + e.what();
        logging::logText(logging::error, info);
    }
    return false;
}

bool saveCalibrationFile(const CalibTraces& set, std::uint32_t deviceTypeCode,
                         const std::string& kindWord, const std::string& deviceName,
                         std::string& info) {
    // Checked before the set is converted, and again in saveCalibrationBlob, which can also be
    // called directly.
    if (deviceTypeCode != 0) {
        QX_LOG(logging::warning) << "Saving of calibration data not supported for this device type.";
        return false;
    }
    std::vector<std::uint8_t> blob;
    writeCalibTraceBlob(set, blob);
    // An empty blob means there is nothing to store; a file from an earlier save stays in place.
    if (blob.empty()) {
        QX_LOG(logging::error)
            << "No calibration data available. Will not create any calibration file.";
        return false;
    }
    return saveCalibrationBlob(blob, deviceTypeCode, kindWord, deviceName, info);
}

}  // namespace trlab
