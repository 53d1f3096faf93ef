// Test helper: a private temporary folder standing in for the user's home while it lives.
// HOME points at it and XDG_CONFIG_HOME / XDG_DATA_HOME are unset (so the $HOME fallbacks
// apply) until a test sets them; everything is restored and the folder removed at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/temp_folder.h"

namespace trlab::testing {

class PrivateHome {
  public:
    PrivateHome() {
        std::string pattern = (platform::tempFolder() / "verodove-home-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            root_ = pattern;
        }
        for (auto& saved : saved_) {
            const char* value = std::getenv(saved.name);
            if (value != nullptr) {
                saved.value = value;
            }
        }
        ::setenv("HOME", root_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
    }
    ~PrivateHome() {
        for (const auto& saved : saved_) {
            if (saved.value) {
                ::setenv(saved.name, saved.value->c_str(), 1);
            } else {
                ::unsetenv(saved.name);
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    const std::filesystem::path& root() const { return root_; }

  private:
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    std::filesystem::path root_;
    Saved saved_[3] = {{"HOME", {}}, {"XDG_CONFIG_HOME", {}}, {"XDG_DATA_HOME", {}}};
};

}  // namespace trlab::testing
