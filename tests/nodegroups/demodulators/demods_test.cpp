// The DEMODS group: its tree, initial values, the settings' register encodings, the shared
// RATE word, the refresh, the oscillator snapping of SINC and the frequency handler.
#include "nodegroups/demodulators/demods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <tuple>
#include <variant>

#include "device/bringup/feature_list.h"
#include "device/bringup/group_roots.h"
#include "device/state/device_poll.h"
#include "feature_list_image.h"
#include "modules/handlers/kt5_demod_freq_handler.h"
#include "nodegroups/demodulators/demod_settings.h"
#include "nodegroups/group_fixture.h"
#include "nodegroups/oscillators/osc_freq_word.h"
#include "nodegroups/oscillators/oscs.h"
#include "support/recording_module.h"

namespace trlab::testing {
namespace {

// The groups occupy separate address ranges: eight demodulators end at 0x5800, their sixteen
// sample places at 0x6400, and the oscillators start at 0x7000. The address of a write therefore
// tells which group it belongs to.
constexpr std::uint32_t kDemodBase = 0x5000;
constexpr std::uint32_t kStride = 0x100;
constexpr std::uint32_t kSampleBase = 0x6000;
constexpr std::uint32_t kOscBase = 0x7000;
const double kNaN = std::nan("");

class DemodsTest : public GroupFixture {
  protected:
    // Inputs as the sim announces them: 2 signal inputs, 1 aux-input and 1 DIO instance.
    void SetUp() override {
        // The list has to be set before any group is built, because building DEMODS creates the
        // frequency handlers and they read it then.
        GroupFixture::SetUp();
        device.deviceState->sigInCount = 2;
        device.deviceState->auxInCount = 1;
        device.deviceState->dioCount = 1;
        // The frequency handlers learn from the feature list which nodes they follow.
        const std::vector<std::uint8_t> list = listImage(
            {{.code = 3,
              .version = 2,
              .name = "DEMODS",
              .ranges = {{kDemodBase, 0, kStride, 8}, {kSampleBase, 0, 0x40, 16}}},
             {.code = 4, .name = "OSCS", .ranges = {{kOscBase, 0, 0x20, 2}}, .paddingAfter = 16}});
        DeviceSetFeatureList(device, list.data(), list.data() + list.size());
    }

    // DEMODS takes two ranges: its setting registers and its samples, with two sample places for
    // each demodulator. The version decides which selections are fixed. Version 2 leaves the
    // inputs and oscillators of demodulator 0 free, which most tests need.
    QXResult_enum buildDemods(std::uint32_t count = 4, std::uint16_t version = 2) {
        return build<NodeDefs::KT5::Demods>(
            createDemodsEPs, {{kDemodBase, count, kStride}, {kSampleBase, 2 * count, 0x40}},
            "DEMODS  ", version);
    }
    // The engine builds DEMODS before OSCS, so the frequency handlers attach to OSCS/n/FREQ.
    void buildBoth(std::uint32_t oscs = 2) {
        ASSERT_EQ(buildDemods(8), QX_SUCCESS);
        ASSERT_EQ(build<NodeDefs::KT5::Oscs>(createOscsEPs, {{kOscBase, oscs, 0x20}}, "OSCS    "),
                  QX_SUCCESS);
        // Discards what building has published, so that later reply counts start from zero.
        drainReplies(device);
    }

    DeviceStateEPNodePtr ep(const std::string& path) {
        return DeviceStateEPNodesGet(device.deviceState->epNodes, epIdAt(device, path));
    }
    // Reads the node's shadow, which is the register word the server holds and not the converted
    // value that clients see.
    std::uint32_t word(const std::string& path) {
        return readLE<std::uint32_t>(ep(path)->bytes.data());
    }
    // Oscillator frequencies have 8-byte shadows; the 32-bit helper would return only their lower
    // half.
    std::uint64_t word64(const std::string& path) {
        return readLE<std::uint64_t>(ep(path)->bytes.data());
    }
    // Plays the instrument's side: a register word arrives through dispatch. Offsets within a
    // demodulator are 0 ADCSELECT, 4 ORDER, 8 TIMECONSTANT, 12 RATE, 16 OSCSELECT, 20 HARMONIC, 24
    // PHASESHIFT and 28 SINC, so deliver(1, 20, 300) writes to 0x5114.
    QXResult_enum deliver(std::uint32_t demod, std::uint32_t offset, std::uint32_t value) {
        std::uint8_t bytes[4];
        writeLE<std::uint32_t>(bytes, value);
        return DeviceStateUpdateRegisters(device, kDemodBase + demod * kStride + offset, 4, bytes);
    }
    // The words the poll writes at demodulator 0's RATE register.
    std::uint32_t sentRateWord() {
        device.ops.clear();
        DeviceStatePoll(device);
        const std::vector<OutOp> writes = writesAt(kDemodBase + 12);
        EXPECT_EQ(writes.size(), 1u);
        return writes.empty() ? 0xDEADBEEF : writes.back().word();
    }
    // The replies for one node, by EPId.
    std::vector<Reply> repliesFor(const std::vector<Reply>& replies, const std::string& path) {
        std::vector<Reply> found;
        for (const Reply& r : replies) {
            if (r.header.epId == static_cast<std::uint32_t>(epIdAt(device, path))) {
                found.push_back(r);
            }
        }
        return found;
    }
};

// The child order is the order of creation, while the order index is a separate number: TRIGGER is
// created before ENABLE but has the higher index. FREQ is neither writable nor a setting, since
// its value follows from the oscillator and the harmonic.
TEST_F(DemodsTest, TreeInBuildOrderWithTheTabledProperties) {
    ASSERT_EQ(buildDemods(), QX_SUCCESS);
    ASSERT_EQ(groupRoot->childCount(), 4u);
    const char* leaves[] = {"ADCSELECT", "ORDER",      "TIMECONSTANT", "RATE",
                            "TRIGGER",   "ENABLE",     "OSCSELECT",    "HARMONIC",
                            "FREQ",      "PHASESHIFT", "SINC",         "SAMPLE"};
    const auto demod3 = findNode(device, "DEMODS/3");
    ASSERT_EQ(demod3->childCount(), 12u);
    EXPECT_EQ(demod3->kind(), 81);
    EXPECT_EQ(demod3->properties().size(), 1u);
    for (unsigned i = 0; i < 12; ++i) {
        EXPECT_EQ(demod3->childAt(i)->name(), leaves[i]);
    }
    EXPECT_EQ(findNode(device, "DEMODS/3/ENABLE")->orderIndex(), 5);
    EXPECT_EQ(findNode(device, "DEMODS/3/TRIGGER")->orderIndex(), 6);
    EXPECT_EQ(findNode(device, "DEMODS/3/HARMONIC")->endpoint()->path,
              std::string("/DEV") + std::to_string(device.serial) + "/DEMODS/3/HARMONIC");

    const auto freq = findNode(device, "DEMODS/0/FREQ");
    EXPECT_EQ(freq->property("write"), nullptr);
    EXPECT_EQ(freq->property("setting"), nullptr);
    EXPECT_EQ(std::get<double>(*freq->property("default")), 1000000.0);
    const auto sample = findNode(device, "DEMODS/0/SAMPLE");
    EXPECT_EQ(std::get<std::string>(*sample->property("stream")), "Demodulator sample");
    EXPECT_EQ(sample->property("setting"), nullptr);
    const auto phase = findNode(device, "DEMODS/0/PHASESHIFT");
    EXPECT_EQ(std::get<std::int64_t>(*phase->property("from")), -180);
    EXPECT_EQ(std::get<std::int64_t>(*phase->property("to")), 180);
    EXPECT_EQ(std::get<double>(*findNode(device, "DEMODS/0/TIMECONSTANT")->property("default")),
              0.010164);
    const auto trigger =
        std::get<NodeOptionList>(*findNode(device, "DEMODS/0/TRIGGER")->property("values"));
    ASSERT_EQ(trigger.count, 8u);
    EXPECT_EQ(trigger.first[7].value, 128);
    EXPECT_EQ(trigger.first[7].key, "b7");
    // The first options are compared by address, so both ORDER nodes must refer to one shared
    // table rather than to equal copies.
    EXPECT_EQ(
        std::get<NodeOptionList>(*findNode(device, "DEMODS/0/ORDER")->property("values")).first,
        std::get<NodeOptionList>(*findNode(device, "DEMODS/2/ORDER")->property("values")).first);
    struct Precision {
        const char* leaf;
        int precision;
    };
    for (const Precision& p :
         {Precision{"TIMECONSTANT", 8}, Precision{"RATE", 6}, Precision{"FREQ", 5},
          Precision{"PHASESHIFT", 4}, Precision{"ORDER", 0}}) {
        EXPECT_EQ(findNode(device, std::string("DEMODS/1/") + p.leaf)->endpoint()->precision,
                  p.precision)
            << p.leaf;
    }
}

// Each describer is run on a bare node and compared with the node the group built. The number of
// properties, their keys and the type of each value must agree; only the short text is compared by
// content.
TEST_F(DemodsTest, SharedDescribersGiveOtherGroupsTheDemodulatorDescriptions) {
    ASSERT_EQ(buildDemods(1), QX_SUCCESS);
    struct Shared {
        void (*describe)(TreeNode&);
        const char* leaf;
    };
    for (const Shared& shared : {Shared{describeHarmonicNode, "HARMONIC"},
                                 Shared{describeTimeConstantNode, "TIMECONSTANT"},
                                 Shared{describeOscSelectNode, "OSCSELECT"},
                                 Shared{describeRateNode, "RATE"}}) {
        TreeNode node;
        shared.describe(node);
        const auto& built = findNode(device, std::string("DEMODS/0/") + shared.leaf)->properties();
        ASSERT_EQ(node.properties().size(), built.size()) << shared.leaf;
        for (const auto& [key, value] : built) {
            ASSERT_NE(node.property(key), nullptr) << shared.leaf << " " << key;
            EXPECT_EQ(node.property(key)->index(), value.index()) << shared.leaf << " " << key;
        }
        EXPECT_EQ(std::get<std::string>(*node.property("short")),
                  std::get<std::string>(built.at("short")));
    }
}

// The shadows are placeholders until the instrument answers: no stream for RATE, 0x247 (0.99981 s)
// for the time constant, 128 for harmonic 1, and the demodulator's own number for its two
// selections. None is marked as changed, so none would be written over the instrument's settings.
// ENABLE and TRIGGER are not read because they arrive in RATE's word; FREQ is derived and SAMPLE
// is streamed.
TEST_F(DemodsTest, InitialShadowsModulesAndReadRequests) {
    ASSERT_EQ(buildDemods(), QX_SUCCESS);
    struct Initial {
        const char* leaf;
        std::uint32_t word;
        bool read;
    };
    for (const Initial& i :
         {Initial{"RATE", 0xFFFFFF, true}, Initial{"ENABLE", 0, false},
          Initial{"TRIGGER", 0, false}, Initial{"TIMECONSTANT", 0x247, true},
          Initial{"HARMONIC", 128, true}, Initial{"ORDER", 0, true}, Initial{"PHASESHIFT", 0, true},
          Initial{"SINC", 0, true}, Initial{"ADCSELECT", 2, true}, Initial{"OSCSELECT", 2, true},
          Initial{"FREQ", 0, false}, Initial{"SAMPLE", 0, false}}) {
        const std::string path = std::string("DEMODS/2/") + i.leaf;
        EXPECT_EQ(word(path), i.word) << path;
        EXPECT_EQ((ep(path)->flags & kEPNodeReadWanted) != 0, i.read) << path;
        EXPECT_EQ(ep(path)->flags & kEPNodeChanged, 0) << path;
    }
    // Building the group also adds one frequency handler for each demodulator, numbered like it.
    ASSERT_EQ(device.modules.size(), 4u);
    for (std::uint64_t n = 0; n < 4; ++n) {
        ASSERT_NE(dynamic_cast<Kt5DemodFreqHandler*>(device.modules[n].get()), nullptr);
        EXPECT_EQ(device.modules[n]->instanceIndex(), n);
    }
    EXPECT_FALSE(ep("DEMODS/0/HARMONIC")->modules.empty());
}

// The sample range is missing. The ranges are checked before anything is created, so neither a
// node nor a module is left behind.
TEST_F(DemodsTest, WrongRangesBuildNothing) {
    EXPECT_EQ(build<NodeDefs::KT5::Demods>(createDemodsEPs, {{kDemodBase, 4, kStride}}, "DEMODS  "),
              QX_ERROR_LENGTH);
    EXPECT_EQ(groupRoot->childCount(), 0u);
    EXPECT_TRUE(device.modules.empty());
}

// The count that the instrument announces is cut to eight, and the device state holds the reduced
// count, which is the one other code should see. The cut is logged.
TEST_F(DemodsTest, AtMostEightDemodulatorsAreBuilt) {
    // Captures from here on, so it has to exist before the build that logs.
    LogCapture log;
    ASSERT_EQ(buildDemods(10), QX_SUCCESS);
    EXPECT_EQ(groupRoot->childCount(), 8u);
    EXPECT_EQ(device.deviceState->demodCount, 8u);
    EXPECT_TRUE(log.contains("DEMODS announces 10 instances"));
}

// The instance counts come from the device: a list that announces billions of instances
// gives the frequency handlers only the paths of what the groups build (8 each), instead of
// exhausting the memory.
TEST_F(DemodsTest, HandlerFollowsNoMoreInstancesThanTheGroupsBuild) {
    const std::vector<std::uint8_t> list = listImage(
        {{.code = 3,
          .name = "DEMODS",
          .ranges = {{kDemodBase, 0, kStride, 0xFFFFFFFF}, {kSampleBase, 0, 0x40, 16}}},
         {.code = 4,
          .name = "OSCS",
          .ranges = {{kOscBase, 0, 0x20, 0xFFFFFFFF}},
          .paddingAfter = 16}});
    DeviceSetFeatureList(device, list.data(), list.data() + list.size());
    Kt5DemodFreqHandler handler("DEV1", 0, device.featureList);
    const auto& paths = handler.getNodePaths();
    EXPECT_EQ(paths.size(), 8u + 2 * 8u + 1u);
    EXPECT_EQ(paths.front(), "/DEV1/OSCS/0/FREQ");
    EXPECT_EQ(paths.back(), "/DEV1/DEMODS/0/FREQ");
}

// In version 1 the input is fixed by the demodulator's number: 0 to 2 use input 0, 3 to 5 use
// input 1, 6 uses 0 and 7 uses 1. A write to it succeeds, but the echo shows the fixed value.
TEST_F(DemodsTest, FeatureVersionChoosesFixedInputsAndOscillators) {
    device.deviceState->oscCount = 2;
    ASSERT_EQ(buildDemods(8, 1), QX_SUCCESS);
    const std::uint32_t expected[] = {0, 0, 0, 1, 1, 1, 0, 1};
    for (int n = 0; n < 8; ++n) {
        const std::string demod = "DEMODS/" + std::to_string(n);
        EXPECT_EQ(word(demod + "/ADCSELECT"), expected[n]) << n;
        EXPECT_EQ(word(demod + "/OSCSELECT"), expected[n]) << n;
        drainReplies(device);
        ASSERT_EQ(setInteger(device, demod + "/ADCSELECT", 4), QX_SUCCESS);
        // The oscillators start out in the same pattern, but demodulators 3 to 5 accept the change
        // to 0 while demodulator 7 stays on 1. For demodulator 6 the written and the fixed value
        // are both 0.
        ASSERT_EQ(setInteger(device, demod + "/OSCSELECT", 0), QX_SUCCESS);
        const auto replies = drainReplies(device);
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0].integer(), expected[n]) << n;
        EXPECT_EQ(replies[1].integer(), n == 7 ? 1 : n == 6 ? 0 : 0) << n;
    }
}

// With version 3, demodulators 6 and 7 hold their own number as oscillator even though only two
// oscillators exist, so the usual limit does not apply to them. A write reports success and
// changes nothing. Demodulator 5 still follows the limit.
TEST_F(DemodsTest, Version3KeepsDemodulators6And7OnTheirOwnOscillators) {
    device.deviceState->oscCount = 2;
    ASSERT_EQ(buildDemods(8, 3), QX_SUCCESS);
    EXPECT_EQ(word("DEMODS/6/OSCSELECT"), 6u);
    ASSERT_EQ(setInteger(device, "DEMODS/7/OSCSELECT", 0), QX_SUCCESS);
    EXPECT_EQ(word("DEMODS/7/OSCSELECT"), 7u);
    EXPECT_EQ(word("DEMODS/5/OSCSELECT"), 1u);
}

// A write out of range is no error: the nearest allowed value goes into the shadow and the echo
// tells the client what was set. ORDER is stored one lower than its value, so 12 becomes order 8
// and word 7, and 2.9 is cut to 2 and stored as 1. The selections are limited by the counts of the
// fixture, six inputs and two oscillators. Demodulator 6 has a tighter limit for HARMONIC: 3 comes
// back as 2.
TEST_F(DemodsTest, WritesClampIntoTheRegisterAndEchoTheValueSet) {
    buildBoth();
    struct Case {
        const char* path;
        double value;
        bool asDouble;
        std::uint32_t word;
        // An echo of -1000 marks a row whose echoed number is not compared; its word still is.
        double echo;
    };
    const Case cases[] = {
        {"DEMODS/0/ORDER", 0, false, 0, 1},
        {"DEMODS/0/ORDER", -5, false, 0, 1},
        {"DEMODS/0/ORDER", 12, false, 7, 8},
        {"DEMODS/0/ORDER", 2.9, true, 1, 2},
        {"DEMODS/0/ORDER", 1e300, true, 7, 8},
        {"DEMODS/0/ORDER", kNaN, true, 0, 1},
        {"DEMODS/0/HARMONIC", 0, false, 128, 1},
        {"DEMODS/0/HARMONIC", 1023, false, 1023 * 128, 1023},
        {"DEMODS/0/HARMONIC", 5000, false, 0x1FFFF, 1023},
        {"DEMODS/0/HARMONIC", -1e300, true, 128, 1},
        {"DEMODS/0/ADCSELECT", 9, false, 5, 5},
        {"DEMODS/0/ADCSELECT", -1, false, 0, 0},
        {"DEMODS/0/OSCSELECT", 3, false, 1, 1},
        {"DEMODS/0/OSCSELECT", -2, false, 0, 0},
        {"DEMODS/0/TRIGGER", 300, false, 255, 255},
        {"DEMODS/0/TRIGGER", -1, false, 0, 0},
        {"DEMODS/0/PHASESHIFT", 90, true, 0x3FFFFF, 89.99998390674496},
        {"DEMODS/0/PHASESHIFT", 540, true, 0x7FFFFF, 179.99998927116332},
        {"DEMODS/0/PHASESHIFT", kNaN, true, 0x7FFFFF, 179.99998927116332},
        {"DEMODS/0/PHASESHIFT", 1e300, true, 0, -1000},
        {"DEMODS/0/TIMECONSTANT", 1.0, true, 0x247, 0.999808337049718},
        {"DEMODS/0/TIMECONSTANT", 0.1, true, 0x20002, -1000},
        {"DEMODS/0/TIMECONSTANT", 1e-9, true, 0x3FFFF, -1000},
        {"DEMODS/0/TIMECONSTANT", 1000, true, 1, -1000},
        {"DEMODS/0/RATE", 255, true, 8192, 224.86636513157896},
        {"DEMODS/0/RATE", 1e-300, true, 0x800000, -1000},
        {"DEMODS/0/SINC", 7, false, 1, 1},
        {"DEMODS/0/ENABLE", 5, false, 1, 1},
        {"DEMODS/6/HARMONIC", 3, false, 256, 2},
        {"DEMODS/7/HARMONIC", -4, false, 128, 1},
    };
    for (const Case& c : cases) {
        // Emptied for each row, so that an echo can only come from the write under test.
        drainReplies(device);
        const QXResult_enum result =
            c.asDouble ? setDouble(device, c.path, c.value)
                       : setInteger(device, c.path, static_cast<std::int64_t>(c.value));
        ASSERT_EQ(result, QX_SUCCESS) << c.path << " " << c.value;
        EXPECT_EQ(word(c.path), c.word) << c.path << " " << c.value;
        const auto echoes = repliesFor(drainReplies(device), c.path);
        ASSERT_FALSE(echoes.empty()) << c.path;
        // A write may also notify other nodes, as RATE does with ENABLE, hence the filter by path
        // and the use of the last reply.
        const Reply& echo = echoes.back();
        EXPECT_EQ(echo.header.tagA, 7);
        EXPECT_EQ(echo.header.replyFlag, QX_REPLY_TO_SUBSCRIBERS);
        if (c.echo != -1000) {
            // Doubles and integers come back in different reply types, so the type decides how the
            // value is read.
            const double got =
                echo.header.valueType == 1 ? echo.number() : static_cast<double>(echo.integer());
            EXPECT_DOUBLE_EQ(got, c.echo) << c.path << " " << c.value;
        }
    }
}

// The register holds the trigger byte in its top 8 bits and the divider in the lower 24. The
// divider is all ones whenever the demodulator must not stream at a rate: when it is disabled, has
// no rate, or has a trigger such as 1. A trigger of 16 leaves the divider in place, so 2048 gives
// 0x10000800.
TEST_F(DemodsTest, RateWordComposesRateTriggerAndEnable) {
    ASSERT_EQ(buildDemods(), QX_SUCCESS);
    // Setting a rate also enables the demodulator, which is why a single write gives two replies.
    ASSERT_EQ(setDouble(device, "DEMODS/0/RATE", 1000), QX_SUCCESS);
    const auto replies = drainReplies(device);
    ASSERT_EQ(replies.size(), 2u);  // ENABLE notified, then the RATE echo
    EXPECT_EQ(replies[0].header.epId,
              static_cast<std::uint32_t>(epIdAt(device, "DEMODS/0/ENABLE")));
    EXPECT_EQ(replies[0].integer(), 1);
    EXPECT_DOUBLE_EQ(replies[1].number(), 899.4654605263158);
    EXPECT_EQ(sentRateWord(), 0x00000800u);
    ASSERT_EQ(setInteger(device, "DEMODS/0/TRIGGER", 1), QX_SUCCESS);
    EXPECT_EQ(sentRateWord(), 0x01FFFFFFu);
    // The divider 2048 returns although the word sent before had all ones, so the rate is kept in
    // RATE's own shadow and not taken from the word last sent.
    ASSERT_EQ(setInteger(device, "DEMODS/0/TRIGGER", 16), QX_SUCCESS);
    EXPECT_EQ(sentRateWord(), 0x10000800u);
    ASSERT_EQ(setInteger(device, "DEMODS/0/ENABLE", 0), QX_SUCCESS);
    EXPECT_EQ(sentRateWord(), 0x10FFFFFFu);

    // A rate of zero is stored as no stream. It has to be cleared here, since the default rate is
    // given only to a demodulator that has none.
    ASSERT_EQ(setDouble(device, "DEMODS/0/RATE", 0), QX_SUCCESS);
    EXPECT_EQ(word("DEMODS/0/RATE"), 0xFFFFFFu);
    ASSERT_EQ(setInteger(device, "DEMODS/0/TRIGGER", 0), QX_SUCCESS);
    drainReplies(device);
    // The first enable of a demodulator without a rate gives it 255 Sa/s, before the echo.
    ASSERT_EQ(setInteger(device, "DEMODS/0/ENABLE", 1), QX_SUCCESS);
    const auto enabled = drainReplies(device);
    ASSERT_EQ(enabled.size(), 2u);
    EXPECT_DOUBLE_EQ(enabled[0].number(), 224.86636513157896);
    EXPECT_EQ(enabled[1].integer(), 1);
    EXPECT_EQ(sentRateWord(), 0x00002000u);
}

// Runs the composition backwards: 0x01000400 is trigger 1 and divider 1024, which is 1842105.263 /
// 1024 = 1798.93 Sa/s. TRIGGER, RATE and ENABLE are each published because each has changed.
TEST_F(DemodsTest, DeviceRateWordSplitsIntoTheThreeNodes) {
    ASSERT_EQ(buildDemods(), QX_SUCCESS);
    drainReplies(device);
    ASSERT_EQ(deliver(0, 12, 0x01000400), QX_SUCCESS);
    auto replies = drainReplies(device);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].integer(), 1);                         // TRIGGER
    EXPECT_DOUBLE_EQ(replies[1].number(), 1798.9309210526317);  // RATE 1024
    EXPECT_EQ(replies[2].integer(), 1);                         // ENABLE
    // The previous trigger byte had an edge bit: the divider field is no rate.
    ASSERT_EQ(deliver(0, 12, 0x01000800), QX_SUCCESS);
    EXPECT_TRUE(drainReplies(device).empty());
    EXPECT_EQ(word("DEMODS/0/RATE"), 1024u);
    // Reading a divider of 0.
    ASSERT_EQ(deliver(0, 12, 0x00000000), QX_SUCCESS);
    ASSERT_EQ(deliver(0, 12, 0x00000000), QX_SUCCESS);
    drainReplies(device);
    ASSERT_EQ(getNode(device, "DEMODS/0/RATE"), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).back().number(), 16777214.0);
}

// The three nodes find each other through their aux links, and none can build or split the shared
// word alone. Without the links a client's write, the sending of the word and an incoming word are
// all refused, and the shadows keep their initial values.
TEST_F(DemodsTest, RateTriggerAndEnableWithoutTheirLinksRefuse) {
    ASSERT_EQ(buildDemods(), QX_SUCCESS);
    for (const char* leaf : {"RATE", "TRIGGER", "ENABLE"}) {
        ep(std::string("DEMODS/1/") + leaf)->aux.clear();
    }
    EXPECT_EQ(setDouble(device, "DEMODS/1/RATE", 1000), QX_WARNING_NOT_HANDLED);
    EXPECT_EQ(setInteger(device, "DEMODS/1/TRIGGER", 1), QX_WARNING_NOT_HANDLED);
    EXPECT_EQ(setInteger(device, "DEMODS/1/ENABLE", 1), QX_WARNING_NOT_HANDLED);
    const DeviceStateEPNodePtr rate = ep("DEMODS/1/RATE");
    EXPECT_EQ(DemodRateSendWrite(device, rate, kDemodBase + kStride + 12), QX_WARNING_NOT_HANDLED);
    // Little-endian for 0x01000400, trigger 1 and divider 1024, a word that would change all three
    // nodes if it were accepted.
    const std::uint8_t bytes[4] = {0, 4, 0, 1};
    EXPECT_EQ(rate->updateData(device, rate, bytes, 4), QX_WARNING_NOT_HANDLED);
    EXPECT_EQ(word("DEMODS/1/RATE"), 0xFFFFFFu);
    EXPECT_EQ(word("DEMODS/1/ENABLE"), 0u);
}

// Each of these registers is 4 bytes wide, so 3 bytes are refused before anything is stored or
// published. The handler is called directly, which hands it the short length as it is. ENABLE and
// TRIGGER are left out because their bits come in through RATE.
TEST_F(DemodsTest, ShortDeliveriesAreRefusedAndChangeNothing) {
    ASSERT_EQ(buildDemods(), QX_SUCCESS);
    drainReplies(device);
    const std::uint8_t bytes[3] = {9, 9, 9};
    for (const char* leaf : {"ADCSELECT", "ORDER", "TIMECONSTANT", "RATE", "OSCSELECT", "HARMONIC",
                             "PHASESHIFT", "SINC"}) {
        const std::string path = std::string("DEMODS/1/") + leaf;
        const DeviceStateEPNodePtr node = ep(path);
        const std::uint32_t before = word(path);
        EXPECT_EQ(node->updateData(device, node, bytes, 3), QX_ERROR_LENGTH) << leaf;
        EXPECT_EQ(word(path), before) << leaf;
    }
    EXPECT_TRUE(drainReplies(device).empty());
}

// An incoming word is decoded and published as a client would read it: ORDER 3 is order 4 and
// HARMONIC 300 is harmonic 2. An input beyond the limit is corrected to 5 and marked as changed,
// so that the instrument gets the correction. The input index in the device state follows, and a
// PID update is requested.
TEST_F(DemodsTest, DeviceUpdatesDecodeAndPublishOnlyChanges) {
    ASSERT_EQ(buildDemods(), QX_SUCCESS);
    drainReplies(device);
    ASSERT_EQ(deliver(1, 4, 3), QX_SUCCESS);     // ORDER 4
    ASSERT_EQ(deliver(1, 20, 300), QX_SUCCESS);  // HARMONIC 2
    ASSERT_EQ(deliver(1, 0, 7), QX_SUCCESS);     // ADCSELECT beyond the 6 inputs
    auto replies = drainReplies(device);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].integer(), 4);
    EXPECT_EQ(replies[1].integer(), 2);
    EXPECT_EQ(replies[2].integer(), 5);
    // The word beyond the inputs is brought within them, in the register too.
    EXPECT_EQ(word("DEMODS/1/ADCSELECT"), 5u);
    EXPECT_NE(ep("DEMODS/1/ADCSELECT")->flags & kEPNodeChanged, 0);
    EXPECT_EQ(device.deviceState->demodInputIndex[1], 5u);
    EXPECT_EQ(device.deviceState->pidUpdatePending, 1);
    // The same word again changes nothing, so nothing is published.
    ASSERT_EQ(deliver(1, 4, 3), QX_SUCCESS);
    EXPECT_TRUE(drainReplies(device).empty());
}

// As the engine runs it: the refresh comes right after the build, before the device has
// answered a single read; the device's words arrive afterwards. The stand-ins of the build are
// never written; a word the device reports within the limits is taken as it stands, one beyond
// them is brought within and written back, and the input index agrees with the node.
TEST_F(DemodsTest, RefreshBeforeTheDeviceAnswersWritesOnlyWhatTheDeviceReportsOutOfBounds) {
    // With the number of oscillators still unknown, the build cannot limit the selection, and
    // demodulator 3 holds the placeholder 3.
    device.deviceState->oscCount = 0;
    ASSERT_EQ(buildDemods(), QX_SUCCESS);
    EXPECT_EQ(word("DEMODS/3/OSCSELECT"), 3u);
    device.ops.clear();
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);  // the read requests go out
    device.deviceState->oscCount = 2;
    auto kinds =
        std::shared_ptr<int[]>(new int[2]{NodeDefs::KT5::Oscs::kind, NodeDefs::KT5::SigIns::kind});
    {
        // The refresh runs with the tree locked; the braces release the lock before the test goes
        // on to use the nodes.
        DispatcherTreeLocker locker(device.deviceState->tree);
        ASSERT_EQ(refreshDemodsEPs(device, groupRoot, kinds, 2), QX_SUCCESS);
    }
    for (std::uint32_t n = 0; n < 4; ++n) {
        // The placeholder 3 is beyond the two oscillators now known, yet it is not marked:
        // correcting it here would overwrite the instrument's own setting before that has been
        // read.
        EXPECT_EQ(ep("DEMODS/" + std::to_string(n) + "/ADCSELECT")->flags & kEPNodeChanged, 0);
        EXPECT_EQ(ep("DEMODS/" + std::to_string(n) + "/OSCSELECT")->flags & kEPNodeChanged, 0);
    }
    drainReplies(device);

    // A configured instrument answers: demodulator 0 on input 2 with oscillator 1, demodulator
    // 1 on input 0, demodulator 2 on input 7 (of 6), demodulator 3 with oscillator 5 (of 2).
    const std::uint32_t inputs[4] = {2, 0, 7, 3};
    const std::uint32_t oscs[4] = {1, 0, 0, 5};
    for (std::uint32_t n = 0; n < 4; ++n) {
        ASSERT_EQ(deliver(n, 0, inputs[n]), QX_SUCCESS);
        ASSERT_EQ(deliver(n, 16, oscs[n]), QX_SUCCESS);
    }
    // Only two of the eight words are out of bounds: input 7 becomes 5, the last of six, and
    // oscillator 5 becomes 1, the last of two.
    const std::int64_t keptInputs[4] = {2, 0, 5, 3};
    const std::int64_t keptOscs[4] = {1, 0, 0, 1};
    for (std::uint32_t n = 0; n < 4; ++n) {
        const std::string demod = "DEMODS/" + std::to_string(n) + "/";
        drainReplies(device);
        ASSERT_EQ(getNode(device, demod + "ADCSELECT"), QX_SUCCESS);
        EXPECT_EQ(drainReplies(device).at(0).integer(), keptInputs[n]) << n;
        EXPECT_EQ(word(demod + "ADCSELECT"), keptInputs[n]) << n;
        // The index in the device state is what the sample conversion and the sinc snapping go by,
        // so it has to agree with the node.
        EXPECT_EQ(device.deviceState->demodInputIndex[n], keptInputs[n]) << n;
        ASSERT_EQ(getNode(device, demod + "OSCSELECT"), QX_SUCCESS);
        EXPECT_EQ(drainReplies(device).at(0).integer(), keptOscs[n]) << n;
        EXPECT_EQ(device.deviceState->demodOscIndex[n], keptOscs[n]) << n;
    }
    // The corrections go out once the instrument has answered every read.
    answerOutstandingReads();
    device.ops.clear();
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> written;
    for (const OutOp& op : device.ops) {
        if (op.kind == OutOp::kWrite) {
            written.emplace_back(op.address, op.word());
        }
    }
    // Exactly the two corrections are written. A write for any other demodulator would mean that
    // the server had replaced a valid setting.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {kDemodBase + 2 * kStride, 5}, {kDemodBase + 3 * kStride + 16, 1}};
    EXPECT_EQ(written, expected);
}

// A refresh after the device has answered (the feature list processed again) brings a
// selection that the new limits no longer hold within them, and leaves the others alone.
TEST_F(DemodsTest, RefreshOfAnsweredSelectionsWritesThoseBeyondTheNewLimits) {
    buildBoth(4);
    // Ends the state in which reads are outstanding, so that the refresh treats the shadows as the
    // instrument's settings.
    answerOutstandingReads();
    ASSERT_EQ(deliver(1, 0, 4), QX_SUCCESS);
    ASSERT_EQ(deliver(1, 16, 3), QX_SUCCESS);
    ASSERT_EQ(deliver(2, 0, 1), QX_SUCCESS);
    device.deviceState->sigInCount = 1;
    device.deviceState->auxInCount = 0;
    device.deviceState->dioCount = 1;  // 3 selectable inputs
    device.deviceState->oscCount = 2;
    device.ops.clear();
    drainReplies(device);
    auto kinds =
        std::shared_ptr<int[]>(new int[2]{NodeDefs::KT5::Oscs::kind, NodeDefs::KT5::DIOs::kind});
    {
        DispatcherTreeLocker locker(device.deviceState->tree);
        ASSERT_EQ(refreshDemodsEPs(device, findNode(device, "DEMODS"), kinds, 2), QX_SUCCESS);
    }
    EXPECT_EQ(word("DEMODS/1/ADCSELECT"), 2u);
    EXPECT_EQ(device.deviceState->demodInputIndex[1], 2u);
    EXPECT_EQ(word("DEMODS/1/OSCSELECT"), 1u);
    EXPECT_EQ(word("DEMODS/2/ADCSELECT"), 1u);
    EXPECT_EQ(ep("DEMODS/2/ADCSELECT")->flags & kEPNodeChanged, 0);
    EXPECT_NE(ep("DEMODS/1/ADCSELECT")->flags & kEPNodeChanged, 0);
    EXPECT_NE(ep("DEMODS/1/OSCSELECT")->flags & kEPNodeChanged, 0);
}

// Turning SINC on retunes the oscillator that is already selected: 460526.316 / 4605 = 100.0057 Hz
// in place of 100. The new word is marked for sending and published once. While SINC stays on,
// later writes snap as well, so 1000 Hz becomes 460526.316 / 461 = 998.97 Hz.
TEST_F(DemodsTest, SincSnapsTheSelectedOscillator) {
    buildBoth();
    ASSERT_EQ(setDouble(device, "OSCS/0/FREQ", 100), QX_SUCCESS);
    EXPECT_EQ(word64("OSCS/0/FREQ"), 134035703u);
    drainReplies(device);
    ASSERT_EQ(setInteger(device, "DEMODS/0/SINC", 1), QX_SUCCESS);
    EXPECT_EQ(word64("OSCS/0/FREQ"), 134043363u);
    EXPECT_NE(ep("OSCS/0/FREQ")->flags & kEPNodeChanged, 0);
    const auto oscReplies = repliesFor(drainReplies(device), "OSCS/0/FREQ");
    ASSERT_EQ(oscReplies.size(), 1u);
    EXPECT_DOUBLE_EQ(oscReplies[0].number(), 100.0057147493294);
    ASSERT_EQ(setDouble(device, "OSCS/0/FREQ", 1000), QX_SUCCESS);
    EXPECT_EQ(word64("OSCS/0/FREQ"), 1338979796u);

    // Selecting another oscillator with SINC on snaps that one; an index without an
    // oscillator from the device is taken as the last oscillator.
    ASSERT_EQ(setDouble(device, "OSCS/1/FREQ", 1e6), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "DEMODS/0/OSCSELECT", 0), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "DEMODS/0/OSCSELECT", 1), QX_SUCCESS);
    EXPECT_EQ(word64("OSCS/1/FREQ"), 617269685769u);
    ASSERT_EQ(deliver(0, 16, 0), QX_SUCCESS);
    ASSERT_EQ(deliver(0, 16, 9), QX_SUCCESS);
    EXPECT_EQ(device.deviceState->demodOscIndex[0], 1);
    EXPECT_EQ(word("DEMODS/0/OSCSELECT"), 1u);
    // All bits set is an index without an oscillator too, and switching SINC off afterwards still
    // has to work.
    ASSERT_EQ(deliver(0, 16, 0xFFFFFFFF), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "DEMODS/0/SINC", 0), QX_SUCCESS);
    EXPECT_EQ(device.deviceState->demodSincOn[0], 0);
}

// A value written to FREQ is not taken. The frequency handler puts the oscillator's frequency
// times the harmonic in its place, so writing 123 is answered with about 3 MHz, and a get returns
// the same.
TEST_F(DemodsTest, FreqFollowsTheOscillatorAndHarmonicThroughTheHandler) {
    buildBoth();
    ASSERT_EQ(setInteger(device, "DEMODS/1/OSCSELECT", 1), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "DEMODS/1/HARMONIC", 3), QX_SUCCESS);
    ASSERT_EQ(setDouble(device, "OSCS/1/FREQ", 1e6), QX_SUCCESS);
    drainReplies(device);
    ASSERT_EQ(setDouble(device, "DEMODS/1/FREQ", 123.0), QX_SUCCESS);
    const auto replies = drainReplies(device);
    ASSERT_EQ(replies.size(), 1u);
    // Calculated from the oscillator's word rather than from 3e6, since the word can hold 1 MHz
    // only to the nearest step.
    EXPECT_DOUBLE_EQ(replies[0].number(), 3 * FromOscFreqWord(1340357031956));
    ASSERT_EQ(getNode(device, "DEMODS/1/FREQ"), QX_SUCCESS);
    EXPECT_DOUBLE_EQ(drainReplies(device).back().number(), 3 * FromOscFreqWord(1340357031956));
}

// The frequency handlers learn the frequency a sinc filter snaps an oscillator to, so that
// every demodulator on it reads the frequency it now runs at, the snapping one's or not.
TEST_F(DemodsTest, FreqFollowsTheSincSnapOfItsOscillator) {
    buildBoth();
    for (const char* demod : {"DEMODS/2", "DEMODS/3"}) {
        ASSERT_EQ(setInteger(device, std::string(demod) + "/OSCSELECT", 1), QX_SUCCESS);
    }
    ASSERT_EQ(setInteger(device, "DEMODS/3/HARMONIC", 2), QX_SUCCESS);
    ASSERT_EQ(setDouble(device, "OSCS/1/FREQ", 200000), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "DEMODS/2/SINC", 1), QX_SUCCESS);
    const double snapped = FromOscFreqWord(word64("OSCS/1/FREQ"));
    ASSERT_NEAR(snapped, 230263.16, 0.01);
    drainReplies(device);
    for (const auto& [freq, expected] :
         {std::pair{"DEMODS/2/FREQ", snapped}, std::pair{"DEMODS/3/FREQ", 2 * snapped}}) {
        // The write serves as a question: the reply carries the frequency that the handler has
        // worked out, not the 0 sent.
        ASSERT_EQ(setDouble(device, freq, 0.0), QX_SUCCESS);
        const auto replies = drainReplies(device);
        ASSERT_EQ(replies.size(), 1u) << freq;
        EXPECT_DOUBLE_EQ(replies[0].number(), expected) << freq;
    }
}

// What the modules follow of a demodulator reaches them also when its echo or notification
// finds the reply FIFO full: a client's write and the instrument's own word alike, each in the
// type the modules read it in (the time constant in seconds and the phase shift in degrees as
// doubles, the order, harmonic and selections as integers, the sinc filter as a Boolean).
TEST_F(DemodsTest, EverySettingReachesTheModulesPastAFullReplyFifo) {
    const std::string prefix = "/DEV" + std::to_string(device.serial) + "/DEMODS/1/";
    std::vector<std::string> paths;
    for (const char* leaf :
         {"ADCSELECT", "ORDER", "TIMECONSTANT", "OSCSELECT", "HARMONIC", "PHASESHIFT", "SINC"}) {
        paths.push_back(prefix + leaf);
    }
    const auto recorder = std::make_shared<RecordingModule>(paths);
    // The recorder joins the device before the nodes exist, as the frequency handlers do before
    // OSCS is built, so that the nodes find it when they are created.
    device.modules.push_back(recorder);
    ASSERT_EQ(buildDemods(), QX_SUCCESS);
    answerOutstandingReads();
    using Call = RecordingModule::Call;
    struct Case {
        const char* leaf;
        std::uint32_t offset;
        bool isDouble;     // written as a double, handed on as one
        double written;    // a client's value ...
        Call afterWrite;   // ... and what the modules learn of it
        std::uint32_t word;  // the instrument's own word ...
        Call afterWord;    // ... and what the modules learn of that
    };
    const Case cases[] = {
        {"ORDER", 4, false, 3, {96, 1, 0, 3}, 5, {96, 1, 0, 6}},
        {"HARMONIC", 20, false, 2, {98, 1, 0, 2}, 384, {98, 1, 0, 3}},
        {"ADCSELECT", 0, false, 0, {95, 1, 0, 0}, 3, {95, 1, 0, 3}},
        {"OSCSELECT", 16, false, 0, {97, 1, 0, 0}, 1, {97, 1, 0, 1}},
        {"TIMECONSTANT", 8, true, 1.0, {92, 1, 0, 0.999808337049718}, 0x20002,
         {92, 1, 0, demodRegisterToTc(0x20002)}},
        {"PHASESHIFT", 24, true, 90.0, {99, 1, 0, 89.99998390674496}, 0x7FFFFF,
         {99, 1, 0, 179.99998927116332}},
        {"SINC", 28, false, 1, {93, 1, 0, 1.0}, 0, {93, 1, 0, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf);
        const std::string path = std::string("DEMODS/1/") + c.leaf;
        // The recorder keeps two lists. Kinds 92, 93 and 99 (time constant, sinc and phase shift)
        // are looked for in calls, and the rest in integers.
        const bool integer = c.afterWrite.kind != 92 && c.afterWrite.kind != 99 &&
                             c.afterWrite.kind != 93;
        std::vector<Call>& told = integer ? recorder->integers : recorder->calls;
        recorder->calls.clear();
        recorder->integers.clear();
        // Filled anew for each setting. Both the client's echo and the notification for the
        // instrument's word then find no room, which the two overflow results below confirm.
        fillReplies();
        EXPECT_EQ(c.isDouble ? setDouble(device, path, c.written)
                             : setInteger(device, path, static_cast<std::int64_t>(c.written)),
                  QX_WARNING_OVERFLOW);
        EXPECT_EQ(deliver(1, c.offset, c.word), QX_WARNING_OVERFLOW);
        // The modules learn the value that was set, not the one requested: a time constant of 1.0
        // reaches them as 0.999808. The instrument's word comes second.
        EXPECT_EQ(told, (std::vector<Call>{c.afterWrite, c.afterWord}));
        // Counting both lists shows that nothing was reported twice or in the other type.
        EXPECT_EQ(recorder->calls.size() + recorder->integers.size(), 2u);
        drainReplies(device);
    }
}

// A full reply FIFO costs the clients their records, not the instrument its settings: the
// stream's rate word goes out when ENABLE or RATE switches it on, and a new oscillator
// selection is sent although the sinc snap of the oscillator found no room to be told.
TEST_F(DemodsTest, AFullReplyFifoStillSendsWhatAWriteChanged) {
    buildBoth();
    answerOutstandingReads();
    fillReplies();
    EXPECT_EQ(setInteger(device, "DEMODS/0/ENABLE", 1), QX_WARNING_OVERFLOW);
    // Enabling without a rate brings in the default of 255 Sa/s, whose divider is 8192.
    EXPECT_EQ(sentRateWord(), 8192u);
    drainReplies(device);
    // Clears the rate, so that the next write has to switch the stream on again and notify ENABLE
    // as well, this time without room in the FIFO.
    ASSERT_EQ(setDouble(device, "DEMODS/0/RATE", 0), QX_SUCCESS);
    drainReplies(device);
    fillReplies();
    EXPECT_EQ(setDouble(device, "DEMODS/0/RATE", 1000), QX_WARNING_OVERFLOW);
    EXPECT_EQ(sentRateWord(), 2048u);
    EXPECT_EQ(word("DEMODS/0/ENABLE"), 1u);
    drainReplies(device);

    ASSERT_EQ(setDouble(device, "OSCS/1/FREQ", 200000), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "DEMODS/0/SINC", 1), QX_SUCCESS);
    drainReplies(device);
    // Sends what is still pending, so that the later poll can show only the new selection.
    DeviceStatePoll(device);
    fillReplies();
    EXPECT_EQ(setInteger(device, "DEMODS/0/OSCSELECT", 1), QX_WARNING_OVERFLOW);
    EXPECT_EQ(device.deviceState->demodOscIndex[0], 1);
    // The snap took place although it could not be published.
    EXPECT_NEAR(FromOscFreqWord(word64("OSCS/1/FREQ")), 230263.16, 0.01);
    device.ops.clear();
    DeviceStatePoll(device);
    const std::vector<OutOp> selected = writesAt(kDemodBase + 16);
    ASSERT_EQ(selected.size(), 1u);
    EXPECT_EQ(selected[0].word(), 1u);
    drainReplies(device);
}

// Kind 94 is none that the function knows, so it logs once for each module that follows the node.
// HARMONIC is followed by the frequency handlers of all four demodulators. SAMPLE has no module,
// so the same kind logs nothing there.
TEST_F(DemodsTest, UnknownModuleKindIsLoggedOncePerModule) {
    ASSERT_EQ(buildDemods(), QX_SUCCESS);
    LogCapture log;
    UpdateDemodModuleEPs(device, ep("DEMODS/0/HARMONIC"), 94, 1.0, 1);
    EXPECT_EQ(log.count("UpdateDemodModuleEPs: No node kind recognized"), 4);
    log.lines.clear();
    UpdateDemodModuleEPs(device, ep("DEMODS/0/SAMPLE"), 94, 1.0, 1);
    EXPECT_EQ(log.count("UpdateDemodModuleEPs: No node kind recognized"), 0);
}

// A server started against an instrument whose demodulator 0 runs its sinc filter on
// oscillator 1, which runs on the sinc grid or is held off it by a PID or PLL that drives it:
// whatever order the instrument's answers come in, no oscillator is retuned.
class DemodsRestartTest : public DemodsTest,
                          public ::testing::WithParamInterface<std::tuple<int, std::uint64_t>> {};

TEST_P(DemodsRestartTest, ASincFilterInUseRetunesNoOscillator) {
    buildBoth();
    DeviceStatePoll(device);  // the reads go out
    device.ops.clear();
    // Oscillator 1 as the parameter says; 100 Hz off the grid for oscillator 0, which no sinc
    // filter uses.
    const std::uint64_t kOscillator1 = std::get<1>(GetParam());
    constexpr std::uint64_t kOffGrid = 134035703u;
    // Reports an oscillator's frequency as the instrument would, with all 8 bytes in one delivery.
    const auto deliverFreq = [&](std::uint32_t osc, std::uint64_t word) {
        std::uint8_t bytes[8];
        writeLE<std::uint64_t>(bytes, word);
        ASSERT_EQ(DeviceStateUpdateRegisters(device, kOscBase + 0x20 * osc, 8, bytes), QX_SUCCESS);
    };
    // The three answers that together reveal the sinc filter on oscillator 1. Whichever comes
    // first, the server for a while knows only part of the state: with SINC before OSCSELECT, for
    // example, the filter seems to be on the placeholder oscillator 0, which is off the grid.
    std::vector<std::function<void()>> answers = {
        [&] { ASSERT_EQ(deliver(0, 28, 1), QX_SUCCESS); },  // SINC
        [&] { ASSERT_EQ(deliver(0, 16, 1), QX_SUCCESS); },  // OSCSELECT
        [&] {
            deliverFreq(0, kOffGrid);
            deliverFreq(1, kOscillator1);
        }};
    std::vector<int> order = {0, 1, 2};
    // Steps from the sorted order to the wanted permutation: 0 leaves SINC, OSCSELECT, FREQ, and 5
    // reverses them.
    for (int i = 0; i < std::get<0>(GetParam()); ++i) {
        std::next_permutation(order.begin(), order.end());
    }
    for (int k : order) {
        answers[static_cast<std::size_t>(k)]();
    }
    // The remaining reads are answered as well, since corrections are held back until then. A
    // wrong one would show only in the poll that follows.
    answerOutstandingReads();
    DeviceStatePoll(device);

    for (const OutOp& op : device.ops) {
        if (op.kind == OutOp::kWrite) {
            // The range covers both oscillators, 0x20 bytes each. A write to either would have
            // retuned an instrument in use.
            EXPECT_FALSE(op.address >= kOscBase && op.address < kOscBase + 0x40)
                << std::hex << op.address;
        }
    }
    EXPECT_EQ(word64("OSCS/1/FREQ"), kOscillator1);
    EXPECT_EQ(word64("OSCS/0/FREQ"), kOffGrid);
    EXPECT_EQ(device.deviceState->demodOscIndex[0], 1);
    EXPECT_EQ(device.deviceState->demodSincOn[0], 1);

    // Up and running, the driver moves the oscillator on: its report is taken as it is too.
    deliverFreq(1, kOscillator1 + 1000);
    DeviceStatePoll(device);
    EXPECT_EQ(word64("OSCS/1/FREQ"), kOscillator1 + 1000);
    EXPECT_TRUE(writesAt(kOscBase + 0x20).empty());
}

// Oscillator 1 at 460526.3 Hz, on the sinc grid, and at 100 kHz, off it (a snap would make it
// 92105.3 Hz).
INSTANTIATE_TEST_SUITE_P(AnswerOrders, DemodsRestartTest,
                         ::testing::Combine(::testing::Range(0, 6),
                                            ::testing::Values(617269685769u, 134035703195u)));

}  // namespace
}  // namespace trlab::testing
