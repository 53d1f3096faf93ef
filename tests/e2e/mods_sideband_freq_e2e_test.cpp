// The sideband demodulators of a modulator through the veRodove program and a simulated
// instrument: DEMODS/n/FREQ shows each sideband where the modulator's register block puts it,
// carrier plus or minus the modulation frequency, also when a client writes a sideband mode
// the modulator refuses (AM and FM keep sideband 0 above the carrier) and when MODE goes back
// from manual to AM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "device_session_fixture.h"

namespace trlab::e2e {
namespace {

constexpr double kCarrier = 1e6;  // oscillator 0 at power-on
constexpr double kModulation = 1e4;

class ModsSidebandFreqE2E : public DeviceSessionE2E {
  protected:
    // The device is listed before its groups are built: wait for the modulators.
    void waitForModulators() {
        ASSERT_TRUE(waitFor([&]() {
            const std::vector<std::string> names = list("mods/0");
            return std::find(names.begin(), names.end(), "ENABLE") != names.end();
        })) << server_->log();
    }

    // Waits until a double node reads `expected`.
    void waitForValue(const std::string& node, double expected) {
        std::string value;
        EXPECT_TRUE(waitFor([&]() {
            value = get(node);
            return !value.empty() && std::abs(std::stod(value) - expected) < 1e-3;
        })) << node
            << " = " << value << ", expected " << expected;
    }
};

TEST_F(ModsSidebandFreqE2E, SidebandFrequenciesFollowTheModesTheModulatorKeeps) {
    ASSERT_NO_FATAL_FAILURE(start("5311"));
    ASSERT_NO_FATAL_FAILURE(waitForModulators());
    set("oscs/1/freq", "10000");
    EXPECT_EQ(set("mods/0/enable", "1"), "1");
    waitForValue("demods/1/freq", kCarrier + kModulation);
    waitForValue("demods/2/freq", kCarrier - kModulation);

    // AM keeps sideband 0 above the carrier: the write is answered with the mode it has, and
    // the demodulator stays where the register block puts it.
    EXPECT_EQ(set("mods/0/sidebands/0/mode", "2"), "1");
    EXPECT_EQ(set("mods/0/sidebands/1/mode", "1"), "2");
    set("oscs/1/freq", "20000");
    waitForValue("demods/1/freq", kCarrier + 2 * kModulation);
    waitForValue("demods/2/freq", kCarrier - 2 * kModulation);

    // Manual mode moves sideband 0 below the carrier ...
    EXPECT_EQ(set("mods/0/mode", "2"), "2");
    EXPECT_EQ(set("mods/0/sidebands/0/mode", "2"), "2");
    waitForValue("demods/1/freq", kCarrier - 2 * kModulation);
    // ... and AM puts it back above.
    EXPECT_EQ(set("mods/0/mode", "0"), "0");
    EXPECT_EQ(get("mods/0/sidebands/0/mode"), "1");
    waitForValue("demods/1/freq", kCarrier + 2 * kModulation);
}

}  // namespace
}  // namespace trlab::e2e
