// The PLL lock bits of STATUS/FLAGS/BINARY through the veRodove program and a simulated
// instrument in another process: the instrument reports no lock state; the server sets bit 20
// (PLL 0) and bit 21 (PLL 1) while an enabled PLL's recent errors stay small, and clears them
// when the PLL is disabled.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "simulator_server_fixture.h"

namespace trlab::e2e {
namespace {

constexpr std::int64_t kLockBits = 0x300000;
constexpr std::int64_t kPll0Locked = 0x100000;
constexpr std::int64_t kPll1Locked = 0x200000;

class LockBitsE2E : public SimulatorServerE2E {
  protected:
    void start(const std::string& serial) {
        serial_ = serial;
        ASSERT_NO_FATAL_FAILURE(startSimulator({"--serial", serial}));
        startServer({"--debug", "1"});
        connectClient();
        ASSERT_TRUE(waitFor(
            [&]() {
                return server_->log().find("PushDeviceMessage: 'DEV" + serial + "', 1.") !=
                       std::string::npos;
            },
            std::chrono::seconds(40)))
            << server_->log();
    }

    // The value text of the line that `command` on `node` (below the device) answers.
    std::string ask(const std::string& node, const std::string& command) {
        std::string received;
        sendText(client_, "/dev" + serial_ + "/" + node + " " + command + "\n");
        if (!readUntil(client_, "\r\n", received)) {
            ADD_FAILURE() << node << " " << command << " -> " << received;
            return {};
        }
        const std::size_t colon = received.find(": ");
        return colon == std::string::npos ? received
                                          : received.substr(colon + 2, received.size() - colon - 4);
    }
    std::int64_t lockBits() { return std::stoll(ask("status/flags/binary", "?")) & kLockBits; }

    std::string serial_;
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
