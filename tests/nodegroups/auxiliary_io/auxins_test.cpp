// The AUXINS group: averaging as a power of two, the sample stream with its widened
// timestamps, and the VALUES nodes that follow each instance's samples at most every 100 ms.
#include "nodegroups/auxiliary_io/auxins.h"

#include <gtest/gtest.h>

#include "device/bringup/group_roots.h"
#include "device/state/device_poll.h"
#include "device/state/sample_records.h"
#include "nodegroups/group_fixture.h"

namespace trlab::testing {
namespace {

constexpr std::uint32_t kRegisters = 0x6400;
constexpr std::uint32_t kSamples = 0x6500;
// The step by which a timestamp grows when its 48-bit counter wraps once.
constexpr std::uint64_t k48 = std::uint64_t{1} << 48;

// Empties a sample stream and returns its records in order. A block may hold several records, and
// reading ends when the stream offers no valid block.
std::vector<QXAuxInSample> drainSamples(const std::shared_ptr<BufferFifoBase>& stream) {
    std::vector<QXAuxInSample> samples;
    for (;;) {
        QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(stream, 0);
        if (!block.isValid()) {
            break;
        }
        for (const std::uint8_t* p = block.data(); p + sizeof(QXAuxInSample) <= block.end();
             p += sizeof(QXAuxInSample)) {
            // Copied out of the block because the bytes there need not be aligned for the struct.
            QXAuxInSample s;
            std::memcpy(&s, p, sizeof s);
            samples.push_back(s);
        }
        // The loop relies on this to move on to the next block.
        block.commit();
    }
    return samples;
}

// Builds the group with two instances and four sample windows, two for each instance, and starts
// every test with an empty reply queue.
class AuxInsGroupTest : public GroupFixture {
  protected:
    void SetUp() override {
        GroupFixture::SetUp();
        ASSERT_EQ(build<NodeDefs::KT5::AuxIns>(createAuxInsEPs,
                                               {{kRegisters, 2, 0x40}, {kSamples, 4, 0x40}}),
                  QX_SUCCESS);
        drainReplies(device);
    }

    // One sample of instance `n` from its window `window` (0 or 1).
    QXResult_enum deliverSample(std::uint32_t n, std::uint32_t window, std::uint64_t time,
                                std::int16_t raw0, std::int16_t raw1) {
        // A delivery is 12 bytes, little-endian: the timestamp in the first eight, then the two
        // raw inputs with two bytes each.
        std::uint8_t payload[12];
        writeLE<std::uint64_t>(payload, time);
        writeLE<std::int16_t>(payload + 8, raw0);
        writeLE<std::int16_t>(payload + 10, raw1);
        // The windows of one instance lie side by side: instance 1, window 1 is at 0x6500 + 3 *
        // 0x40 = 0x65C0.
        return DeviceStateUpdateRegisters(device, kSamples + (2 * n + window) * 0x40,
                                          sizeof payload, payload);
    }

    DeviceStateEPNodePtr node(const std::string& path) {
        return DeviceStateEPNodesGet(device.deviceState->epNodes, epIdAt(device, path));
    }
};

TEST(AuxInConversionTest, AveragingAndVolts) {
    // The exponent is the base-2 logarithm rounded down and held between 0 and 15. 1000 lies
    // between 512 and 1024 and gives 9; zero and negative counts give 0, and from 32768 on it
    // stays at 15.
    const std::pair<std::int64_t, std::uint32_t> averaging[] = {
        {0, 0}, {1, 0},     {-5, 0},      {2, 1},           {3, 1},
        {8, 3}, {1000, 9},  {65535, 15},  {65536, 15},      {1000000000000, 15}};
    for (auto [samples, exponent] : averaging) {
        EXPECT_EQ(auxInAveragingExponent(samples), exponent) << samples;
    }
    EXPECT_EQ(auxInAveragingSamples(9), 512);
    // The way back has the same upper limit: 20 is treated as 15, and 2^15 = 32768.
    EXPECT_EQ(auxInAveragingSamples(20), 32768);
    EXPECT_EQ(auxInVolts(0), 0.0);
    // One count is 10 / 32767.5 V, so the largest positive count ends just below 10 V and the most
    // negative one just beyond -10 V.
    EXPECT_EQ(auxInVolts(32767), 9.999847409781033);
    EXPECT_EQ(auxInVolts(-32768), -10.000152590218967);
}

using AuxInRecordTest = GroupFixture;

// Two instances need 2 * 2 = 4 windows, so 5 are refused and the group leaves nothing behind. The
// plain fixture is used because the other one already builds a valid group in SetUp.
TEST_F(AuxInRecordTest, SecondRangeMustHoldTwiceTheInstances) {
    EXPECT_EQ(build<NodeDefs::KT5::AuxIns>(createAuxInsEPs,
                                           {{kRegisters, 2, 0x40}, {kSamples, 5, 0x40}}),
              QX_ERROR_LENGTH);
    EXPECT_EQ(groupRoot->childCount(), 0u);
    EXPECT_EQ(device.deviceState->auxInCount, 0u);
}

TEST_F(AuxInsGroupTest, AveragingIsAPowerOfTwoOnTheWire) {
    EXPECT_EQ(findNode(device, "AUXINS/1/VALUES/0")->endpoint()->precision, 3);
    ASSERT_EQ(getNode(device, "AUXINS/0/AVERAGING"), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).at(0).integer(), 32768) << "preset until the device answers";

    // The echo carries the value really used: 1000 becomes 2^9 = 512 and 3.9 becomes 2^1 = 2.
    // After the poll the registers hold the exponents 9 and 1, not the counts.
    ASSERT_EQ(setInteger(device, "AUXINS/0/AVERAGING", 1000), QX_SUCCESS);
    ASSERT_EQ(setDouble(device, "AUXINS/1/AVERAGING", 3.9), QX_SUCCESS);
    auto echoes = drainReplies(device);
    ASSERT_EQ(echoes.size(), 2u);
    EXPECT_EQ(echoes[0].integer(), 512);
    EXPECT_EQ(echoes[1].integer(), 2);
    ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    EXPECT_EQ(writesAt(kRegisters).at(0).word(), 9u);
    EXPECT_EQ(writesAt(kRegisters + 0x40).at(0).word(), 1u);

    // A word above the exponent range is published as 32768. That differs from the 512 set before,
    // so the first delivery counts as a change and the second does not.
    const std::uint8_t word20[4] = {20, 0, 0, 0};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(DeviceStateUpdateRegisters(device, kRegisters, 4, word20), QX_SUCCESS);
    }
    auto updates = drainReplies(device);
    ASSERT_EQ(updates.size(), 1u) << "the same word twice publishes once";
    EXPECT_EQ(updates[0].integer(), 32768);
}

TEST_F(AuxInsGroupTest, SamplesStreamWithTimestampsWidenedAcrossTheWrap) {
    ASSERT_EQ(getNode(device, "AUXINS/0/SAMPLE"), QX_SUCCESS);
    auto first = drainReplies(device);
    ASSERT_EQ(first.size(), 1u);
    // Before the first delivery the record is all zeros: 24 bytes for a timestamp and two doubles.
    EXPECT_EQ(first[0].value, std::vector<std::uint8_t>(24, 0));

    // Both windows of both instances share one timestamp state; bytes 6 and 7 do not count.
    ASSERT_EQ(deliverSample(0, 0, k48 - 256, 32767, -32768), QX_SUCCESS);
    // The upper 16 bits are ones and must be dropped, which leaves 256. That is far below the k48
    // - 256 of the sample before, so the counter has wrapped and the result is k48 + 256.
    ASSERT_EQ(deliverSample(1, 1, (std::uint64_t{0xFFFF} << 48) | 256, 0, 100), QX_SUCCESS);
    ASSERT_EQ(deliverSample(0, 1, 200, 1, 2), QX_SUCCESS);  // a step back, not a wrap

    // Both windows of an instance feed its one stream, so instance 0 has two records and instance
    // 1 has one.
    auto s0 = drainSamples(node("AUXINS/0/SAMPLE")->stream);
    auto s1 = drainSamples(node("AUXINS/1/SAMPLE")->stream);
    ASSERT_EQ(s0.size(), 2u);
    ASSERT_EQ(s1.size(), 1u);
    EXPECT_EQ(s0[0].timestamp, k48 - 256);
    EXPECT_EQ(s0[0].input0, 9.999847409781033);
    EXPECT_EQ(s0[0].input1, -10.000152590218967);
    EXPECT_EQ(s1[0].timestamp, k48 + 256);
    EXPECT_EQ(s0[1].timestamp, k48 + 200);

    drainReplies(device);
    ASSERT_EQ(getNode(device, "AUXINS/0/SAMPLE"), QX_SUCCESS);
    auto last = drainReplies(device);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].header.valueType, QX_VALUE_TYPE_AUXIN_SAMPLE);
    // The node keeps its latest sample apart from the stream, so a get still answers after the
    // stream was emptied.
    EXPECT_EQ(readLE<std::uint64_t>(last[0].value.data()), k48 + 200);
}

TEST_F(AuxInsGroupTest, ValuesFollowEachInstanceAtMostEvery100ms) {
    // Returns what the four VALUES nodes published since the last call, in order of arrival. Other
    // replies are dropped, and the queue is empty afterwards.
    auto values = [&] {
        std::vector<std::pair<std::string, double>> out;
        for (const Reply& r : drainReplies(device)) {
            for (const char* p : {"AUXINS/0/VALUES/0", "AUXINS/0/VALUES/1", "AUXINS/1/VALUES/0",
                                  "AUXINS/1/VALUES/1"}) {
                if (static_cast<int>(r.header.epId) == epIdAt(device, p)) {
                    out.emplace_back(p, r.number());
                }
            }
        }
        return out;
    };
    using Values = std::vector<std::pair<std::string, double>>;
    const double v1 = auxInVolts(1000);
    const double v2 = auxInVolts(2000);

    // The second input stays at 0, the voltage its node already has, so no VALUES/1 entry is
    // expected in this test.
    ASSERT_EQ(deliverSample(0, 0, 10, 1000, 0), QX_SUCCESS);
    device.advance(std::chrono::milliseconds(10));
    // A busy instance 0 does not hold instance 1 back.
    ASSERT_EQ(deliverSample(1, 0, 11, 2000, 0), QX_SUCCESS);
    EXPECT_EQ(values(), (Values{{"AUXINS/0/VALUES/0", v1}, {"AUXINS/1/VALUES/0", v2}}));

    device.advance(std::chrono::milliseconds(40));
    ASSERT_EQ(deliverSample(0, 1, 12, 2000, 0), QX_SUCCESS);
    EXPECT_TRUE(values().empty()) << "50 ms after the refresh";

    // 10 + 40 + 51 = 101 ms have passed since instance 0 last published. The delivery held back at
    // 50 ms must not have restarted the interval, or this one would be held back too.
    device.advance(std::chrono::milliseconds(51));
    ASSERT_EQ(deliverSample(0, 0, 13, 2000, 0), QX_SUCCESS);
    EXPECT_EQ(values(), (Values{{"AUXINS/0/VALUES/0", v2}}));

    // The interval is over again, so the silence can only come from the equal voltage.
    device.advance(std::chrono::milliseconds(101));
    ASSERT_EQ(deliverSample(0, 0, 14, 2000, 0), QX_SUCCESS);
    EXPECT_TRUE(values().empty()) << "an unchanged voltage publishes nothing";

    ASSERT_EQ(getNode(device, "AUXINS/1/VALUES/0"), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).at(0).number(), v2);
}

TEST_F(AuxInsGroupTest, SampleRefusesDeliveriesOfAnotherLength) {
    auto sample = node("AUXINS/0/SAMPLE");
    ASSERT_TRUE(sample && sample->updateData);
    std::uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // 11 and 13 sit on either side of the accepted 12 bytes; 0 is an empty delivery and 16 the
    // full array.
    for (std::uint32_t length : {0u, 4u, 11u, 13u, 16u}) {
        EXPECT_EQ(sample->updateData(device, sample, bytes, length), QX_ERROR_LENGTH) << length;
    }
    EXPECT_EQ(sample->bytes, std::vector<std::uint8_t>(24, 0)) << "the latest sample stays";
    EXPECT_TRUE(drainSamples(sample->stream).empty()) << "no record reached the stream";
    EXPECT_TRUE(drainReplies(device).empty()) << "and no VALUES node moved";
    // The same bytes pass with the right length, so the refusals above were about the length
    // alone.
    EXPECT_EQ(sample->updateData(device, sample, bytes, 12), QX_SUCCESS);
    EXPECT_EQ(drainSamples(sample->stream).size(), 1u);
}

}  // namespace
}  // namespace trlab::testing
