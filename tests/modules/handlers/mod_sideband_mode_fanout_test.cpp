/*
 * Checks that the modulation handler and the demodulator frequency handler agree on a sideband's
 * mode after a client write. Each handler first receives the client's value, and the handler may
 * keep a different one; shareModSidebandModes then passes the kept modes on to the other modules.
 * The tests observe the result as the sideband demodulator's frequency, which is the carrier plus
 * or minus the modulation frequency. A write is complete only after the sharing step, so the
 * fixture's helpers always end with it.
 */
#include "modules/handlers/mod_sideband_mode_fanout.h"

#include <gtest/gtest.h>

#include "modules/handlers/kt5_demod_freq_handler.h"
#include "modules/handlers/kt5_mod_handler.h"
#include "modules/module_param_ids.h"

namespace trlab {
namespace {

// Modulator 0 with its sideband demodulator 1: carrier demodulator 0 on oscillator 0 at
// 1000 Hz, sideband on oscillator 1 at 100 Hz, the modulator enabled.
class SidebandModeFanout : public ::testing::Test {
  protected:
    SidebandModeFanout() {
        // The handlers are created by their member initializers, which run before this body, so
        // both pointers are set here.
        modules = {modHandler, freqHandler};
        for (const auto& listed : modules) {
            ServerModuleBase& module = serverModule(*listed);
            module.setParamDouble(kModuleOscFreq, 0, 0, 1000.0);
            module.setParamDouble(kModuleOscFreq, 1, 1, 100.0);
            for (std::uint64_t d = 0; d < 2; ++d) {
                // Demodulator d listens to oscillator d at harmonic 1, so the frequencies enter
                // the sums below unscaled.
                module.setParamInt64(kModuleDemodOscSelect, d, 0, static_cast<std::int64_t>(d));
                module.setParamInt64(kModuleDemodHarmonic, d, 0, 1);
            }
            module.setParamBool(kModuleModEnable, 0, 0, true);
        }
    }

    // Only the modulation handler is told the mode. The frequency handler learns of the
    // consequence through the shared sideband modes.
    void setMode(std::int64_t mode) {
        modHandler->setParamInt64(kModuleModMode, 0, 0, mode);
        EXPECT_EQ(shareModSidebandModes(modules, 0), QX_SUCCESS);
    }
    // As the MODS callback does: every module gets the client's value, then the modes the
    // handler kept. Answers the handler's answer.
    std::int64_t writeSidebandMode(std::uint64_t modulator, std::uint64_t sideband,
                                   std::int64_t value) {
        std::int64_t kept = 0;
        for (const auto& module : modules) {
            // The frequency handler gets the raw value too and may hold one the modulation handler
            // refused, until the sharing step below corrects it.
            const std::int64_t answer =
                serverModule(*module)
                    .setParamInt64(kModuleModSidebandMode, modulator, sideband, value)
                    .second;
            // Only the modulation handler's answer counts as the kept mode, wherever it stands in
            // the list.
            if (module == modHandler) {
                kept = answer;
            }
        }
        EXPECT_EQ(shareModSidebandModes(modules, modulator), QX_SUCCESS);
        return kept;
    }
    // Index 1 is the sideband demodulator; the carrier is index 0.
    double sidebandFrequency() { return freqHandler->getParamDouble(kModuleDemodFreq, 1).second; }

    std::shared_ptr<Kt5ModHandler> modHandler = std::make_shared<Kt5ModHandler>("DEV1", 0, nullptr);
    std::shared_ptr<Kt5DemodFreqHandler> freqHandler =
        std::make_shared<Kt5DemodFreqHandler>("DEV1", 1, nullptr);
    ModuleList modules;
};

TEST_F(SidebandModeFanout, AmAndFmKeepTheFirstSidebandAboveTheCarrier) {
    for (std::int64_t mode : {0, 1}) {
        setMode(mode);
        // The client asks for 2, below the carrier, but AM and FM keep 1, so the frequency stays
        // 1000 + 100 = 1100 Hz.
        EXPECT_EQ(writeSidebandMode(0, 0, 2), 1) << mode;
        EXPECT_DOUBLE_EQ(sidebandFrequency(), 1100.0) << mode;
    }
}

TEST_F(SidebandModeFanout, ManualModeMovesTheSidebandAndAmPutsItBack) {
    setMode(2);
    // Manual mode accepts the 2, which subtracts the modulation frequency: 1000 - 100 = 900 Hz.
    EXPECT_EQ(writeSidebandMode(0, 0, 2), 2);
    EXPECT_DOUBLE_EQ(sidebandFrequency(), 900.0);
    // Back to AM: the handler resets the sideband above the carrier, and so does the frequency.
    setMode(0);
    // No sideband write happens here: the mode change alone must reach the frequency handler
    // through the sharing in setMode.
    EXPECT_DOUBLE_EQ(sidebandFrequency(), 1100.0);
}

TEST_F(SidebandModeFanout, AModeOutsideTheOptionsLeavesTheSidebandWhereTheRegisterHasIt) {
    setMode(2);
    EXPECT_EQ(writeSidebandMode(0, 0, 2), 2);
    // One value above and one below the options 0 to 2. The earlier 2 makes a kept mode
    // distinguishable from a reset to the initial 1.
    for (std::int64_t bad : {3, -2}) {
        EXPECT_EQ(writeSidebandMode(0, 0, bad), 2) << bad;
        EXPECT_DOUBLE_EQ(sidebandFrequency(), 900.0) << bad;
    }
}

TEST_F(SidebandModeFanout, AnotherModulatorsWriteChangesNothing) {
    setMode(2);
    // The write addresses modulator 1, so modulator 0 keeps its sideband above the carrier even
    // though manual mode would have allowed the move.
    EXPECT_EQ(writeSidebandMode(1, 0, 2), 0);
    EXPECT_DOUBLE_EQ(sidebandFrequency(), 1100.0);
}

}  // namespace
}  // namespace trlab
