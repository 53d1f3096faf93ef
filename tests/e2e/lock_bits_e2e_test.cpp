// The PLL lock bits of STATUS/FLAGS/BINARY through the veRodove program and a simulated
// instrument in another process: the instrument reports no lock state; the server sets bit 20
// (PLL 0) and bit 21 (PLL 1) while an enabled PLL's recent errors stay small, and clears them
// when the PLL is disabled.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device_session_fixture.h"

namespace trlab::e2e {
namespace {

constexpr std::int64_t kLockBits = 0x300000;
constexpr std::int64_t kPll0Locked = 0x100000;
constexpr std::int64_t kPll1Locked = 0x200000;

class LockBitsE2E : public DeviceSessionE2E {
  protected:
    std::int64_t lockBits() { return std::stoll(get("status/flags/binary")) & kLockBits; }
};

TEST_F(LockBitsE2E, AnEnabledPllThatSettlesSetsItsLockBitUntilItIsDisabled) {
    ASSERT_NO_FATAL_FAILURE(start("5301"));
    EXPECT_EQ(lockBits(), 0);

    EXPECT_EQ(ask("plls/0/enable", "1"), "1");
    EXPECT_TRUE(waitFor([&]() { return lockBits() == kPll0Locked; })) << lockBits();
    EXPECT_EQ(ask("plls/1/enable", "1"), "1");
    EXPECT_TRUE(waitFor([&]() { return lockBits() == (kPll0Locked | kPll1Locked); }))
        << lockBits();

    EXPECT_EQ(ask("plls/0/enable", "0"), "0");
    EXPECT_TRUE(waitFor([&]() { return lockBits() == kPll1Locked; })) << lockBits();
    // A client's write of the word only republishes the server's.
    EXPECT_EQ(std::stoll(ask("status/flags/binary", "0")) & kLockBits, kPll1Locked);
    EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace trlab::e2e
