// The simulated instrument's signal-input tables: what its packets hold, the power-on word and
// the range a word selects.
#include "sim/areas/sim_sigin_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace trlab {
namespace {

float floatAt(const std::vector<uint8_t>& bytes, size_t at) {
    float f = 0;
    std::memcpy(&f, bytes.data() + at, 4);
    return f;
}

TEST(SimSigInTables, PacketsCarryAscendingTablesPerInputAndCoupling) {
    // Reassemble the four tables from the 32 packets as the host numbers the entries.
    std::vector<float> values[4];
    std::vector<uint16_t> codes[4];
    for (uint32_t p = 0; p < 32; ++p) {
        const std::vector<uint8_t> packet = simGainRangePacket(p);
        ASSERT_EQ(packet.size(), kSimGainRangePacketLength);
        for (uint32_t j = 0; j < 8; ++j) {
            const float value = floatAt(packet, 24 * j);
            if (value != 0.0f) {
                uint16_t code = 0;
                std::memcpy(&code, packet.data() + 24 * j + 4, 2);
                values[(8 * p + j) >> 6].push_back(value);
                codes[(8 * p + j) >> 6].push_back(code);
                EXPECT_FLOAT_EQ(floatAt(packet, 24 * j + 8), 2.0f / value);
                EXPECT_EQ(floatAt(packet, 24 * j + 12), 1.0f);
            }
        }
    }
    for (int t = 0; t < 4; ++t) {
        ASSERT_EQ(values[t].size(), t % 2 == 0 ? 30u : 29u) << t;  // DC starts at 10 mV
        EXPECT_TRUE(std::is_sorted(values[t].begin(), values[t].end()));
        EXPECT_EQ(values[t].back(), 2.0f);
        EXPECT_EQ(codes[t].front() >> 8, (t >> 1) << 4 | (t & 1)) << t;  // input, selector
    }
    const std::vector<uint8_t> calibration = simCalibrationPacket(5);  // input 1, codes 64..
    ASSERT_EQ(calibration.size(), kSimCalibrationPacketLength);
    EXPECT_EQ(floatAt(calibration, 4 * 3), simCalibrationFactor(1, 67));
    for (uint32_t code = 0; code < 256; ++code) {
        EXPECT_NEAR(simCalibrationFactor(0, code), 1.0f, 0.005f);
    }
}

TEST(SimSigInTables, RangeOfAWordAndClipping) {
    // Power-on: 1.2 V on revisions 1 to 7, gain step 9 (about 1.17 V) on revision 0.
    EXPECT_FLOAT_EQ(simSigInRangeVolts(1, 0, simSigInPowerOnWord(1, 0)), 1.2f);
    EXPECT_EQ(simSigInPowerOnWord(1, 1) >> 23, 1u);  // the word names input 1
    EXPECT_NEAR(simSigInRangeVolts(0, 0, simSigInPowerOnWord(0, 0)), 1.17192, 0.005);
    // The device code decides; an unknown code or N = 0 is the widest range.
    EXPECT_FLOAT_EQ(simSigInRangeVolts(3, 0, 0x00AB000A), 0.1f);
    EXPECT_EQ(simSigInRangeVolts(3, 0, 0xFF), 2.0);
    EXPECT_EQ(simSigInRangeVolts(0, 1, 0x80), 2.0);
    EXPECT_EQ(simClipToRange(0.3, 0.1), 0.1);
    EXPECT_EQ(simClipToRange(-0.3, 0.1), -0.1);
    EXPECT_EQ(simClipToRange(0.05, 0.1), 0.05);
}

}  // namespace
}  // namespace trlab
