// The PLL lock bits of STATUS/FLAGS/BINARY through the veRodove program and a simulated
// instrument in another process: the instrument reports no lock state; the server sets bit 20
// (PLL 0) and bit 21 (PLL 1) while an enabled PLL's recent errors stay small, and clears them
// when the PLL is disabled. The instrument's PLLs lock to the test signal, 500 Hz above their
// oscillators, only once they have gains.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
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
    // PLL `n` on signal input 1 with a fast detector (100 us, two stages).
    void listen(int n) {
        const std::string pll = "plls/" + std::to_string(n) + "/";
        EXPECT_EQ(ask(pll + "adcselect", "1"), "1");
        EXPECT_EQ(ask(pll + "timeconstant", "0.0001"), "0.000100");
        EXPECT_EQ(ask(pll + "order", "2"), "2");
    }
    // Gains that lock it within a few milliseconds: a loop of about 200 Hz.
    void lock(int n) {
        const std::string pll = "plls/" + std::to_string(n) + "/";
        EXPECT_EQ(ask(pll + "p", "7"), "7.00");
        EXPECT_EQ(ask(pll + "i", "4400"), "4399.84");
    }
};

TEST_F(LockBitsE2E, AnEnabledPllThatSettlesSetsItsLockBitUntilItIsDisabled) {
    ASSERT_NO_FATAL_FAILURE(start("5301", {"--signal", "1,1000500,0"}));
    EXPECT_EQ(lockBits(), 0);
    listen(0);
    listen(1);

    // Without gains the oscillator stays at 1 MHz and the phase slips: the errors the server
    // collects stay large while they keep coming.
    EXPECT_EQ(ask("plls/0/enable", "1"), "1");
    std::set<std::string> errors;
    EXPECT_TRUE(waitFor([&]() {
        errors.insert(get("plls/0/error"));
        return errors.size() >= 24;
    }));
    EXPECT_EQ(lockBits(), 0);
    EXPECT_EQ(get("oscs/0/freq"), "1000000.00000");

    lock(0);
    EXPECT_TRUE(waitFor([&]() { return lockBits() == kPll0Locked; })) << lockBits();
    lock(1);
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
