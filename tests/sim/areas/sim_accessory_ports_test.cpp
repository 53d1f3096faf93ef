// The simulated accessory ports' transimpedance amplifier as the current path sees it: the
// gain its channel words stand for, and that only settings it has taken over count.
#include "sim/areas/sim_accessory_ports.h"

#include <gtest/gtest.h>

namespace trlab {
namespace {

TEST(SimAccessoryPorts, TransimpedanceGainOfTheChannelWords) {
    struct Case {
        uint32_t currentGainWord;
        uint32_t voltageGainWord;
        double gain;
    };
    for (const Case& c : {Case{0, 1, 1e2}, Case{1, 1, 1e3}, Case{4, 1, 1e6}, Case{6, 1, 1e8},
                          Case{7, 1, 1e8}, Case{0xFFFFFFFF, 1, 1e8}, Case{1, 0, 1e4},
                          Case{3, 5, 1e5}, Case{6, 0, 1e9}}) {
        EXPECT_EQ(SimTransimpedanceGain(c.currentGainWord, c.voltageGainWord), c.gain)
            << c.currentGainWord << " " << c.voltageGainWord;
    }
}

TEST(SimAccessoryPorts, ChannelGainFollowsTheSettingsTakenOver) {
    SimAccessoryPorts ports(3, {SimAccessory::kTransimpedanceAmp, SimAccessory::kCurrentAmp});
    EXPECT_EQ(ports.transimpedanceGain(0, 0), 1e3);  // power-on: 1 k, x1
    EXPECT_EQ(ports.transimpedanceGain(0, 1), 1e3);
    EXPECT_EQ(ports.transimpedanceGain(0, 2), std::nullopt);
    EXPECT_EQ(ports.transimpedanceGain(1, 0), std::nullopt);  // a current amplifier
    EXPECT_EQ(ports.transimpedanceGain(2, 0), std::nullopt);  // nothing plugged
    EXPECT_EQ(ports.transimpedanceGain(3, 0), std::nullopt);  // no such port

    // Staged settings change nothing until the amplifier takes them over.
    ASSERT_TRUE(ports.write(0, 2, 3));
    ASSERT_TRUE(ports.write(0, 7, 0));
    EXPECT_EQ(ports.transimpedanceGain(0, 0), 1e3);
    ports.update();
    EXPECT_EQ(ports.transimpedanceGain(0, 0), 1e5);
    EXPECT_EQ(ports.transimpedanceGain(0, 1), 1e4);  // channel 1: 1 k, x10

    // Replugging starts from the power-on settings again.
    ports.plug(0, SimAccessory::kNone);
    EXPECT_EQ(ports.transimpedanceGain(0, 0), std::nullopt);
    ports.plug(0, SimAccessory::kTransimpedanceAmp);
    EXPECT_EQ(ports.transimpedanceGain(0, 0), 1e3);
}

}  // namespace
}  // namespace trlab
