/*
 * Checks where the folder of device sockets lies, which folders are refused, and how devices in it
 * are listed and opened. Each test works in a temporary folder of its own, to which it points the
 * environment variables or the socket calls directly. Listening sockets stand in for instruments:
 * a name counts as a live device only while something listens on it.
 */
#include "platform/usb_device_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/usb_driver.h"

namespace trlab {
namespace {

namespace fs = std::filesystem;

class UsbDeviceFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/verodove-usbfolder-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        ::unsetenv("VERODOVE_USB_DIR");
        for (int fd : fds_) {
            ::close(fd);
        }
        // With an error code remove_all does not throw, so a failed clean-up cannot fail the test.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Keeps the descriptor for TearDown, so the device stays live for the whole test.
    int listen(const fs::path& folder, const std::string& name) {
        const int fd = UsbListenDeviceSocket(folder, name);
        if (fd >= 0) {
            fds_.push_back(fd);
        }
        return fd;
    }
    fs::path root_;
    std::vector<int> fds_;
};

TEST_F(UsbDeviceFolderTest, ExplicitFolderIsCreatedPrivateAndListsSocketsInNameOrder) {
    const fs::path dir = root_ / "a" / "usb";
    ::setenv("VERODOVE_USB_DIR", dir.c_str(), 1);
    fs::path folder;
    std::string error;
    ASSERT_EQ(UsbDeviceFolder(folder, error), kUsbSuccess) << error;
    EXPECT_EQ(folder, dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Only the owner may enter: the mask keeps the nine permission bits, and 0700 leaves none for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ASSERT_GE(listen(folder, "kt5-2"), 0);
    ASSERT_GE(listen(folder, "kt5-10"), 0);
    std::ofstream(folder / "not-a-socket") << "x";
    std::vector<std::string> paths;
    ASSERT_EQ(UsbEnumerateDevices(paths), kUsbSuccess);
    // The order is by characters, not by number: '1' sorts before '2', so kt5-10 comes first. The
    // regular file is left out.
    EXPECT_EQ(paths, (std::vector<std::string>{"kt5-10", "kt5-2"}));
}

TEST_F(UsbDeviceFolderTest, OpensOnlyExactPlainNamesOfLiveSockets) {
    ::setenv("VERODOVE_USB_DIR", root_.c_str(), 1);
    ASSERT_GE(listen(root_, "dev"), 0);
    std::ofstream(root_ / "file") << "x";
    UsbError error = kUsbSuccess;
    EXPECT_NE(UsbOpenDevice("dev", error), nullptr);
    EXPECT_EQ(error, kUsbSuccess);
    // Covers a different case, a mere prefix, an empty name, path parts and an existing file that
    // is no socket; all give the same "not found" error.
    for (const char* bad : {"DEV", "de", "", ".", "..", "../dev", "sub/dev", "file"}) {
        EXPECT_EQ(UsbOpenDevice(bad, error), nullptr) << bad;
        EXPECT_EQ(error, kUsbErrorFileNotFound) << bad;
    }
    // A socket nobody listens on any more is a stale entry, not a device.
    const int stale = UsbListenDeviceSocket(root_, "stale");
    // Closing the listener leaves its entry in the folder, so the name is still found but the
    // connection is refused.
    ASSERT_GE(stale, 0);
    ::close(stale);
    EXPECT_EQ(UsbOpenDevice("stale", error), nullptr);
    EXPECT_EQ(error, kUsbErrorDeviceNotConnected);
}

TEST_F(UsbDeviceFolderTest, AnInstrumentThatNeverAcceptsCannotHangTheHost) {
    ASSERT_GE(listen(root_, "stuck"), 0);
    std::vector<int> held;
    UsbError error = kUsbSuccess;
    // Connections that nobody accepts fill the listener's queue. The next connect must then return
    // an error instead of blocking, well before 32 attempts.
    for (int i = 0; i < 32 && error == kUsbSuccess; ++i) {
        const int fd = UsbConnectDeviceSocket(root_, "stuck", error);
        if (fd >= 0) {
            held.push_back(fd);
        }
    }
    EXPECT_EQ(error, kUsbErrorDeviceNotConnected);
    EXPECT_LT(held.size(), 32u);
    for (int fd : held) {
        ::close(fd);
    }
}

TEST_F(UsbDeviceFolderTest, FolderPathsLongerThanASocketAddressStillWork) {
    fs::path deep = root_;
    // A Unix socket address holds 108 bytes of path on Linux, so 150 is beyond it even before the
    // device name is added.
    while (deep.string().size() < 150) {
        deep /= "a-rather-long-folder-name";
    }
    fs::create_directories(deep);
    ::chmod(deep.c_str(), 0700);
    ASSERT_GE(listen(deep, "dev"), 0);
    UsbError error = kUsbSuccess;
    const int fd = UsbConnectDeviceSocket(deep, "dev", error);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(error, kUsbSuccess);
    if (fd >= 0) {
        ::close(fd);
    }
}

TEST_F(UsbDeviceFolderTest, RuntimeFolderFallbackAndForeignFoldersAreRefused) {
    ::unsetenv("VERODOVE_USB_DIR");
    const char* oldXdg = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = oldXdg != nullptr ? oldXdg : "";
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    fs::path folder;
    std::string error;
    EXPECT_EQ(UsbDeviceFolder(folder, error), kUsbSuccess) << error;
    EXPECT_EQ(folder, root_ / "veRodove" / "usb");

    // A folder that is not ours (or not a directory) is refused.
    const fs::path foreign = root_ / "foreign";
    fs::create_directories(foreign);
    // Only root can give a folder away, so a root run hands one to another user. Any other run
    // uses "/", which belongs to root.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    ::setenv("VERODOVE_USB_DIR", root ? foreign.c_str() : "/", 1);
    EXPECT_EQ(UsbDeviceFolder(folder, error), kUsbErrorAccessDenied);
    // The earlier success had filled this path; a refusal must clear it, so that no caller goes on
    // with the old folder.
    EXPECT_TRUE(folder.empty());
    // The link leads to a folder this process owns, so foreign ownership cannot be the reason for
    // this refusal.
    fs::create_directory_symlink(root_ / "veRodove", root_ / "link");
    ::setenv("VERODOVE_USB_DIR", (root_ / "link").c_str(), 1);
    EXPECT_EQ(UsbDeviceFolder(folder, error), kUsbErrorAccessDenied);

    if (saved.empty()) {
        ::unsetenv("XDG_RUNTIME_DIR");
    } else {
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    }
}

}  // namespace
}  // namespace trlab
