// The DIOS group: the register words of its settings (DRIVE inverted, SYNCSELECT bounded by
// the device's demodulators) and the INPUT sample stream with widened timestamps.
#include "nodegroups/auxiliary_io/dios.h"

#include <gtest/gtest.h>

#include "device/bringup/group_roots.h"
#include "device/state/device_poll.h"
#include "device/state/sample_records.h"
#include "nodegroups/group_fixture.h"

namespace trlab::testing {
namespace {

// Settings and samples arrive in separate register ranges. The settings range has one window per
// instance, two in all; the sample range has four, of which window 0 feeds DIOS/0 and window 3
// feeds DIOS/1.
constexpr std::uint32_t kRegisters = 0x6800;
constexpr std::uint32_t kSamples = 0x6900;
constexpr std::uint64_t k48 = std::uint64_t{1} << 48;

class DIOsGroupTest : public GroupFixture {
  protected:
    void SetUp() override {
        GroupFixture::SetUp();
        ASSERT_EQ(build<NodeDefs::KT5::DIOs>(createDIOsEPs,
                                             {{kRegisters, 2, 0x40}, {kSamples, 4, 0x40}}),
                  QX_SUCCESS);
        drainReplies(device);
    }

    // Sets a node and returns (echo, the word the next poll writes).
    std::pair<std::int64_t, std::uint32_t> set(const std::string& leaf, std::int64_t value,
                                               std::uint32_t offset) {
        device.ops.clear();
        EXPECT_EQ(setInteger(device, "DIOS/0/" + leaf, value), QX_SUCCESS);
        auto echoes = drainReplies(device);
        EXPECT_EQ(DeviceStatePoll(device), QX_SUCCESS);
        auto writes = writesAt(kRegisters + offset);
        return {echoes.empty() ? -999 : echoes.back().integer(),
                writes.empty() ? 0xDEAD : writes.back().word()};
    }
};

TEST(DIOConversionTest, SyncSelectIsBoundedByTheDemodulatorCount) {
    struct Case {
        std::int64_t value;
        std::uint32_t demods;
        std::uint32_t word;
    };
    // With 4 demodulators the values 0 to 3 are kept, anything higher becomes 8 and negatives
    // become 0. A demodulator count of 0 sets no bound of its own, so 7 stays 7.
    for (Case c : {Case{3, 4, 3}, Case{5, 4, 8}, Case{9, 4, 8}, Case{-3, 4, 0}, Case{8, 4, 8},
                   Case{7, 0, 7}, Case{7, 8, 7}, Case{8, 0, 8}}) {
        EXPECT_EQ(dioSyncSelectWord(c.value, c.demods), c.word) << c.value << "/" << c.demods;
    }
    EXPECT_EQ(dioSyncSelectValue(5, 4), 8);
    EXPECT_EQ(dioSyncSelectValue(3, 4), 3);
    EXPECT_EQ(dioSyncSelectValue(6, 0), 6);
}

TEST_F(DIOsGroupTest, SettingsStoreTheirRegisterWords) {
    // The count is set after the group was built; the bound is looked up when a value is set.
    device.deviceState->demodCount = 4;
    struct Case {
        const char* leaf;
        std::uint32_t offset;
        std::int64_t value;
        std::int64_t echo;
        std::uint32_t word;
    };
    // DRIVE keeps its two low bits and stores them inverted: client 5 is cut to 1 and written as 3
    // - 1 = 2. DECIMATION is limited to 1 through 65535, whereas OUTPUT drops the bits above 16,
    // so 0x12345 becomes 0x2345 and not 65535.
    for (Case c : {Case{"EXTCLK", 0, 2, 1, 1}, Case{"DECIMATION", 4, 0, 1, 1},
                   Case{"DECIMATION", 4, -5, 1, 1}, Case{"DECIMATION", 4, 70000, 65535, 65535},
                   Case{"DRIVE", 8, 1, 1, 2}, Case{"DRIVE", 8, 5, 1, 2}, Case{"DRIVE", 8, 3, 3, 0},
                   Case{"DRIVE", 8, 0, 0, 3}, Case{"OUTPUT", 12, 0x12345, 0x2345, 0x2345},
                   Case{"SYNCSELECT0", 16, 3, 3, 3}, Case{"SYNCSELECT0", 16, 5, 8, 8},
                   Case{"SYNCSELECT1", 20, -3, 0, 0}}) {
        EXPECT_EQ(set(c.leaf, c.value, c.offset), std::make_pair(c.echo, c.word))
            << c.leaf << " " << c.value;
    }
}

TEST_F(DIOsGroupTest, DeviceWordsPublishTheirClientValueOnce) {
    ASSERT_EQ(getNode(device, "DIOS/1/DRIVE"), QX_SUCCESS);
    ASSERT_EQ(getNode(device, "DIOS/1/DECIMATION"), QX_SUCCESS);
    auto presets = drainReplies(device);
    EXPECT_EQ(presets.at(0).integer(), 0) << "preset 3: drive off";
    EXPECT_EQ(presets.at(1).integer(), 1000);

    auto deliver = [&](std::uint32_t offset, std::uint32_t word) {
        std::uint8_t b[4];
        writeLE<std::uint32_t>(b, word);
        return DeviceStateUpdateRegisters(device, kRegisters + offset, 4, b);
    };
    // Four deliveries give three updates, since repeating the decimation word changes nothing.
    // Each word is converted as for a read: decimation 0 is reported as 1, drive word 0 as 3, and
    // the output loses its upper half.
    ASSERT_EQ(deliver(4, 0), QX_SUCCESS);
    ASSERT_EQ(deliver(4, 0), QX_SUCCESS);
    ASSERT_EQ(deliver(8, 0), QX_SUCCESS);
    ASSERT_EQ(deliver(12, 0xFFFF0001), QX_SUCCESS);
    auto updates = drainReplies(device);
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[0].integer(), 1);
    EXPECT_EQ(updates[1].integer(), 3);
    EXPECT_EQ(updates[2].integer(), 1);
    EXPECT_EQ(updates[2].header.tagB, kNoRequester);
}

TEST_F(DIOsGroupTest, InputStreamsSamplesSharingOneTimestampState) {
    ASSERT_EQ(getNode(device, "DIOS/0/INPUT"), QX_SUCCESS);
    auto first = drainReplies(device);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].value, std::vector<std::uint8_t>(16, 0));

    // A device sample has 12 bytes, a 64-bit time followed by 32 bits of input. The stream record
    // has 16, which is why the sizes differ between delivery and reading.
    auto deliver = [&](std::uint32_t window, std::uint64_t time, std::uint32_t bits) {
        std::uint8_t b[12];
        writeLE<std::uint64_t>(b, time);
        writeLE<std::uint32_t>(b + 8, bits);
        return DeviceStateUpdateRegisters(device, kSamples + window * 0x40, sizeof b, b);
    };
    ASSERT_EQ(deliver(0, k48 - 256, 0xA5A5), QX_SUCCESS);
    // Only the low 48 bits of the time count, so 0x1234 above them is dropped. The remaining 256
    // is less than the 2^48 - 256 seen before, which counts as one wrap and gives 2^48 + 256.
    ASSERT_EQ(deliver(3, (std::uint64_t{0x1234} << 48) | 256, 0xFFFFFFFF), QX_SUCCESS);

    auto records = [&](const char* path) {
        std::vector<QXDIOSample> out;
        auto node = DeviceStateEPNodesGet(device.deviceState->epNodes, epIdAt(device, path));
        QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(node->stream, 0);
        if (block.isValid()) {
            // Records are copied out one at a time, and the loop ends before an incomplete one at
            // the end of the block.
            for (const std::uint8_t* p = block.data(); p + 16 <= block.end(); p += 16) {
                QXDIOSample s;
                std::memcpy(&s, p, sizeof s);
                out.push_back(s);
            }
            block.commit();
        }
        return out;
    };
    auto s0 = records("DIOS/0/INPUT");
    auto s1 = records("DIOS/1/INPUT");
    ASSERT_EQ(s0.size(), 1u);
    ASSERT_EQ(s1.size(), 1u);
    EXPECT_EQ(s0[0].timestamp, k48 - 256);
    EXPECT_EQ(s0[0].bits, 0xA5A5u);
    EXPECT_EQ(s1[0].timestamp, k48 + 256) << "a wrap seen by one instance raises the other's";
    EXPECT_EQ(s1[0].bits, 0xFFFFFFFFu);
}

TEST_F(DIOsGroupTest, InputRefusesDeliveriesOfAnotherLength) {
    auto input = DeviceStateEPNodesGet(device.deviceState->epNodes, epIdAt(device, "DIOS/0/INPUT"));
    ASSERT_TRUE(input && input->updateData);
    std::uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The update function is called directly, so the length check of the node itself is tested.
    // The buffer holds 16 real bytes, so even the longest refused length stays inside it.
    for (std::uint32_t length : {0u, 4u, 11u, 13u, 16u}) {
        EXPECT_EQ(input->updateData(device, input, bytes, length), QX_ERROR_LENGTH) << length;
    }
    EXPECT_EQ(input->bytes, std::vector<std::uint8_t>(16, 0)) << "the latest sample stays";
    QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(input->stream, 0);
    EXPECT_FALSE(block.isValid()) << "no record reached the stream";
    // The same bytes are accepted at 12, which shows that the length alone caused the refusals.
    EXPECT_EQ(input->updateData(device, input, bytes, 12), QX_SUCCESS);
}

}  // namespace
}  // namespace trlab::testing
