// Linked into every unit test program: HOME points at a private temporary folder (and the
// XDG folders are unset) for the whole run, so that nothing a test builds, an impedance
// module loading its calibration files for one, reads or writes the user's real files.

#include <gtest/gtest.h>

#include <optional>

#include "private_home.h"

namespace {

class PrivateHomeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { home_.emplace(); }
    void TearDown() override { home_.reset(); }

  private:
    std::optional<trlab::testing::PrivateHome> home_;
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new PrivateHomeEnvironment);

}  // namespace
