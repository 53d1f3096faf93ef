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
#include <stdexcept>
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
            error.clear();
            EXPECT_EQ(UsbDeviceFolder(device, error), taken ? kUsbSuccess : kUsbErrorAccessDenied);
        }
        EXPECT_EQ(device, taken ? path : fs::path());

        // Both users' failures say why the folder was refused.
        if (!taken) {
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
            ScopedEnv env("VERODOVE_RUNTIME_DIR", path.string());
            try {
                InstanceGuard guard;
                ADD_FAILURE() << "the guard took a refused folder";
            } catch (const std::runtime_error& failure) {
                const std::string what = failure.what();
                EXPECT_EQ(what.rfind("Unable to create mutex", 0), 0u) << what;
                EXPECT_NE(what.find(c.refusal), std::string::npos) << what;
                EXPECT_NE(what.find(path.string()), std::string::npos) << what;
            }
        }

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
    error.clear();
    EXPECT_EQ(UsbDeviceFolder(device, error), kUsbErrorAccessDenied);
    EXPECT_NE(error.find((base_ / "veRodove").string() + " is writable"), std::string::npos)
        << error;
    EXPECT_FALSE(fs::exists(base_ / "veRodove" / "usb"));

    ASSERT_EQ(::chmod((base_ / "veRodove").c_str(), 0700), 0);
    EXPECT_TRUE(RuntimeFolder(runtime, error)) << error;
    EXPECT_EQ(runtime, base_ / "veRodove");
    EXPECT_EQ(UsbDeviceFolder(device, error), kUsbSuccess) << error;
    EXPECT_EQ(device, base_ / "veRodove" / "usb");

    // A device folder made writable later is refused on the next look.
    ASSERT_EQ(::chmod(device.c_str(), 0770), 0);
    error.clear();
    EXPECT_EQ(UsbDeviceFolder(device, error), kUsbErrorAccessDenied);
    EXPECT_NE(error.find(device.string() + " is writable"), std::string::npos) << error;
}

// Which folder each takes from the environment: its own variable first, else the base
// folder ($XDG_RUNTIME_DIR/veRodove, else /tmp/veRodove-<uid>, which this test leaves alone:
// it belongs to the user's servers), the device folder as "usb" in it. An empty variable counts
// as unset.
TEST_F(PrivateFolderTest, EachVariableChoosesItsFolderAndTheRestFallBackToTheBaseFolder) {
    struct Case {
        const char* what;
        std::optional<std::string> runtimeDir, usbDir, xdg;
        fs::path runtime, device;
    };
    const std::string own = (base_ / "own").string();
    const std::string usb = (base_ / "usb").string();
    const std::string xdg = base_.string();
    const Case cases[] = {
        {"own variables empty", "", "", xdg, base_ / "veRodove", base_ / "veRodove" / "usb"},
        {"XDG only", std::nullopt, std::nullopt, xdg, base_ / "veRodove",
         base_ / "veRodove" / "usb"},
        {"own runtime folder", own, std::nullopt, xdg, own, base_ / "veRodove" / "usb"},
        {"own device folder", std::nullopt, usb, xdg, base_ / "veRodove", usb},
        {"both own", own, usb, std::nullopt, own, usb},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv runtimeDir("VERODOVE_RUNTIME_DIR", c.runtimeDir);
        ScopedEnv usbDir("VERODOVE_USB_DIR", c.usbDir);
        ScopedEnv xdgDir("XDG_RUNTIME_DIR", c.xdg);
        fs::path runtime;
        fs::path device;
        std::string error;
        EXPECT_TRUE(RuntimeFolder(runtime, error)) << error;
        EXPECT_EQ(runtime, c.runtime);
        EXPECT_EQ(UsbDeviceFolder(device, error), kUsbSuccess) << error;
        EXPECT_EQ(device, c.device);
    }
}

}  // namespace
}  // namespace trlab
