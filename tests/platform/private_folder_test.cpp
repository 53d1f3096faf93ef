// The private-folder check as both of its users see it: the runtime folder (the lock file's)
// and the device folder (the instruments' sockets) take or refuse the same folders.
#include "platform/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/instance_guard.h"
#include "platform/usb_device_folder.h"

namespace trlab {
namespace {

namespace fs = std::filesystem;

// Sets (or, given nothing, unsets) an environment variable for the object's lifetime.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class PrivateFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/verodove-private-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }
    // A directory of ours with exactly `mode` (the umask left out).
    fs::path folder(const std::string& name, mode_t mode) {
        const fs::path path = base_ / name;
        fs::create_directories(path);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    fs::path base_;
};

TEST_F(PrivateFolderTest, RuntimeAndDeviceFolderTakeOnlyFoldersPrivateToTheUser) {
    struct Case {
        const char* what;
        // Lays out the folder under test below base_ and returns its path.
        std::function<fs::path()> make;
        const char* refusal;  // nullptr: taken; else a word of the reason given
    };
    const bool root = ::geteuid() == 0;
    const Case cases[] = {
        {"missing, made 0700", [&] { return base_ / "new"; }, nullptr},
        {"own 0700", [&] { return folder("own", 0700); }, nullptr},
        {"own 0755 (others may read)", [&] { return folder("readable", 0755); }, nullptr},
        {"group-writable 0770", [&] { return folder("group", 0770); }, "writable"},
        {"group-writable 0720", [&] { return folder("group-w", 0720); }, "writable"},
        {"world-writable 0777", [&] { return folder("world", 0777); }, "writable"},
        {"world-writable 0702", [&] { return folder("other-w", 0702); }, "writable"},
        {"world-writable sticky 01777, as /tmp", [&] { return folder("sticky", 01777); },
         "writable"},
        // As root a folder handed to nobody; as anyone else the root folder.
        {"another user's",
         [&] {
             if (!root) {
                 return fs::path("/");
             }
             const fs::path path = folder("foreign", 0700);
             EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
             return path;
         },
         "another user"},
        {"symbolic link to an own 0700 folder",
         [&] {
             fs::create_directory_symlink(folder("target", 0700), base_ / "link");
             return base_ / "link";
         },
         "symbolic link"},
        {"dangling symbolic link",
         [&] {
             fs::create_directory_symlink(base_ / "nowhere", base_ / "dangling");
             return base_ / "dangling";
         },
         "symbolic link"},
        {"a plain file",
         [&] {
             std::ofstream(base_ / "file") << "x";
             return base_ / "file";
         },
         "not a directory"},
        {"below a plain file",
         [&] {
             std::ofstream(base_ / "file") << "x";
             return base_ / "file" / "sub";
         },
         "cannot create"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const fs::path path = c.make();
        const bool taken = c.refusal == nullptr;

        std::string error;
        EXPECT_EQ(EnsurePrivateFolder(path, error), taken) << error;
        if (!taken) {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
            EXPECT_NE(error.find(path.string()), std::string::npos) << error;
        }

        fs::path runtime;
        {
            ScopedEnv env("VERODOVE_RUNTIME_DIR", path.string());
            EXPECT_EQ(RuntimeFolder(runtime, error), taken) << error;
        }
        EXPECT_EQ(runtime, taken ? path : fs::path());

        fs::path device;
        {
            ScopedEnv env("VERODOVE_USB_DIR", path.string());
            EXPECT_EQ(UsbDeviceFolder(device), taken ? kUsbSuccess : kUsbErrorAccessDenied);
        }
        EXPECT_EQ(device, taken ? path : fs::path());

        if (taken) {
            struct stat info {};
            ASSERT_EQ(::lstat(path.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & (S_IWGRP | S_IWOTH), 0u);
        }
    }
}

// Without an own folder named, both look below $XDG_RUNTIME_DIR/veRodove: that folder is
// checked as well, so a writable one refuses the device folder inside it too.
TEST_F(PrivateFolderTest, TheSharedVeRodoveFolderBelowXdgRuntimeDirIsCheckedByBoth) {
    ScopedEnv xdg("XDG_RUNTIME_DIR", base_.string());
    ScopedEnv runtimeDir("VERODOVE_RUNTIME_DIR", std::nullopt);
    ScopedEnv usbDir("VERODOVE_USB_DIR", std::nullopt);
    folder("veRodove", 0777);
    fs::path runtime;
    std::string error;
    EXPECT_FALSE(RuntimeFolder(runtime, error));
    EXPECT_NE(error.find("writable"), std::string::npos) << error;
    fs::path device;
    EXPECT_EQ(UsbDeviceFolder(device), kUsbErrorAccessDenied);
    EXPECT_FALSE(fs::exists(base_ / "veRodove" / "usb"));

    ASSERT_EQ(::chmod((base_ / "veRodove").c_str(), 0700), 0);
    EXPECT_TRUE(RuntimeFolder(runtime, error)) << error;
    EXPECT_EQ(runtime, base_ / "veRodove");
    EXPECT_EQ(UsbDeviceFolder(device), kUsbSuccess);
    EXPECT_EQ(device, base_ / "veRodove" / "usb");

    // A device folder made writable later is refused on the next look.
    ASSERT_EQ(::chmod(device.c_str(), 0770), 0);
    EXPECT_EQ(UsbDeviceFolder(device), kUsbErrorAccessDenied);
}

}  // namespace
}  // namespace trlab
