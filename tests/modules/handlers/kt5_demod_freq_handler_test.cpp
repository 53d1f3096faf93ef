/*
 * Checks the frequency that a demodulator handler computes from oscillator frequencies, oscillator
 * selections, harmonics and modulation settings. The plain tests feed inputs to one handler
 * through the generic parameter setters and read the result back, covering sums, refused inputs
 * and a missing oscillator. The device test builds node groups with six handlers, sends inputs
 * through node or device module lists, and collects what the handlers publish when updated. It
 * runs the same group build twice, so handlers must be replaced, not added.
 */
#include "modules/handlers/kt5_demod_freq_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "modules/handlers/module_device_fixture.h"
#include "modules/module_calls.h"
#include "modules/module_log.h"
#include "modules/module_param_ids.h"

namespace trlab {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

// Inputs as the oscillator, demodulator and modulation groups hand them to every handler.
struct Inputs {
    std::map<std::uint64_t, double> oscFreqs;
    std::map<std::uint64_t, std::pair<std::int64_t, std::int64_t>> demods;  // select, harmonic
    std::map<std::uint64_t, bool> modEnables;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> sidebandModes;
};

// Sends everything regardless of which unit the handler serves and ignores the answers, so a case
// can include inputs the handler must refuse. Enables go last, when the modes and carrier inputs
// they bring into play are already stored.
void feed(ServerModuleBase& handler, const Inputs& in) {
    for (const auto& [osc, f] : in.oscFreqs) {
        handler.setParamDouble(kModuleOscFreq, osc, osc, f);
    }
    for (const auto& [demod, sh] : in.demods) {
        handler.setParamInt64(kModuleDemodOscSelect, demod, 0, sh.first);
        handler.setParamInt64(kModuleDemodHarmonic, demod, 0, sh.second);
    }
    for (const auto& [mod, mode] : in.sidebandModes) {
        handler.setParamInt64(kModuleModSidebandMode, mod.first, mod.second, mode);
    }
    for (const auto& [mod, on] : in.modEnables) {
        handler.setParamBool(kModuleModEnable, mod, mod, on);
    }
}

struct FrequencyCase {
    const char* name;
    std::uint64_t demod;
    Inputs inputs;
    double frequency;
};

TEST(DemodFreqHandlerTest, FrequencyFollowsHarmonicOscillatorAndSideband) {
    // Modulator 1: carrier demodulator 3 at 2 x 400 Hz, sidebands 4 and 5 at 1 x 100 Hz.
    const Inputs triple{{{0, 100.0}, {1, 400.0}}, {{3, {1, 2}}, {4, {0, 1}}, {5, {0, 1}}}};
    auto with = [&](auto change) {
        Inputs in = triple;
        change(in);
        return in;
    };
    // With modulator 1 on, demodulator 4 gives 2 x 400 + 1 x 100 = 900 Hz as upper sideband and
    // 800 - 100 = 700 Hz as lower. Demodulator 5 starts as lower sideband. With modulation off, a
    // sideband demodulator gives its own 100 Hz.
    const FrequencyCase cases[] = {
        {"upper sideband", 4, with([](Inputs& in) { in.modEnables[1] = true; }), 900.0},
        {"modulation off", 4, with([](Inputs& in) { in.modEnables[1] = false; }), 100.0},
        {"first sideband set to lower", 4, with([](Inputs& in) {
             in.modEnables[1] = true;
             in.sidebandModes[{1, 0}] = 2;
         }),
         700.0},
        {"second sideband starts lower", 5, with([](Inputs& in) { in.modEnables[1] = true; }),
         700.0},
        {"another sideband's mode", 5, with([](Inputs& in) {
             in.modEnables[1] = true;
             in.sidebandModes[{1, 0}] = 1;
         }),
         700.0},
        {"another modulator's enable", 4, with([](Inputs& in) { in.modEnables[0] = true; }),
         100.0},
        {"carrier ignores modulation", 3, with([](Inputs& in) {
             in.modEnables[1] = true;
             // Demodulator 0 is not an input of handler 3; taking it would turn 2 x 400 into 7 x
             // 400.
             in.demods[0] = {1, 7};
         }),
         800.0},
        {"harmonic 0", 4, with([](Inputs& in) { in.demods[4] = {0, 0}; }), 0.0},
        {"no selection yet", 4, with([](Inputs& in) { in.demods.erase(4); }), 0.0},
        {"negative selection", 4, with([](Inputs& in) { in.demods[4] = {-1, 1}; }), 0.0},
        {"oscillator not arrived", 4, with([](Inputs& in) { in.demods[4] = {5, 1}; }), 0.0},
    };
    for (const FrequencyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Kt5DemodFreqHandler handler("DEV7", c.demod, nullptr);
        feed(handler, c.inputs);
        EXPECT_DOUBLE_EQ(handler.getParamDouble(kModuleDemodFreq, c.demod).second, c.frequency);
        EXPECT_EQ(handler.setParamDouble(kModuleDemodFreq, c.demod, 0, 55.0).second,
                  c.frequency);  // stores nothing
    }
}

TEST(DemodFreqHandlerTest, InputsForOtherUnitsAreRefusedAndRepeatsAreNoChange) {
    Kt5DemodFreqHandler carrier("DEV7", 3, nullptr);
    EXPECT_EQ(carrier.setParamInt64(kModuleDemodHarmonic, 4, 0, 2), (ModuleInt64{false, 0}));
    // A carrier's frequency does not depend on modulation, so it takes neither the enable nor a
    // sideband mode.
    EXPECT_EQ(carrier.setParamBool(kModuleModEnable, 1, 1, true), (ModuleBool{false, false}));
    EXPECT_EQ(carrier.setParamInt64(kModuleModSidebandMode, 1, 0, 2), (ModuleInt64{false, 0}));
    EXPECT_EQ(carrier.setParamInt64(kModuleDemodHarmonic, 3, 0, 2), (ModuleInt64{true, 2}));
    EXPECT_EQ(carrier.getParamDouble(kModuleDemodFreq, 4), (ModuleDouble{false, 0.0}));

    Kt5DemodFreqHandler sideband("DEV7", 4, nullptr);
    // Sideband 4 is added to or subtracted from carrier 3, so it needs that demodulator's harmonic
    // as well, but not that of sideband 5.
    EXPECT_EQ(sideband.setParamInt64(kModuleDemodHarmonic, 3, 0, 2), (ModuleInt64{true, 2}));
    EXPECT_EQ(sideband.setParamInt64(kModuleDemodHarmonic, 5, 0, 2), (ModuleInt64{false, 0}));
    EXPECT_EQ(sideband.setParamInt64(kModuleModSidebandMode, 1, 1, 1), (ModuleInt64{false, 0}));
    EXPECT_EQ(sideband.setParamInt64(kModuleModSidebandMode, 1, 0, 2), (ModuleInt64{true, 2}));
    EXPECT_EQ(sideband.setParamDouble(kModuleOscFreq, 0, 0, 100.0), (ModuleDouble{true, 100.0}));
    EXPECT_EQ(sideband.setParamDouble(kModuleOscFreq, 0, 0, 100.0), (ModuleDouble{false, 100.0}));
    EXPECT_EQ(sideband.setParamDouble(kModuleSigOutRange, 0, 0, 1.0), (ModuleDouble{false, 0.0}));
}

TEST(DemodFreqHandlerTest, ACarrierOnAMissingOscillatorWarnsAtEachRecomputation) {
    testing::ModuleLog log;
    Kt5DemodFreqHandler handler("DEV7", 4, nullptr);
    // Carrier 3 selects oscillator 1, for which no frequency is sent. While modulation is off that
    // does not matter: demodulator 4 gives 1 x 100.
    feed(handler, Inputs{{{0, 100.0}}, {{3, {1, 2}}, {4, {0, 1}}}});
    EXPECT_DOUBLE_EQ(handler.getParamDouble(kModuleDemodFreq, 4).second, 100.0);
    // Enabling makes the carrier count, so this and the oscillator change below each try to
    // recompute, warn once and keep the old 100 rather than give a partial sum.
    handler.setParamBool(kModuleModEnable, 1, 1, true);
    handler.setParamDouble(kModuleOscFreq, 0, 0, 150.0);
    EXPECT_DOUBLE_EQ(handler.getParamDouble(kModuleDemodFreq, 4).second, 100.0);  // unchanged
    EXPECT_THAT(log.texts(logging::warning), ElementsAre("Index exceeded oscFreqs size",
                                                         "Index exceeded oscFreqs size"));
}

// The handlers on a device: each DEMODS/n/FREQ publishes what its handler computed when the
// handler writes it, the way the DEMODS group's write callback does.
class DemodFreqDeviceTest : public testing::ModuleDeviceFixture {
  protected:
    void buildGroups() {
        // Emptied because the build runs more than once; otherwise the indices would still reach
        // nodes of the earlier build.
        oscFreqs.clear();
        harmonics.clear();
        DeviceStateNodeGroup* demods = freshGroup<testing::ModTestDemods>();
        for (std::uint32_t n = 0; n < 6; ++n) {
            installDeviceModule<Kt5DemodFreqHandler>(device, n);
            auto unit = parentIn(demods, static_cast<int>(n));
            auto freq = endpoint<testing::ModTestFreq>(demods, unit);
            freq->writeNumber = [this, n](impl::DeviceCore&, const DeviceStateEPNodePtr& node,
                                          std::uint16_t, std::uint16_t, double, std::int64_t) {
                // Looks for the handler of this demodulator among those linked to the node. Its
                // result goes to published[n], and with no match the write is reported as not
                // handled.
                for (const auto& module : node->modules) {
                    if (module->instanceIndex() == n) {
                        return getModuleDouble(*module, kModuleDemodFreq, n, published[n]);
                    }
                }
                return QX_WARNING_NOT_HANDLED;
            };
            harmonics.push_back(endpoint<testing::ModTestHarmonic>(demods, unit));
            endpoint<testing::ModTestOscSelect>(demods, unit);
        }
        DeviceStateNodeGroup* oscs = freshGroup<testing::ModTestOscs>();
        for (int i = 0; i < 2; ++i) {
            oscFreqs.push_back(endpoint<testing::ModTestFreq>(oscs, parentIn(oscs, i)));
        }
        installNodeWrapperMaps();
    }

    // An oscillator node links all six handlers, so one write reaches each of them.
    void setOsc(std::uint64_t i, double f) {
        setModulesDouble(oscFreqs[i]->modules, kModuleOscFreq, i, i, f);
    }
    void setDemod(std::uint64_t n, std::int64_t select, std::int64_t harmonic) {
        ASSERT_FALSE(harmonics[n]->modules.empty());
        setModulesInt64(device.modules, kModuleDemodOscSelect, n, 0, select);
        setModulesInt64(device.modules, kModuleDemodHarmonic, n, 0, harmonic);
    }

    std::vector<DeviceStateEPNodePtr> oscFreqs;
    std::vector<DeviceStateEPNodePtr> harmonics;
    // -1 means not published, as no frequency in these tests is negative.
    double published[6] = {-1, -1, -1, -1, -1, -1};
};

TEST_F(DemodFreqDeviceTest, EachDemodulatorPublishesItsOwnFrequencyAfterARebuild) {
    buildGroups();
    buildGroups();  // the feature list processed again
    // Still six after two builds: the second replaced the handlers of the first.
    ASSERT_EQ(device.modules.size(), 6u);
    ASSERT_EQ(oscFreqs[0]->modules.size(), 6u);
    EXPECT_EQ(device.modules[2]->getNodePaths().back(), devicePath() + "/DEMODS/2/FREQ");
    EXPECT_EQ(device.modules[2]->getNodePaths().front(), devicePath() + "/OSCS/0/FREQ");
    // 2 oscillators, select and harmonic of 6 demodulators, and the handler's own FREQ: 15 paths.
    EXPECT_EQ(device.modules[2]->getNodePaths().size(), 2u + 12u + 1u);

    updateModulesDeviceNodes(device.modules);  // the first update writes whatever it holds
    EXPECT_THAT(published, Each(0.0));

    setOsc(0, 1000.0);
    setOsc(1, 50.0);
    setDemod(0, 0, 1);
    setDemod(1, 1, 3);
    // Demodulator 3 is the carrier of modulator 1, at 2 x 50 = 100 Hz; demodulator 4 is its first
    // sideband, at 1 x 1000.
    setDemod(3, 1, 2);
    setDemod(4, 0, 1);
    // Back to -1, so that a needless write by the untouched demodulator 2 would show as 0.
    published[2] = -1;
    updateModulesDeviceNodes(device.modules);
    EXPECT_EQ(published[0], 1000.0);
    EXPECT_EQ(published[1], 150.0);
    EXPECT_EQ(published[2], -1);  // nothing changed: not written again
    EXPECT_EQ(published[3], 100.0);
    EXPECT_EQ(published[4], 1000.0);

    // Now sideband 4 adds its carrier: 100 + 1000 = 1100.
    setModulesBool(device.modules, kModuleModEnable, 1, 1, true);
    updateModulesDeviceNodes(device.modules);
    EXPECT_EQ(published[4], 1100.0);
}

}  // namespace
}  // namespace trlab
