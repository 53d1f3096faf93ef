// The SIGINS group: both range codings with their worked numbers, the device's gain-range and
// calibration tables through the command channel, and the coupling's choice of table.
#include "nodegroups/signal_io/sigins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "device/bringup/group_roots.h"
#include "device/state/device_poll.h"
#include "device/state/shadow_word.h"
#include "foundations/qx_exception.h"
#include "nodegroups/group_fixture.h"
#include "nodegroups/signal_io/sigin_range.h"
#include "nodegroups/signal_io/sigin_tables.h"
#include "support/recording_module.h"

namespace trlab::testing {
namespace {

constexpr std::uint32_t kBase = 0x8200;
constexpr std::uint32_t kStride = 0x40;

// One 24-byte entry of a gain-range packet.
struct PacketEntry {
    float value;
    std::uint16_t code;
    float regValue;
    float gain;
};

std::vector<std::uint8_t> gainRangePacket(const std::vector<PacketEntry>& entries) {
    std::vector<std::uint8_t> packet(kGainRangePacketLength, 0);
    for (std::size_t j = 0; j < entries.size() && j < 8; ++j) {
        std::uint8_t* p = packet.data() + 24 * j;
        std::memcpy(p, &entries[j].value, 4);
        std::memcpy(p + 4, &entries[j].code, 2);
        std::memcpy(p + 8, &entries[j].regValue, 4);
        std::memcpy(p + 12, &entries[j].gain, 4);
    }
    return packet;
}

// The device's table for packet p: 64 ranges per table, given out in descending order within
// each packet so that the server has to sort them; code 0x100 * table + position, register
// value = range / 2, gain 2 (full-scale factor = 2 / range). Table 3 (input 1, DC) holds
// only 20 entries.
std::vector<std::uint8_t> devicePacket(std::uint32_t p) {
    std::vector<PacketEntry> entries;
    for (std::uint32_t j = 0; j < 8; ++j) {
        const std::uint32_t global = 8 * p + (7 - j);
        const std::uint32_t table = global >> 6;
        const std::uint32_t position = global & 63;
        if (table == 3 && position >= 20) {
            entries.push_back({0.0f, 0, 0.0f, 0.0f});
            continue;
        }
        const float value = 0.01f * static_cast<float>(position + 1);
        entries.push_back({value, static_cast<std::uint16_t>(0x100 * table + position),
                           value / 2, 2.0f});
    }
    return gainRangePacket(entries);
}

std::vector<std::uint8_t> calibrationPacket(float factor) {
    std::vector<std::uint8_t> packet(kCalibrationPacketLength);
    for (std::size_t j = 0; j < 64; ++j) {
        std::memcpy(packet.data() + 4 * j, &factor, 4);
    }
    return packet;
}

class SigInsTest : public GroupFixture {
  protected:
    void buildSigIns(std::uint32_t revision, std::uint32_t inputs = 2) {
        device.deviceState->hwRevision = revision;
        ASSERT_EQ(build<NodeDefs::KT5::SigIns>(createSigInsEPs, {{kBase, inputs, kStride}},
                                               "SIGINPUT"),
                  QX_SUCCESS);
        drainReplies(device);
        device.ops.clear();
    }

    std::string path(std::uint32_t input, const char* leaf) const {
        return "SIGINS/" + std::to_string(input) + "/" + leaf;
    }
    // A module of the device that follows `paths` (below the device).
    std::shared_ptr<RecordingModule> follow(const std::vector<std::string>& paths) {
        std::vector<std::string> followed;
        for (const std::string& p : paths) {
            followed.push_back("/DEV" + std::to_string(device.serial) + "/" + p);
        }
        auto module = std::make_shared<RecordingModule>(followed);
        device.modules.push_back(module);
        return module;
    }
    DeviceStateEPNodePtr node(std::uint32_t input, const char* leaf) {
        return DeviceStateEPNodesGet(device.deviceState->epNodes,
                                     epIdAt(device, path(input, leaf)));
    }
    std::uint32_t word(std::uint32_t input) { return shadowWordOf(*node(input, "RANGE")); }
    static std::uint32_t shadowWordOf(const DeviceStateEPNode& n) {
        return readLE<std::uint32_t>(n.bytes.data());
    }

    // Sets the range and returns the echoed value (NaN when there is none).
    double setRange(std::uint32_t input, double range) {
        EXPECT_EQ(setDouble(device, path(input, "RANGE"), range), QX_SUCCESS);
        for (const Reply& r : drainReplies(device)) {
            if (r.header.tagA == 7 && r.header.epId == static_cast<std::uint32_t>(
                                                           epIdAt(device, path(input, "RANGE")))) {
                return r.number();
            }
        }
        return std::numeric_limits<double>::quiet_NaN();
    }

    // Published RANGE values (tags 0/0xFFFF) of an input.
    std::vector<double> published(const std::vector<Reply>& replies, std::uint32_t input) {
        std::vector<double> values;
        const auto epId = static_cast<std::uint32_t>(epIdAt(device, path(input, "RANGE")));
        for (const Reply& r : replies) {
            if (r.header.epId == epId && r.header.tagB == 0xFFFF) {
                values.push_back(r.number());
            }
        }
        return values;
    }

    // Answers every request the channel sends with answer(code, index) until none is left.
    template <class Answer>
    void answerAll(Answer answer) {
        for (int guard = 0; guard < 100 && device.deviceState->Cmd.InFlight; ++guard) {
            const std::uint32_t index = writesAt(kCodeAddress + 4).back().word();
            ASSERT_EQ(answerCommand(answer(index)), QX_SUCCESS);
        }
    }

    DeviceState& state() { return *device.deviceState; }
    LogCapture log;
};

TEST_F(SigInsTest, Revision0RangeWordsFollowTheGainFormula) {
    buildSigIns(0);
    struct Case {
        double requested;
        std::uint32_t word;
        double echoed;
    };
    const double smallest = 1.0 / SigInUncalibratedFactor(0xFF);
    const Case cases[] = {
        {2.0, 7, 1.93725},      {1.2, 9, 1.17192},    {0.1, 0x84, 0.118376},
        {0.0, 0xFF, smallest},  {-3.0, 0xFF, smallest}, {5.0, 7, 1.93725},
        // Far below the smallest range the step count overflows any integer: limited first.
        {1e-300, 0xFF, smallest}, {std::numeric_limits<double>::quiet_NaN(), 0xFF, smallest},
    };
    for (const Case& c : cases) {
        const double echoed = setRange(0, c.requested);
        EXPECT_EQ(word(0), c.word) << c.requested;
        EXPECT_NEAR(echoed, c.echoed, 5e-6) << c.requested;
        EXPECT_DOUBLE_EQ(state().signalValues[0], 1.0 / echoed) << c.requested;
    }
    EXPECT_NEAR(smallest, 0.000117429, 1e-9);
    EXPECT_EQ(state().pidUpdatePending, 1);
    // No table register on revision 0.
    EXPECT_TRUE(writesAt(kBase + 24).empty());
    // A word with N = 0 reads 2.0 V.
    EXPECT_EQ(SigInFullScaleFactor(device, 0, 0x80), 0.0);
    EXPECT_EQ(SigInPublishedRange(SigInFullScaleFactor(device, 0, 0x80)), 2.0);
}

TEST_F(SigInsTest, TableRangesChooseTheNearestEntryAndWriteTheTableRegisterFirst) {
    buildSigIns(1, 3);
    struct Case {
        std::uint32_t input;
        double requested;
        std::uint32_t codeByte;
        float range;
    };
    const Case cases[] = {
        {0, 0.014, 1, 0.01f},  // below the midpoint 0.015
        {0, 0.015, 2, 0.02f},  // the midpoint takes the larger range
        {0, 0.001, 0, 0.005f}, {0, 2.5, 29, 2.0f},
        {1, 0.5, 128 + 14, 0.5f},
    };
    for (const Case& c : cases) {
        device.ops.clear();
        const double echoed = setRange(c.input, c.requested);
        EXPECT_EQ(word(c.input), c.codeByte << 16) << c.requested;
        EXPECT_DOUBLE_EQ(echoed, static_cast<double>(c.range)) << c.requested;
        // The table register goes out and is flushed before the poll sends the word.
        const std::vector<OutOp> table = writesAt(kBase + c.input * kStride + 24);
        ASSERT_EQ(table.size(), 1u);
        EXPECT_EQ(device.ops.back().kind, OutOp::kFlush);
    }
    // A third input has no table: word 0, range 2.0, factor 0, no table register.
    device.ops.clear();
    state().signalValues[2] = 5.0;
    EXPECT_EQ(setRange(2, 0.3), 2.0);
    EXPECT_EQ(word(2), 0u);
    EXPECT_EQ(state().signalValues[2], 0.0);
    EXPECT_TRUE(device.ops.empty());

    // Words naming the other input or the other coupling read 2.0 V with factor 0.
    for (std::uint32_t foreign : {(128u + 3) << 16, (64u + 3) << 16}) {
        ASSERT_EQ(DeviceStateUpdateRegisters(device, kBase, 4,
                                             reinterpret_cast<const std::uint8_t*>(&foreign)),
                  QX_SUCCESS);
        EXPECT_EQ(state().signalValues[0], 0.0);
        EXPECT_EQ(published(drainReplies(device), 0), (std::vector<double>{2.0}));
    }
}

TEST_F(SigInsTest, RangeUpdateStoresTheFactorAndPublishesOnlyAChange) {
    buildSigIns(1);
    const std::uint32_t w = 19u << 16;  // 1.0 V
    ASSERT_EQ(DeviceStateUpdateRegisters(device, kBase, 4,
                                         reinterpret_cast<const std::uint8_t*>(&w)),
              QX_SUCCESS);
    EXPECT_EQ(published(drainReplies(device), 0), (std::vector<double>{1.0}));
    state().signalValues[0] = 0.0;
    ASSERT_EQ(DeviceStateUpdateRegisters(device, kBase, 4,
                                         reinterpret_cast<const std::uint8_t*>(&w)),
              QX_SUCCESS);
    EXPECT_TRUE(drainReplies(device).empty());
    EXPECT_DOUBLE_EQ(state().signalValues[0], 1.0);
}


// Ranges and couplings, set by a client or reported by the device, reach the modules that
// follow the input with the input as instance and the range in V as published.
TEST_F(SigInsTest, RangeAndCouplingReachTheModulesWithTheirInput) {
    const auto module = follow({path(1, "RANGE"), path(1, "AC")});
    buildSigIns(1);
    answerOutstandingReads();
    using Call = RecordingModule::Call;

    EXPECT_EQ(setRange(1, 0.5), 0.5);
    EXPECT_EQ(module->calls, (std::vector<Call>{{75, 1, 0, 0.5}}));
    module->calls.clear();
    EXPECT_EQ(setRange(1, 5.0), 2.0);
    EXPECT_EQ(module->calls, (std::vector<Call>{{75, 1, 0, 2.0}}));

    // The device's word for 1 V on input 1 (AC table, position 19), then the same word again.
    const std::uint32_t oneVolt = (128u + 19) << 16;
    for (const std::vector<Call>& expected :
         {std::vector<Call>{{75, 1, 0, 1.0}}, std::vector<Call>{}}) {
        module->calls.clear();
        ASSERT_EQ(DeviceStateUpdateRegisters(device, kBase + kStride, 4,
                                             reinterpret_cast<const std::uint8_t*>(&oneVolt)),
                  QX_SUCCESS);
        EXPECT_EQ(module->calls, expected);
    }

    struct Coupling {
        bool fromDevice;
        std::uint32_t value;
        std::vector<Call> calls;
    };
    const Coupling couplings[] = {
        {false, 7, {{81, 1, 0, 1.0}}}, {false, 0, {{81, 1, 0, 0.0}}},
        {true, 1, {{81, 1, 0, 1.0}}},  {true, 1, {}},
        {true, 0, {{81, 1, 0, 0.0}}},
    };
    for (const Coupling& c : couplings) {
        module->calls.clear();
        if (c.fromDevice) {
            ASSERT_EQ(DeviceStateUpdateRegisters(device, kBase + kStride + 4, 4,
                                                 reinterpret_cast<const std::uint8_t*>(&c.value)),
                      QX_SUCCESS);
        } else {
            ASSERT_EQ(setInteger(device, path(1, "AC"), c.value), QX_SUCCESS);
        }
        EXPECT_EQ(module->calls, c.calls) << c.fromDevice << " " << c.value;
    }
    // Input 0 is not followed: nothing reaches the module.
    module->calls.clear();
    setRange(0, 0.5);
    ASSERT_EQ(setInteger(device, path(0, "AC"), 0), QX_SUCCESS);
    EXPECT_TRUE(module->calls.empty());
}

// A full reply FIFO costs the clients the record, not the modules the input's range or
// coupling, nor the range its move to the coupling's table.
TEST_F(SigInsTest, RangeAndCouplingReachTheModulesPastAFullReplyFifo) {
    const auto module = follow({path(1, "RANGE"), path(1, "AC")});
    buildSigIns(1);
    answerOutstandingReads();
    setRange(1, 0.5);
    module->calls.clear();
    fillReplies();
    const std::uint32_t oneVolt = (128u + 19) << 16;  // input 1, AC table, position 19
    EXPECT_EQ(DeviceStateUpdateRegisters(device, kBase + kStride, 4,
                                         reinterpret_cast<const std::uint8_t*>(&oneVolt)),
              QX_WARNING_OVERFLOW);
    EXPECT_EQ(setInteger(device, path(1, "AC"), 0), QX_WARNING_OVERFLOW);
    EXPECT_EQ(state().sigInCouplingSelector[1], 1);
    EXPECT_EQ(word(1), (192u + 19) << 16);
    const std::uint32_t ac = 1;
    EXPECT_EQ(DeviceStateUpdateRegisters(device, kBase + kStride + 4, 4,
                                         reinterpret_cast<const std::uint8_t*>(&ac)),
              QX_WARNING_OVERFLOW);
    using Call = RecordingModule::Call;
    EXPECT_EQ(module->calls,
              (std::vector<Call>{{75, 1, 0, 1.0}, {81, 1, 0, 0.0}, {81, 1, 0, 1.0}}));
    drainReplies(device);
}

TEST_F(SigInsTest, DeviceGainRangeTablesReplaceTheBuiltInOnesAtThe32ndPacket) {
    const auto module = follow({path(0, "RANGE")});
    buildSigIns(1);
    setRange(0, 0.5);   // position 14 of input 0's AC table
    setRange(1, 1.95);  // position 29 of input 1's AC table
    ASSERT_EQ(DeviceStateUpdateRegisters(device, kBase + kStride + 4, 4,
                                         std::vector<std::uint8_t>{0, 0, 0, 0}.data()),
              QX_SUCCESS);  // input 1 reports DC: its word moves to the DC table
    EXPECT_EQ(word(1), (128u + 64 + 29) << 16);
    drainReplies(device);
    device.ops.clear();
    setCommandReady(device, true);

    // Packet 5 times out; its late answer in the guard is dropped and does not complete
    // packet 6; packet 5 is asked for again after the others.
    ASSERT_EQ(answerCommand(devicePacket(0)), QX_SUCCESS);
    for (std::uint32_t p = 1; p < 5; ++p) {
        ASSERT_EQ(answerCommand(devicePacket(p)), QX_SUCCESS);
    }
    expireCommand();
    ASSERT_EQ(answerCommand(devicePacket(5)), QX_SUCCESS);  // late
    EXPECT_EQ(state().gainRangePacketCount, 5u);
    expireCommand();  // the guard ends, packet 6 goes out
    EXPECT_EQ(writesAt(kCodeAddress + 4).back().word(), 6u);
    for (std::uint32_t p = 6; p < 32; ++p) {
        ASSERT_EQ(answerCommand(devicePacket(p)), QX_SUCCESS);
        // Nothing changes before the last packet.
        EXPECT_EQ(state().gainRangeTables[0][0].size(), 30u);
    }
    EXPECT_EQ(writesAt(kCodeAddress + 4).back().word(), 5u);
    device.ops.clear();
    module->calls.clear();
    ASSERT_EQ(answerCommand(devicePacket(5)), QX_SUCCESS);
    const std::vector<Reply> replies = drainReplies(device);

    EXPECT_EQ(log.count("GainRangeRequest ALL LOADED!!!"), 1);
    for (int table = 0; table < 4; ++table) {
        const auto& entries = state().gainRangeTables[table >> 1][table & 1];
        ASSERT_EQ(entries.size(), table == 3 ? 20u : 64u);
        for (std::size_t k = 0; k < entries.size(); ++k) {
            EXPECT_EQ(entries[k].code, 0x100u * table + k);
        }
    }
    // Input 0 keeps position 14 with the device's entry; input 1's DC table is shorter:
    // its last entry. Each writes its entry's float to the table register.
    EXPECT_EQ(word(0), (14u << 16) | 14u);
    EXPECT_EQ(word(1), ((128u + 64 + 19) << 16) | 0x313u);
    const std::vector<OutOp> table0 = writesAt(kBase + 24);
    ASSERT_EQ(table0.size(), 1u);
    float reg = 0;
    std::memcpy(&reg, table0[0].data.data(), 4);
    EXPECT_FLOAT_EQ(reg, 0.15f / 2);
    EXPECT_EQ(writesAt(kBase + kStride + 24).size(), 1u);
    // Ranges 0.15 and 0.2 / 2 = 0.1 V, published once per input.
    ASSERT_EQ(published(replies, 0).size(), 1u);
    EXPECT_NEAR(published(replies, 0)[0], 0.075, 1e-6);
    ASSERT_EQ(published(replies, 1).size(), 1u);
    EXPECT_NEAR(published(replies, 1)[0], 0.1, 1e-6);
    EXPECT_NEAR(state().signalValues[0], 1.0 / 0.075, 1e-3);
    // A module that follows input 0 learns its new range as the clients do.
    ASSERT_EQ(module->calls.size(), 1u);
    EXPECT_EQ(module->calls[0].kind, 75);
    EXPECT_EQ(module->calls[0].instance, 0u);
    EXPECT_NEAR(module->calls[0].value, 0.075, 1e-6);
}

TEST_F(SigInsTest, EmptyDeviceTablesLeaveTheWordAsItIs) {
    buildSigIns(1);
    setRange(0, 0.5);
    setCommandReady(device, true);
    // Every entry of every packet is 0 or NaN.
    answerAll([](std::uint32_t p) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        return p % 2 == 0 ? std::vector<std::uint8_t>(kGainRangePacketLength, 0)
                          : gainRangePacket(std::vector<PacketEntry>(8, {nan, 5, 1.0f, 1.0f}));
    });
    EXPECT_EQ(state().gainRangePacketCount, 32u);
    EXPECT_TRUE(state().gainRangeTables[0][0].empty());
    EXPECT_EQ(word(0), 14u << 16);
    EXPECT_EQ(state().signalValues[0], 0.0);
    EXPECT_EQ(published(drainReplies(device), 0), (std::vector<double>{2.0}));
    // A range write on an empty table chooses the word 0; a coupling change keeps the word.
    EXPECT_EQ(setRange(0, 1.0), 2.0);
    EXPECT_EQ(word(0), 0u);
    const std::uint32_t named = 14u << 16;
    storeWord(*node(0, "RANGE"), named);
    ASSERT_EQ(setInteger(device, path(0, "AC"), 0), QX_SUCCESS);
    EXPECT_EQ(word(0), named);
}

TEST_F(SigInsTest, CouplingChangeMovesTheWordToTheOtherTable) {
    buildSigIns(1);
    ASSERT_EQ(setInteger(device, path(0, "AC"), 7), QX_SUCCESS);  // AC: selector 0 as before
    EXPECT_EQ(shadowWordOf(*node(0, "AC")), 1u);
    setRange(0, 0.5);
    drainReplies(device);
    device.ops.clear();
    ASSERT_EQ(setInteger(device, path(0, "AC"), 0), QX_SUCCESS);
    EXPECT_EQ(word(0), (64u + 14) << 16);
    EXPECT_EQ(state().sigInCouplingSelector[0], 1);
    EXPECT_EQ(writesAt(kBase + 24).size(), 1u);
    // The range did not change: only the AC echo goes out.
    EXPECT_EQ(drainReplies(device).size(), 1u);
    // The same coupling again changes nothing.
    device.ops.clear();
    ASSERT_EQ(setInteger(device, path(0, "AC"), 0), QX_SUCCESS);
    EXPECT_EQ(word(0), (64u + 14) << 16);
    EXPECT_TRUE(writesAt(kBase + 24).empty());
}

TEST_F(SigInsTest, Revision0CalibrationCorrectsTheRangeOnceAnInputIsComplete) {
    buildSigIns(0);
    setRange(0, 1.2);  // word 9
    setRange(1, 1.2);
    drainReplies(device);
    setCommandReady(device, true);
    // Packet 3 (input 0, code bytes 192-255) times out, is logged and asked again last.
    for (std::uint32_t p = 0; p < 3; ++p) {
        ASSERT_EQ(answerCommand(calibrationPacket(p == 0 ? 0.5f : 1.0f)), QX_SUCCESS);
    }
    expireCommand();
    EXPECT_TRUE(log.contains("GainRequestTimeout, Index=3"));
    expireCommand();
    for (std::uint32_t p = 4; p < 8; ++p) {
        ASSERT_EQ(answerCommand(calibrationPacket(1.0f)), QX_SUCCESS);
    }
    // Input 1 is complete with factors 1.0: nothing to publish.
    EXPECT_TRUE(published(drainReplies(device), 1).empty());
    EXPECT_EQ(writesAt(kCodeAddress + 4).back().word(), 3u);
    ASSERT_EQ(answerCommand(calibrationPacket(1.0f)), QX_SUCCESS);
    // Input 0's code byte 9 has the factor 0.5: its range doubles.
    EXPECT_EQ(state().sigInCalibration[0][9], 0.5);
    const std::vector<double> ranges = published(drainReplies(device), 0);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_NEAR(ranges[0], 2 * 1.17192, 1e-4);
    // A coupling change re-derives the code from the calibrated range.
    ASSERT_EQ(setInteger(device, path(1, "AC"), 0), QX_SUCCESS);
    EXPECT_EQ(word(1), 9u);
}

TEST_F(SigInsTest, WrongLengthAnswersAreLoggedAndThrownWithoutLeakingTheRequest) {
    struct Case {
        std::uint32_t revision;
        std::vector<std::uint8_t> answer;
        const char* logged;
    };
    const Case cases[] = {
        {1, {7, 0, 0, 0}, "Length = 4, Data 7."},
        {0, std::vector<std::uint8_t>(255, 0), "Length = 255."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        TearDown();
        SetUp();
        buildSigIns(c.revision);
        setCommandReady(device, true);
        try {
            answerCommand(c.answer);
            ADD_FAILURE() << "no exception";
        } catch (const QXDeviceException& e) {
            EXPECT_STREQ(e.what(), "Illegal length of calibration data packet.");
        }
        EXPECT_TRUE(log.contains(c.logged));
    }
}

TEST_F(SigInsTest, NodesTerminationHoldAndReadRequests) {
    state().deferredWriteState = 0;  // an image was uploaded in this start-up
    buildSigIns(1);
    EXPECT_EQ(state().deferredWriteState, 1);
    EXPECT_EQ(state().sigInCount, 2u);
    EXPECT_EQ(state().ledRegisters, (std::vector<std::uint32_t>{kBase + 16, kBase + kStride + 16}));
    EXPECT_EQ(findNode(device, "SIGINS/1/DIFF")->kind(), 264);
    // DIFF = 1 (differential) is the register word 0.
    ASSERT_EQ(setInteger(device, path(0, "DIFF"), 1), QX_SUCCESS);
    EXPECT_EQ(shadowWordOf(*node(0, "DIFF")), 0u);
    // During the hold IMP50 goes out as 1 whatever its shadow.
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    const std::vector<OutOp> imp50 = writesAt(kBase + 8);
    ASSERT_FALSE(imp50.empty());
    EXPECT_EQ(imp50.back().word(), 1u);
    // Every setting was asked for from the device.
    for (std::uint32_t offset : {0u, 4u, 8u, 12u}) {
        bool asked = false;
        for (const OutOp& op : device.ops) {
            asked |= op.kind == OutOp::kRead && op.address == kBase + offset;
        }
        EXPECT_TRUE(asked) << offset;
    }
}

}  // namespace
}  // namespace trlab::testing
