/*
 * Checks a modulator handler that turns modulation settings into writes to demodulator, output
 * mixer and modulator nodes. Settings and device reports come in through the typed parameter
 * setters, are stored or corrected according to the mode, and leave when the handler updates its
 * device nodes, provided the modulator is enabled. The fixture records those writes and renders
 * them as text lines, so tests can compare both order and values. Other tests read settings back
 * directly, send reports that belong to another modulator, and check which node paths a handler
 * lists.
 */
#include "modules/handlers/kt5_mod_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "device/bringup/feature_list.h"
#include "feature_list_image.h"
#include "modules/handlers/mod_bessel_table.h"
#include "modules/module_log.h"
#include "modules/module_param_ids.h"
#include "modules/recording_node_wrapper.h"

namespace trlab {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Values written to the mode parameter. The raw mode repeats them while the modulator is enabled
// and is -1 while it is off.
constexpr std::uint64_t kAm = 0;
constexpr std::uint64_t kFm = 1;
constexpr std::uint64_t kManual = 2;

// One modulator's handler with a recording handle for every node it lists.
class ModHandlerTest : public ::testing::Test {
  protected:
    explicit ModHandlerTest(std::uint64_t modulator = 0)
        : handler(std::make_shared<Kt5ModHandler>("DEV7", modulator, nullptr)) {
        // The map is made from the handler's own path list, so a write to an unlisted node would
        // have no recording handle here.
        handler->setNodeWrapperMap(testing::recordingMap(handler->getNodePaths(), log));
    }

    void setMode(std::int64_t mode) { handler->setParamInt64(kModuleModMode, n(), 0, mode); }
    void enable(bool on = true) { handler->setParamBool(kModuleModEnable, n(), n(), on); }
    std::uint64_t n() const { return handler->instanceIndex(); }

    // The writes of one updateDeviceNodes as "PATH=value" (bools and integers as integers).
    std::vector<std::string> update() {
        // Cleared first, so the lines cover this update only and an empty result means nothing was
        // pending.
        log.clear();
        handler->updateDeviceNodes();
        std::vector<std::string> lines;
        for (const auto& write : log) {
            const std::string value =
                write.kind == "double" ? formatDouble(write.number) : std::to_string(write.integer);
            lines.push_back(write.path.substr(std::string("/DEV7/").size()) + "=" + value);
        }
        return lines;
    }
    // The value written to one node by the last update(), or "-" when none was.
    std::string written(const std::vector<std::string>& lines, const std::string& node) {
        // The '=' in the prefix keeps a node from matching a longer one, such as AMPLITUDES/1
        // against AMPLITUDES/10.
        for (const auto& line : lines) {
            if (line.rfind(node + "=", 0) == 0) {
                return line.substr(node.size() + 1);
            }
        }
        return "-";
    }
    static std::string formatDouble(double v) {
        char text[32];
        // Nine significant digits hide rounding noise, so results can be compared with short
        // literals such as 0.0025.
        std::snprintf(text, sizeof text, "%.9g", v);
        return text;
    }

    std::vector<testing::NodeWrite> log;
    std::shared_ptr<Kt5ModHandler> handler;
};

TEST(ModHandlerConstruction, InitialSettingsOfModulatorOne) {
    // Several defaults depend on the modulator number: modulator 1 starts on output 2 and input 1,
    // where modulator 0 starts on output 1 and input 0.
    Kt5ModHandler handler("DEV7", 1, nullptr);
    EXPECT_EQ(handler.getModuleType(), "KT5mod");
    EXPECT_FALSE(handler.isEnabled());
    EXPECT_EQ(handler.getParamInt64(kModuleModOutput, 0), (ModuleInt64{false, 2}));
    EXPECT_EQ(handler.getParamInt64(kModuleModMode, 0).second, 0);
    // Both sidebands share input and oscillator, but the first starts as C + M (1) and the second
    // as C - M (2).
    for (std::uint64_t s : {0, 1}) {
        EXPECT_EQ(handler.getParamInt64(kModuleModSidebandInputSelect, s).second, 1);
        EXPECT_EQ(handler.getParamInt64(kModuleModSidebandOscSelect, s).second, 1);
        EXPECT_EQ(handler.getParamInt64(kModuleModSidebandMode, s).second, s == 0 ? 1 : 2);
    }
    EXPECT_EQ(handler.getParamInt64(kModuleModCarrierInputSelect, 0).second, 1);
    EXPECT_EQ(handler.getParamInt64(kModuleModCarrierOscSelect, 0).second, 0);
    EXPECT_DOUBLE_EQ(handler.getParamDouble(kModuleModIndex, 0).second, 0.1);
    // For index 0.1 the ratio is J1(0.1) / J0(0.1) = 0.0499375 / 0.9975016 = 0.0500626.
    EXPECT_NEAR(handler.besselRatio(), 0.0500626, 1e-7);
}

TEST_F(ModHandlerTest, DisabledHandlerWritesNothing) {
    // The mode change is kept as a setting, but nothing reaches the device while the modulator is
    // disabled.
    setMode(kFm);
    EXPECT_THAT(update(), IsEmpty());
}

TEST_F(ModHandlerTest, EnablingInAmWritesEverythingPendingOnce) {
    enable();
    // ElementsAre fixes the order as well: demodulators, then output mixers, then the modulator's
    // own nodes. A new handler has its values pending even where they are still the defaults.
    // INDEX and FREQDEV are not among the writes in AM.
    EXPECT_THAT(
        update(),
        ElementsAre(
            "DEMODS/0/OSCSELECT=0", "DEMODS/1/OSCSELECT=1", "DEMODS/2/OSCSELECT=1",
            "DEMODS/0/HARMONIC=1", "DEMODS/1/HARMONIC=1", "DEMODS/2/HARMONIC=1",
            "DEMODS/0/ADCSELECT=0", "DEMODS/1/ADCSELECT=0", "DEMODS/2/ADCSELECT=0",
            "DEMODS/0/PHASESHIFT=0", "DEMODS/1/PHASESHIFT=0", "DEMODS/2/PHASESHIFT=0",
            "DEMODS/0/ORDER=3", "DEMODS/1/ORDER=3", "DEMODS/2/ORDER=3",
            "DEMODS/0/TIMECONSTANT=0.01016", "DEMODS/1/TIMECONSTANT=0.01016",
            "DEMODS/2/TIMECONSTANT=0.01016",
            // Each AM sideband carries half of the sideband amplitude.
            "SIGOUTS/0/AMPLITUDES/0=0.1", "SIGOUTS/0/AMPLITUDES/1=0.0025",
            "SIGOUTS/0/AMPLITUDES/2=0.0025", "SIGOUTS/0/ENABLES/0=0", "SIGOUTS/0/ENABLES/1=0",
            "SIGOUTS/0/ENABLES/2=0", "SIGOUTS/1/ENABLES/0=0", "SIGOUTS/1/ENABLES/1=0",
            "SIGOUTS/1/ENABLES/2=0", "MODS/0/CARRIER/OSCSELECT=0", "MODS/0/SIDEBANDS/0/OSCSELECT=1",
            "MODS/0/SIDEBANDS/1/OSCSELECT=1", "MODS/0/CARRIER/HARMONIC=1",
            "MODS/0/SIDEBANDS/0/HARMONIC=1", "MODS/0/SIDEBANDS/1/HARMONIC=1",
            "MODS/0/CARRIER/INPUTSELECT=0", "MODS/0/SIDEBANDS/0/INPUTSELECT=0",
            "MODS/0/SIDEBANDS/1/INPUTSELECT=0", "MODS/0/CARRIER/PHASESHIFT=0",
            "MODS/0/SIDEBANDS/0/PHASESHIFT=0", "MODS/0/SIDEBANDS/1/PHASESHIFT=0",
            "MODS/0/CARRIER/ORDER=3", "MODS/0/SIDEBANDS/0/ORDER=3", "MODS/0/SIDEBANDS/1/ORDER=3",
            "MODS/0/CARRIER/TIMECONSTANT=0.01016", "MODS/0/SIDEBANDS/0/TIMECONSTANT=0.01016",
            "MODS/0/SIDEBANDS/1/TIMECONSTANT=0.01016", "MODS/0/CARRIER/AMPLITUDE=0.1",
            "MODS/0/SIDEBANDS/0/AMPLITUDE=0.005", "MODS/0/SIDEBANDS/1/AMPLITUDE=0.005",
            "MODS/0/CARRIER/ENABLE=0", "MODS/0/SIDEBANDS/0/ENABLE=0",
            "MODS/0/SIDEBANDS/1/ENABLE=0"));
    EXPECT_THAT(update(), IsEmpty());
    enable(false);
    handler->setParamDouble(kModuleModCarrierAmplitude, 0, 0, 0.3);
    EXPECT_THAT(update(), IsEmpty());
}

// range is the output's RANGE value; amplitudes go to the mixer as a fraction of it. Expected
// values are texts as update() renders them.
struct MixerCase {
    const char* name;
    std::int64_t mode;
    std::int64_t output;
    double range;
    const char* carrier;    // SIGOUTS/o/AMPLITUDES/0
    const char* sideband0;  // .../1
    const char* sideband1;  // .../2
};

TEST_F(ModHandlerTest, MixerAmplitudesByModeOutputAndRange) {
    // From carrier 0.1 and sideband 0.005, AM gives 0.005 / 2 = 0.0025. FM starts from the carrier
    // instead, 0.1 x 0.0500626 = 0.00500626, with the second sideband negated. On a range of 2 the
    // AM values are halved again, to 0.05 and 0.00125.
    const MixerCase cases[] = {
        {"AM halves the sidebands", kAm, 1, 1.0, "0.1", "0.0025", "0.0025"},
        {"FM from the Bessel ratio of 0.1", kFm, 1, 1.0, "0.1", "0.00500626043", "-0.00500626043"},
        {"manual as given", kManual, 1, 1.0, "0.1", "0.005", "0.005"},
        {"fraction of the output range", kAm, 2, 2.0, "0.05", "0.00125", "0.00125"},
    };
    for (const MixerCase& c : cases) {
        SCOPED_TRACE(c.name);
        handler = std::make_shared<Kt5ModHandler>("DEV7", 0, nullptr);
        // The map belongs to the handler, so a replacement needs its own before it can write.
        handler->setNodeWrapperMap(testing::recordingMap(handler->getNodePaths(), log));
        setMode(c.mode);
        handler->setParamInt64(kModuleModOutput, 0, 0, c.output);
        // The setting counts outputs from 1 while SIGOUTS nodes count from 0: output 2 is
        // SIGOUTS/1.
        const int o = c.output == 1 ? 0 : 1;
        handler->setParamDouble(kModuleSigOutRange, o, 0, c.range);
        enable();
        const auto lines = update();
        const std::string prefix = "SIGOUTS/" + std::to_string(o) + "/AMPLITUDES/";
        EXPECT_EQ(written(lines, prefix + "0"), c.carrier);
        EXPECT_EQ(written(lines, prefix + "1"), c.sideband0);
        EXPECT_EQ(written(lines, prefix + "2"), c.sideband1);
        EXPECT_EQ(written(lines, "SIGOUTS/" + std::to_string(1 - o) + "/AMPLITUDES/0"), "-");
    }
}

TEST_F(ModHandlerTest, FmDeviationAndIndexFollowEachOther) {
    setMode(kFm);
    handler->setParamDouble(kModuleOscFreq, 1, 1, 1000.0);  // sideband 0's oscillator
    // The deviation is index x sideband frequency: 0.3 x 1000 = 300.
    EXPECT_DOUBLE_EQ(handler->setParamDouble(kModuleModIndex, 0, 0, 0.3).second, 0.3);
    EXPECT_DOUBLE_EQ(handler->getParamDouble(kModuleModFreqDev, 0).second, 300.0);

    // From here the deviation leads and the index is derived: 500 / 1000 = 0.5.
    handler->setParamBool(kModuleModFreqDevEnable, 0, 0, true);
    EXPECT_DOUBLE_EQ(handler->setParamDouble(kModuleModFreqDev, 0, 0, 500.0).second, 500.0);
    EXPECT_DOUBLE_EQ(handler->getParamDouble(kModuleModIndex, 0).second, 0.5);
    // The index follows FREQDEV now: a written index is answered, not taken.
    EXPECT_DOUBLE_EQ(handler->setParamDouble(kModuleModIndex, 0, 0, 2.0).second, 0.5);
    // The sideband amplitudes follow the index that FREQDEV gave.
    EXPECT_DOUBLE_EQ(handler->besselRatio(), modsBesselRatio(0.5));
    // Enabled only now, so the update writes the final values. Unlike AM, FM also writes INDEX and
    // FREQDEV.
    enable();
    const auto lines = update();
    EXPECT_EQ(written(lines, "SIGOUTS/0/AMPLITUDES/1"), formatDouble(0.1 * modsBesselRatio(0.5)));
    EXPECT_EQ(written(lines, "MODS/0/INDEX"), "0.5");
    EXPECT_EQ(written(lines, "MODS/0/FREQDEV"), "500");
}

TEST_F(ModHandlerTest, FmAtZeroHertzGivesAnInfiniteIndex) {
    setMode(kFm);
    handler->setParamDouble(kModuleOscFreq, 1, 1, 0.0);
    handler->setParamBool(kModuleModFreqDevEnable, 0, 0, true);
    // The index is 10 / 0, which floating-point division turns into infinity; no finite limit is
    // put in its place.
    handler->setParamDouble(kModuleModFreqDev, 0, 0, 10.0);
    EXPECT_TRUE(std::isinf(handler->getParamDouble(kModuleModIndex, 0).second));
}

struct SidebandWriteCase {
    const char* name;
    std::int64_t mode;
    bool otherFollows;
};

TEST_F(ModHandlerTest, SidebandWritesKeepAmAndFmSidebandsAlike) {
    const SidebandWriteCase cases[] = {
        {"AM", kAm, true}, {"FM", kFm, true}, {"manual", kManual, false}};
    for (const SidebandWriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        handler = std::make_shared<Kt5ModHandler>("DEV7", 0, nullptr);
        setMode(c.mode);
        // Written on sideband 1 here and on sideband 0 below, so copying is checked in both
        // directions.
        EXPECT_EQ(handler->setParamInt64(kModuleModSidebandOscSelect, 1, 1, 2).second, 2);
        EXPECT_EQ(handler->getParamInt64(kModuleModSidebandOscSelect, 0).second,
                  c.otherFollows ? 2 : 1);
        handler->setParamDouble(kModuleModSidebandTimeConstant, 0, 0, 0.5);
        EXPECT_EQ(handler->getParamDouble(kModuleModSidebandTimeConstant, 1).second,
                  c.otherFollows ? 0.5 : 0.01016);
        handler->setParamBool(kModuleModSidebandEnable, 0, 0, true);
        EXPECT_EQ(handler->getParamBool(kModuleModSidebandEnable, 1).second, c.otherFollows);
        // Only AM keeps the amplitudes alike: FM derives them from the carrier.
        handler->setParamDouble(kModuleModSidebandAmplitude, 0, 0, 0.02);
        EXPECT_EQ(handler->getParamDouble(kModuleModSidebandAmplitude, 1).second,
                  c.mode == kAm ? 0.02 : 0.005);
    }
}

TEST_F(ModHandlerTest, HarmonicsBelowTwoAreTakenAsOne) {
    // 0 and -5 are raised to 1, the lowest harmonic the handler keeps; 1 passes as it is.
    for (std::int64_t harmonic : {0, -5, 1}) {
        EXPECT_EQ(handler->setParamInt64(kModuleModCarrierHarmonic, 0, 0, harmonic).second, 1);
        EXPECT_EQ(handler->setParamInt64(kModuleModSidebandHarmonic, 0, 0, harmonic).second, 1);
    }
    EXPECT_EQ(handler->setParamInt64(kModuleModCarrierHarmonic, 0, 0, 4).second, 4);
}

TEST_F(ModHandlerTest, SidebandModesAreChosenInManualModeOnly) {
    for (std::int64_t mode : {kAm, kFm}) {
        setMode(mode);
        // AM and FM fix the sidebands at 1 and 2, so the answer is the held mode, not the
        // requested one.
        EXPECT_EQ(handler->setParamInt64(kModuleModSidebandMode, 0, 0, 2).second, 1);
        EXPECT_EQ(handler->setParamInt64(kModuleModSidebandMode, 0, 1, 0).second, 2);
    }
    setMode(kManual);
    enable();
    EXPECT_EQ(handler->setParamInt64(kModuleModSidebandMode, 0, 0, 0).second, 0);
    // An enabled modulator switches the sideband off with its mode.
    EXPECT_FALSE(handler->getParamBool(kModuleModSidebandEnable, 0).second);
    // Sideband 1 already holds mode 2 and is still switched off, so writing the same mode is
    // enough to switch it on.
    EXPECT_EQ(handler->setParamInt64(kModuleModSidebandMode, 0, 1, 2).second, 2);
    EXPECT_TRUE(handler->getParamBool(kModuleModSidebandEnable, 1).second);
    // Another modulator's write.
    EXPECT_EQ(handler->setParamInt64(kModuleModSidebandMode, 1, 0, 1), (ModuleInt64{false, 0}));
    EXPECT_EQ(handler->getParamInt64(kModuleModSidebandMode, 0).second, 0);
}

struct RawCase {
    const char* name;
    bool enabled;
    std::int64_t mode;
    std::int64_t sideband0, sideband1;
    std::int64_t rawMode, rawSideband;
};

TEST_F(ModHandlerTest, RawModeAndSidebandOfTheModulatorState) {
    // The raw sideband encodes the pair of modes in order: (1, 2) gives 1 but (2, 1) gives 4.
    // Switching the modulator off changes the raw mode to -1 and leaves the raw sideband at 1.
    const RawCase cases[] = {
        {"AM", true, kAm, 1, 2, 0, 1},
        {"FM", true, kFm, 1, 2, 1, 1},
        {"manual C+M, C-M", true, kManual, 1, 2, 2, 1},
        {"manual off, C-M", true, kManual, 0, 2, 2, 2},
        {"manual C-M, C+M", true, kManual, 2, 1, 2, 4},
        {"manual C-M, C-M", true, kManual, 2, 2, 2, 8},
        {"manual off, off", true, kManual, 0, 0, 2, 0},
        {"off", false, kFm, 1, 2, -1, 1},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.name);
        handler = std::make_shared<Kt5ModHandler>("DEV7", 0, nullptr);
        enable();
        setMode(c.mode);
        // AM and FM refuse mode writes, so their cases pass the modes 1 and 2 that are held
        // anyway.
        handler->setParamInt64(kModuleModSidebandMode, 0, 0, c.sideband0);
        handler->setParamInt64(kModuleModSidebandMode, 0, 1, c.sideband1);
        enable(c.enabled);
        EXPECT_EQ(handler->getParamInt64(kModuleModRawMode, 0).second, c.rawMode);
        EXPECT_EQ(handler->getParamInt64(kModuleModRawSideband, 0).second, c.rawSideband);
    }
}

// A sideband mode other than off, C + M and C - M is refused in every mode: the sideband
// keeps its mode, the answer says which, and the raw sideband stays what the register holds.
TEST_F(ModHandlerTest, SidebandModesOutsideTheOptionsAreRefused) {
    testing::ModuleLog moduleLog;
    enable();
    setMode(kManual);
    handler->setParamInt64(kModuleModSidebandMode, 0, 1, 1);  // C+M, C+M: 7
    // One value just above the range, one below it and one far off; each would change the answer
    // from 1 if it were taken.
    for (std::int64_t bad : {3, -1, 40}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(handler->setParamInt64(kModuleModSidebandMode, 0, 0, bad).second, 1);
        EXPECT_EQ(handler->getParamInt64(kModuleModSidebandMode, 0).second, 1);
        EXPECT_EQ(handler->getParamInt64(kModuleModRawSideband, 0).second, 7);
    }
    handler->setParamInt64(kModuleModSidebandMode, 0, 1, 0);
    EXPECT_EQ(handler->getParamInt64(kModuleModRawSideband, 0).second, 3);  // C+M, off
    const auto warnings = moduleLog.texts(logging::warning);
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "Sideband mode 3 of modulator 0 is not 0, 1 or 2; 1 is kept.");
}

TEST_F(ModHandlerTest, ModeAmGivesTheSecondSidebandTheFirstsSettings) {
    setMode(kManual);
    handler->setParamInt64(kModuleModSidebandOrder, 0, 0, 5);
    handler->setParamDouble(kModuleModSidebandAmplitude, 0, 0, 0.03);
    handler->setParamBool(kModuleModSidebandEnable, 0, 0, true);
    handler->setParamInt64(kModuleModSidebandMode, 0, 0, 2);
    setMode(kFm);
    EXPECT_EQ(handler->getParamInt64(kModuleModSidebandOrder, 1).second, 5);
    // FM copies the order but not the amplitude, since it derives the amplitudes from the carrier;
    // the second sideband keeps its 0.005 until AM is set.
    EXPECT_EQ(handler->getParamDouble(kModuleModSidebandAmplitude, 1).second, 0.005);
    EXPECT_EQ(handler->getParamInt64(kModuleModSidebandMode, 0).second, 1);
    setMode(kAm);
    EXPECT_EQ(handler->getParamDouble(kModuleModSidebandAmplitude, 1).second, 0.03);
    EXPECT_TRUE(handler->getParamBool(kModuleModSidebandEnable, 1).second);
}

TEST_F(ModHandlerTest, LeavingAnOutputSwitchesItsChannelsOff) {
    // Output 3 selects both outputs, so the carrier channel goes on at SIGOUTS/0 and SIGOUTS/1.
    handler->setParamInt64(kModuleModOutput, 0, 0, 3);
    handler->setParamBool(kModuleModCarrierEnable, 0, 0, true);
    enable();
    EXPECT_EQ(written(update(), "SIGOUTS/1/ENABLES/0"), "1");
    handler->setParamInt64(kModuleModOutput, 0, 0, 1);
    auto lines = update();
    EXPECT_EQ(written(lines, "SIGOUTS/1/ENABLES/0"), "0");
    // Already on and still selected, so it is not written again.
    EXPECT_EQ(written(lines, "SIGOUTS/0/ENABLES/0"), "-");
    // 0 is none (the outputs count from 1): the channels go off on output 0 as well, and no
    // amplitude is set anywhere; 1 brings them back on output 0.
    handler->setParamInt64(kModuleModOutput, 0, 0, 0);
    lines = update();
    EXPECT_EQ(written(lines, "SIGOUTS/0/ENABLES/0"), "0");
    EXPECT_EQ(written(lines, "SIGOUTS/0/AMPLITUDES/0"), "-");
    EXPECT_EQ(written(lines, "SIGOUTS/1/ENABLES/0"), "-");
    handler->setParamInt64(kModuleModOutput, 0, 0, 1);
    EXPECT_EQ(written(update(), "SIGOUTS/0/ENABLES/0"), "1");
}

TEST_F(ModHandlerTest, DemodulatorReportOfAnEnabledModulatorBecomesItsSetting) {
    enable();
    // Gets the initial writes out of the way, so later lines show just what the report causes.
    update();
    // Demodulator 1 belongs to sideband 0 of modulator 0. In AM its order of 6 is copied to
    // sideband 1, so demodulator 2 and both sideband nodes are written as well.
    const ModuleInt64 answer = handler->setParamInt64(kModuleDemodOrder, 1, 0, 6);
    EXPECT_EQ(answer.second, 6);
    const auto lines = update();
    EXPECT_EQ(written(lines, "DEMODS/2/ORDER"), "6");
    EXPECT_EQ(written(lines, "MODS/0/SIDEBANDS/0/ORDER"), "6");
    EXPECT_EQ(written(lines, "MODS/0/SIDEBANDS/1/ORDER"), "6");
    // The carrier's report reaches the carrier only.
    handler->setParamDouble(kModuleDemodTimeConstant, 0, 0, 0.2);
    EXPECT_EQ(handler->getParamDouble(kModuleModCarrierTimeConstant, 0).second, 0.2);
    EXPECT_EQ(handler->getParamDouble(kModuleModSidebandTimeConstant, 0).second, 0.01016);
}

TEST_F(ModHandlerTest, MixerReportOfAnEnabledModulatorIsPutBack) {
    enable();
    update();
    // Channel 1 of output 0 is sideband 0. The report is answered with its own value, 0.7, but the
    // amplitude stays derived from the settings, so the next update writes 0.0025 again.
    EXPECT_EQ(handler->setParamDouble(kModuleSigOutAmplitude, 0, 1, 0.7),
              (ModuleDouble{true, 0.7}));
    // The change flag is false here, yet the enable is still put back to 0 below.
    EXPECT_EQ(handler->setParamBool(kModuleSigOutEnable, 0, 2, true), (ModuleBool{false, true}));
    const auto lines = update();
    EXPECT_EQ(written(lines, "SIGOUTS/0/AMPLITUDES/1"), "0.0025");
    EXPECT_EQ(written(lines, "SIGOUTS/0/ENABLES/2"), "0");
}

struct ForeignReportCase {
    const char* name;
    int paramId;
    std::uint64_t instance;
    std::uint64_t subInstance;
};

TEST(ModHandlerForeignReports, ReportsOfOtherModulatorsChangeNothing) {
    // Modulator 1 owns demodulators and mixer channels 3 to 5, so 2 and 6 are the nearest foreign
    // numbers on either side.
    const ForeignReportCase cases[] = {
        {"demodulator order of modulator 0", kModuleDemodOrder, 2, 0},
        {"demodulator harmonic of modulator 2", kModuleDemodHarmonic, 6, 0},
        {"mixer amplitude of modulator 0", kModuleSigOutAmplitude, 0, 2},
        {"mixer enable of modulator 2", kModuleSigOutEnable, 1, 6},
        {"mode of modulator 0", kModuleModMode, 0, 0},
        {"enable of modulator 0", kModuleModEnable, 0, 0},
    };
    for (const ForeignReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        Kt5ModHandler handler("DEV7", 1, nullptr);
        // Enabled, because an enabled modulator takes reports of its own demodulators over as
        // settings.
        handler.setParamBool(kModuleModEnable, 1, 1, true);
        const ModuleInt64 integer = handler.setParamInt64(c.paramId, c.instance, c.subInstance, 1);
        const ModuleDouble number = handler.setParamDouble(c.paramId, c.instance, c.subInstance, 1.0);
        // Each report goes through all three typed setters, so a type that does not fit must be
        // refused as well. Taken by mistake, this false would switch the modulator off.
        const ModuleBool flag = handler.setParamBool(c.paramId, c.instance, c.subInstance, false);
        EXPECT_EQ(integer, (ModuleInt64{false, 0}));
        EXPECT_EQ(number, (ModuleDouble{false, 0.0}));
        EXPECT_EQ(flag, (ModuleBool{false, false}));
        EXPECT_TRUE(handler.isEnabled());
        EXPECT_EQ(handler.getParamInt64(kModuleModMode, 1).second, 0);
        EXPECT_EQ(handler.getParamInt64(kModuleModSidebandOrder, 0).second, 3);
    }
}

TEST(ModHandlerPaths, ListsItsDemodulatorsMixersOscillatorsAndModulatorNodes) {
    // The lower-case name shows that paths are built in upper case.
    Kt5ModHandler handler("dev7", 2, nullptr);
    const auto& paths = handler.getNodePaths();
    // Modulator 2 starts at demodulator 3 x 2 = 6 and uses mixer channels 6 to 8.
    EXPECT_EQ(paths.front(), "/DEV7/DEMODS/6/ORDER");
    EXPECT_TRUE(handler.hasNodePath("/DEV7/SIGOUTS/1/ENABLES/8"));
    EXPECT_TRUE(handler.hasNodePath("/DEV7/SIGOUTS/0/RANGE"));
    EXPECT_TRUE(handler.hasNodePath("/DEV7/MODS/2/SIDEBANDS/1/ENABLE"));
    EXPECT_TRUE(handler.hasNodePath("/DEV7/MODS/2/FREQDEV"));
    // The callbacks of these reach the handler without a path.
    EXPECT_FALSE(handler.hasNodePath("/DEV7/MODS/2/ENABLE"));
    EXPECT_FALSE(handler.hasNodePath("/DEV7/MODS/2/SIDEBANDS/0/MODE"));
    EXPECT_FALSE(handler.hasNodePath("/DEV7/DEMODS/5/ORDER"));
    // The carrier and the two sidebands each have 6 DEMODS nodes plus amplitude and enable on both
    // outputs, 10 in all. Then come 2 output ranges, 8 carrier nodes with INDEX and FREQDEV, and 8
    // nodes for each sideband: 58.
    EXPECT_EQ(paths.size(), 3u * 10 + 2 + 10 + 2 * 8);
}

// A device announcing billions of oscillators: the handler follows the eight the OSCS group
// builds, not one path per announced oscillator.
TEST(ModHandlerPaths, FollowsNoMoreOscillatorsThanTheGroupBuilds) {
    const std::vector<std::uint8_t> image = testing::listImage({
        testing::TestFeatureRecord{4, 1, "OSCS", {testing::testRange(4, 0, 0xFA000004u)}},
        testing::TestFeatureRecord{0, 0, "END"},
    });
    // The image is bytes while the parser reads 32-bit words; copying avoids reading the bytes
    // through a misaligned or wrongly typed pointer.
    std::vector<std::uint32_t> words(image.size() / 4);
    std::memcpy(words.data(), image.data(), words.size() * 4);
    auto list = std::make_shared<FeatureListKT5>();
    list->parseRange(words.data(), words.data() + words.size());
    // Confirms the premise: if the parser itself capped the count at 8, the check at the end would
    // prove nothing about the handler.
    ASSERT_GT(list->getFeature("OSCS").instanceCount(), 8u);
    Kt5ModHandler handler("DEV7", 0, list);
    std::size_t oscPaths = 0;
    for (const std::string& path : handler.getNodePaths()) {
        oscPaths += path.rfind("/DEV7/OSCS/", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(oscPaths, 8u);
}

}  // namespace
}  // namespace trlab
