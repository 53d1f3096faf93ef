// Demodulator samples: packet to record conversion (the harmonic beyond the packet's word from
// the server's HARMONIC), the drop rules of the selected input, and the SAMPLE endpoint's
// stream, shadow and get, fed through the device's register dispatch.
#include "nodegroups/demodulators/demod_sample_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "device/bringup/create_ep.h"
#include "foundations/buffer_fifo.h"
#include "modules/target_node_wrapper.h"
#include "nodegroups/group_fixture.h"
#include "support/stub_module.h"
#include "test_node_defs.h"

namespace trlab::testing {
namespace {

// The defaults make a plain packet: harmonic word 128 is harmonic 1 and the signals are zero, so a
// test names only the fields it is about.
struct PacketFields {
    std::uint64_t timestamp = 0x123456;
    std::uint16_t harmonicWord = 128;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint64_t frequencyWord = 0;
    std::uint16_t phase = 0;
    std::uint32_t dio = 0;
    std::int16_t aux0 = 0;
    std::int16_t aux1 = 0;
};

// The order of the writes matters. The time stamp and the frequency word are written as 8 bytes
// each, and the harmonic word (offset 6) and the phase (offset 30) then replace their top two
// bytes. Written the other way round, those two fields would be lost. On the wire, both wide
// fields are therefore 48 bits.
std::vector<std::uint8_t> packet(const PacketFields& f) {
    std::vector<std::uint8_t> p(kDemodSamplePacketSize, 0);
    writeLE<std::uint64_t>(p.data(), f.timestamp);
    writeLE<std::uint16_t>(p.data() + 6, f.harmonicWord);
    writeLE<std::int64_t>(p.data() + 8, f.x);
    writeLE<std::int64_t>(p.data() + 16, f.y);
    writeLE<std::uint64_t>(p.data() + 24, f.frequencyWord);
    writeLE<std::uint16_t>(p.data() + 30, f.phase);
    writeLE<std::uint32_t>(p.data() + 32, f.dio);
    writeLE<std::int16_t>(p.data() + 36, f.aux0);
    writeLE<std::int16_t>(p.data() + 38, f.aux1);
    return p;
}

struct ConversionCase {
    const char* name;
    PacketFields fields;
    double gain;
    QXDemodSample want;
    std::uint32_t heldHarmonic = 128;  // the HARMONIC word the server holds
};

// The expected frequencies follow harmonic * word * 210e6 / 2^48. With a word of 2^20 the
// oscillator is at 0.7823 Hz, so harmonic 3 gives 2.347 Hz and harmonic 600 gives 469.4 Hz. Phase
// 65535 is a full turn in radians. The aux inputs scale by 10 / 32767.5 for each count, which is
// why -32768 lands just beyond -10.
TEST(DemodSampleConvert, TurnsEachPacketFieldIntoItsRecordField) {
    const double twoPi = 6.283185307179586;
    const ConversionCase cases[] = {
        {"x and y at a quarter of full scale",
         {.x = std::int64_t{1} << 62, .y = -(std::int64_t{1} << 62)},
         1.0,
         {0x123456, 1.1228070175438596, -1.1228070175438596, 0, 0, 0, 0, 0, 0}},
        {"divided by the input's gain",
         {.x = std::int64_t{1} << 62, .y = 0},
         2.0,
         {0x123456, 0.5614035087719298, 0, 0, 0, 0, 0, 0, 0}},
        {"harmonic word 0 counts as 1",
         {.harmonicWord = 0, .frequencyWord = 0x7FFFFFFFFFFF},
         1.0,
         {0x123456, 0, 0, 104999999.99999925, 0, 0, 0, 0, 0}},
        {"harmonic 3; the phase over the word's top is not frequency",
         {.harmonicWord = 384, .frequencyWord = 1u << 20, .phase = 65535},
         1.0,
         {0x123456, 0, 0, 3 * (1u << 20) * 210e6 / 281474976710656.0, twoPi, 0, 0, 0, 0}},
        {"trigger is the DIO word's low two bits; aux full scale",
         {.dio = 0xFFFFFFFE, .aux0 = 32767, .aux1 = -32768},
         1.0,
         {0x123456, 0, 0, 0, 0, 0xFFFFFFFE, 2, 9.999847409781033, -10.000152590218967}},
        {"the stamp takes 48 bits; the harmonic word above them is not time",
         {.timestamp = 0x0180FFFFFFFFFF00, .harmonicWord = 0x0180},
         1.0,
         {0xFFFFFFFFFF00, 0, 0, 0, 0, 0, 0, 0, 0}},
        // The word holds harmonics up to 511; from 512 on it is full and the server's
        // HARMONIC tells the harmonic.
        {"harmonic 600: a full word takes the held harmonic",
         {.harmonicWord = 0xFFFF, .frequencyWord = 1u << 20},
         1.0,
         {0x123456, 0, 0, 600 * (1u << 20) * 210e6 / 281474976710656.0, 0, 0, 0, 0, 0},
         600 * 128},
        {"harmonic 1023",
         {.harmonicWord = 0xFFFF, .frequencyWord = 1u << 20},
         1.0,
         {0x123456, 0, 0, 1023 * (1u << 20) * 210e6 / 281474976710656.0, 0, 0, 0, 0, 0},
         0x1FFFF},
        {"a sample from before HARMONIC went to 600 keeps its own harmonic",
         {.harmonicWord = 384, .frequencyWord = 1u << 20},
         1.0,
         {0x123456, 0, 0, 3 * (1u << 20) * 210e6 / 281474976710656.0, 0, 0, 0, 0, 0},
         600 * 128},
        {"a full word while the held harmonic fits it reads 511",
         {.harmonicWord = 0xFFFF, .frequencyWord = 1u << 20},
         1.0,
         {0x123456, 0, 0, 511 * (1u << 20) * 210e6 / 281474976710656.0, 0, 0, 0, 0, 0},
         384},
    };
    for (const ConversionCase& c : cases) {
        SCOPED_TRACE(c.name);
        QXDemodSample out;
        std::memset(&out, 0xAB, sizeof out);  // stale bytes must not survive
        // The extender remembers earlier stamps, so each case gets a fresh one. Otherwise the case
        // with the stamp near 2^48 would make the next case's smaller stamp look like a wrap.
        TimestampExtender timestamps;
        std::vector<std::uint8_t> p = packet(c.fields);
        DemodSampleConvert(p.data(), c.gain, c.heldHarmonic, timestamps, out);
        EXPECT_EQ(out.timeStamp, c.want.timeStamp);
        EXPECT_DOUBLE_EQ(out.x, c.want.x);
        EXPECT_DOUBLE_EQ(out.y, c.want.y);
        EXPECT_DOUBLE_EQ(out.frequency, c.want.frequency);
        EXPECT_DOUBLE_EQ(out.phase, c.want.phase);
        EXPECT_EQ(out.dioBits, c.want.dioBits);
        EXPECT_EQ(out.trigger, c.want.trigger);
        EXPECT_DOUBLE_EQ(out.auxIn0, c.want.auxIn0);
        EXPECT_DOUBLE_EQ(out.auxIn1, c.want.auxIn1);
    }
}

// One extender serves all five packets, because the upper bits come from the stamps seen before.
// The fall from 0xFFFFFFFFFF00 to 0x100 is counted as a wrap and adds 2^48. The fourth raw stamp
// is higher than the third and stays in the same wrap, giving 0x1FFFFFFFFFF00. The fall to 0x300
// then counts a second wrap.
TEST(DemodSampleConvert, WidensTimeStampsAcrossThe48BitWrap) {
    TimestampExtender timestamps;
    const std::uint64_t raws[] = {0xFFFFFFFFFF00, 0x000000000100, 0x000000000200, 0xFFFFFFFFFF00,
                                  0x000000000300};
    const std::uint64_t wanted[] = {0xFFFFFFFFFF00, 0x1000000000100, 0x1000000000200,
                                    // a step back of less than 2^46 is not a wrap
                                    0x1FFFFFFFFFF00, 0x2000000000300};
    for (int i = 0; i < 5; ++i) {
        QXDemodSample out{};
        DemodSampleConvert(packet({.timestamp = raws[i]}).data(), 1.0, 128, timestamps, out);
        EXPECT_EQ(out.timeStamp, wanted[i]) << i;
    }
}

// A device with one demodulator SAMPLE endpoint for demodulator 1 (places 2 and 3 of a
// sample range), fed through the register dispatch, and a node standing in for its HARMONIC.
class DemodSampleStreamTest : public GroupFixture {
  protected:
    static constexpr std::uint32_t kBase = 0x40000;
    static constexpr std::uint32_t kStride = 0x40;

    // Builds a group of four places and sets the state that the conversion needs. The node covers
    // places 2 and 3, which together are demodulator 1, as the modules are later told.
    void SetUp() override {
        GroupFixture::SetUp();
        ASSERT_EQ(build<TestGroupDef>(
                      [](impl::DeviceCore& d, DeviceStateNodeGroup* group,
                         const std::shared_ptr<TreeNode>& root, std::uint16_t,
                         const std::shared_ptr<FeatureItem*[]>& items, std::uint32_t) {
                          // The create function captures nothing, so it hands its nodes out
                          // through the static members.
                          made = DeviceStateCreateEP<TestValueDef>(d, group, root, kDemodSampleSize,
                                                                   kDemodSamplePacketSize, items[0],
                                                                   2, 0, -1);
                          // The second place joins the same node, so packets for either address
                          // end in one stream and one value.
                          EXPECT_EQ(DeviceStateEPNodeAddSubfeature(d, made, 3, 0), QX_SUCCESS);
                          harmonicMade =
                              DeviceStateCreateEP<TestOtherDef>(d, group, root, 4, 0, -1, 1, 0, -1);
                          // Ties the stream to the HARMONIC node, whose shadow is read when a
                          // packet's own harmonic word is full.
                          DemodSampleAttachStream(d, made, harmonicMade);
                          return QX_SUCCESS;
                      },
                      {{kBase, 4, kStride}}),
                  QX_SUCCESS);
        // Moved out of the statics, so that they do not go on holding this test's nodes once the
        // next test builds its own.
        node = std::move(made);
        harmonic = std::move(harmonicMade);
        // 128 is harmonic 1.
        writeLE<std::uint32_t>(harmonic->bytes.data(), 128);
        // Both signal inputs at the range 1 V (full-scale factor 1).
        state().signalValues[0] = 1.0;
        // A gain of zero or less drops the sample, so these must be positive before any test that
        // expects records from a signal input.
        state().signalValues[1] = 1.0;
        // Together the three counts make six selectable inputs, 0 to 5, which the input cases
        // below rely on.
        state().sigInCount = 2;
        state().auxInCount = 1;
        state().dioCount = 1;
    }

    DeviceState& state() { return *device.deviceState; }

    // Sends a packet the way the device would, by register address: place 3 is at 0x40000 + 3 *
    // 0x40 = 0x400C0. Dispatch then finds the node that covers that place.
    QXResult_enum deliver(std::uint32_t place, const PacketFields& f) {
        const std::vector<std::uint8_t> p = packet(f);
        return DeviceStateUpdateRegisters(device, kBase + place * kStride,
                                          static_cast<std::uint32_t>(p.size()), p.data());
    }

    // Empties the stream and returns the records in arrival order. A read hands out a contiguous
    // stretch that may hold several records, and it has to be given back with endRead before the
    // next one. Each stretch is expected to hold whole records only.
    std::vector<QXDemodSample> drainStream() {
        std::vector<QXDemodSample> records;
        unsigned char* data = nullptr;
        unsigned length = 0;
        while (node->stream->beginRead(&data, &length)) {
            EXPECT_EQ(length % kDemodSampleSize, 0u);
            for (unsigned at = 0; at + kDemodSampleSize <= length; at += kDemodSampleSize) {
                QXDemodSample s;
                // Copied out, because the buffer need not be aligned for the record type.
                std::memcpy(&s, data + at, sizeof s);
                records.push_back(s);
            }
            node->stream->endRead();
            length = 0;
        }
        return records;
    }

    static inline DeviceStateEPNodePtr made, harmonicMade;  // handed out of the create function
    DeviceStateEPNodePtr node;
    DeviceStateEPNodePtr harmonic;  // its shadow: the HARMONIC word the server holds
};

// Before any packet arrives a get still answers, with a record of zeros of the full size.
// Afterwards it answers with the last converted sample, whichever of the two places it came
// through.
TEST_F(DemodSampleStreamTest, BothPlacesFeedTheStreamAndTheLastSampleIsTheNodesValue) {
    EXPECT_EQ(DemodSampleReadData(device, node, 5, 6), QX_SUCCESS);
    std::vector<Reply> replies = drainReplies(device);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].header.valueType, QX_VALUE_TYPE_DEMOD_SAMPLE);
    EXPECT_EQ(replies[0].header.replyFlag, QX_REPLY_TO_REQUESTER);
    EXPECT_EQ(replies[0].header.tagA, 5);
    EXPECT_EQ(replies[0].value, std::vector<std::uint8_t>(kDemodSampleSize, 0));

    ASSERT_EQ(deliver(2, {.timestamp = 100, .x = 1000}), QX_SUCCESS);
    ASSERT_EQ(deliver(3, {.timestamp = 200, .x = 2000, .dio = 3}), QX_SUCCESS);
    const std::vector<QXDemodSample> records = drainStream();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].timeStamp, 100u);
    EXPECT_EQ(records[1].timeStamp, 200u);
    EXPECT_EQ(records[1].trigger, 3u);

    EXPECT_EQ(DemodSampleReadData(device, node, 5, 6), QX_SUCCESS);
    replies = drainReplies(device);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].value.size(), kDemodSampleSize);
    // The value is the stream's record byte for byte, so one conversion feeds both.
    EXPECT_EQ(std::memcmp(replies[0].value.data(), &records[1], kDemodSampleSize), 0);
}

// The packet's harmonic word holds harmonics up to 511; beyond, the sample takes the harmonic
// the server holds for the demodulator, while samples still made at an earlier harmonic that
// the word holds keep theirs.
TEST_F(DemodSampleStreamTest, AFullHarmonicWordTakesTheHarmonicTheServerHolds) {
    const std::uint64_t word = 1340357031956ull;  // 1 MHz
    const double oscillator = static_cast<double>(word) * 210e6 / 281474976710656.0;
    // The shadow is set directly, which changes what the server holds without going through a
    // HARMONIC write.
    writeLE<std::uint32_t>(harmonic->bytes.data(), 600 * 128);
    ASSERT_EQ(deliver(2, {.timestamp = 1, .harmonicWord = 2 * 128, .frequencyWord = word}),
              QX_SUCCESS);
    ASSERT_EQ(deliver(3, {.timestamp = 2, .harmonicWord = 0xFFFF, .frequencyWord = word}),
              QX_SUCCESS);
    writeLE<std::uint32_t>(harmonic->bytes.data(), 5 * 128);
    ASSERT_EQ(deliver(2, {.timestamp = 3, .harmonicWord = 0xFFFF, .frequencyWord = word}),
              QX_SUCCESS);
    const std::vector<QXDemodSample> records = drainStream();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_DOUBLE_EQ(records[0].frequency, 2 * oscillator);
    EXPECT_DOUBLE_EQ(records[1].frequency, 600 * oscillator);
    EXPECT_DOUBLE_EQ(records[2].frequency, 511 * oscillator);
}

// One selection of demodulator 1's input, and what becomes of a packet that arrives under it.
struct InputCase {
    const char* name;
    std::uint32_t sigInCount;
    std::uint32_t input;
    double gain;  // of the selected signal input
    bool kept;
    double x;  // of a packet with X = 2^62
};

// A signal input needs a positive gain, which divides X: 1.1228 / 2 = 0.5614. Aux and DIO inputs
// are kept at any gain and are not scaled. An index beyond the selectable inputs drops the sample,
// as does a signal input whose gain has no slot: with 10 signal inputs, index 8 is a valid
// selection but is past the stored gains.
TEST_F(DemodSampleStreamTest, SelectedInputDecidesWhetherAndHowTheSampleIsKept) {
    const InputCase cases[] = {
        {"signal input 1 with gain 2", 2, 1, 2.0, true, 0.5614035087719298},
        {"gain not known yet", 2, 0, 0.0, false, 0},
        {"negative gain", 2, 0, -1.0, false, 0},
        {"an aux input is not scaled", 2, 2, 0.0, true, 1.1228070175438596},
        {"the last selectable input (a DIO)", 2, 5, 0.0, true, 1.1228070175438596},
        {"beyond the selectable inputs", 2, 6, 1.0, false, 0},
        {"negative index", 2, 0xFFFFFFFF, 1.0, false, 0},
        {"a signal input without a gain slot", 10, 8, 1.0, false, 0},
    };
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.name);
        state().sigInCount = c.sigInCount;
        state().demodInputIndex[1] = c.input;
        // Every slot gets the gain, so a dropped case cannot be explained by reading a
        // neighbouring slot that happened to be zero.
        for (double& g : state().signalValues) {
            g = c.gain;
        }
        // A dropped sample is no error: the delivery succeeds and only the stream shows the
        // difference.
        EXPECT_EQ(deliver(2, {.x = std::int64_t{1} << 62}), QX_SUCCESS);
        const std::vector<QXDemodSample> records = drainStream();
        ASSERT_EQ(records.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_DOUBLE_EQ(records[0].x, c.x);
        }
    }
}

// The shadow may change only together with the stream. A sample that is refused, for its length or
// for want of room, leaves the previous value in place, so a get never returns a sample that the
// stream did not carry.
TEST_F(DemodSampleStreamTest, ShortPacketsAndFullBuffersAreRefusedWithoutTouchingTheValue) {
    const std::vector<std::uint8_t> p = packet({.timestamp = 7});
    EXPECT_EQ(DemodSampleUpdateData(device, node, p.data(), kDemodSamplePacketSize - 1),
              QX_ERROR_LENGTH);
    // Nor does a 36-byte delivery at the sample's place make a record.
    DeviceStateUpdateRegisters(device, kBase + 2 * kStride, 36, p.data());
    EXPECT_TRUE(drainStream().empty());
    EXPECT_EQ(node->bytes, std::vector<std::uint8_t>(kDemodSampleSize, 0));

    QXResult_enum result = QX_SUCCESS;
    std::uint64_t stamp = 0;
    // The buffer's capacity is not assumed. Samples are pushed until one is refused, and the bound
    // only keeps the test finite if none ever is.
    for (int i = 0; i < 10'000'000 && result == QX_SUCCESS; ++i) {
        ++stamp;
        const std::vector<std::uint8_t> q = packet({.timestamp = stamp});
        result = DemodSampleUpdateData(device, node, q.data(), kDemodSamplePacketSize);
    }
    EXPECT_EQ(result, QX_WARNING_OVERFLOW);
    // The time stamp is the record's first field. The refused sample carried the value in stamp,
    // so the last one accepted is one less, in the shadow as at the end of the stream.
    EXPECT_EQ(readLE<std::uint64_t>(node->bytes.data()), stamp - 1);
    EXPECT_EQ(drainStream().back().timeStamp, stamp - 1);
}

// A demodulator has two places, so place 64 would be demodulator 32, one beyond the limit. Place 2
// is valid again, which leaves the missing stream as the only reason for the second refusal.
TEST_F(DemodSampleStreamTest, RefusesDemodulatorsBeyondThirtyOneAndNodesWithoutStream) {
    const std::vector<std::uint8_t> p = packet({});
    node->instance = 64;
    EXPECT_EQ(DemodSampleUpdateData(device, node, p.data(), kDemodSamplePacketSize),
              QX_ERROR_LENGTH);
    node->instance = 2;
    node->stream.reset();
    EXPECT_EQ(DemodSampleUpdateData(device, node, p.data(), kDemodSamplePacketSize),
              QX_WARNING_NOT_HANDLED);
}

// A module that records the samples it gets and delivers into a target with a set result.
class SampleModule : public StubModule {
  public:
    // Stands for a module's output, which can be told to report that it is full.
    struct Target : TargetNodeWrapper {
        QXResult_enum deliver() override { return result; }
        QXResult_enum result = QX_SUCCESS;
    };

    bool isEnabled() const override { return enabled; }
    void onDemodSample(const QXDemodSample& sample, std::uint64_t demod) override {
        if (fail) {
            throw std::runtime_error("module failure");
        }
        // Recorded only when the module does not throw, so the list shows the samples it really
        // took.
        got.emplace_back(demod, sample.timeStamp);
    }
    void processSamples() override { ++processed; }

    bool enabled = true;
    bool fail = false;
    int processed = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;  // demodulator, time stamp
};

// Disabled modules are passed over, and the others run in list order, each one processing and
// delivering before the next gets the sample. The first failure ends the round and becomes the
// result of the delivery.
TEST_F(DemodSampleStreamTest, ModulesGetEachSampleInOrderUntilOneFails) {
    auto disabled = std::make_shared<SampleModule>();
    disabled->enabled = false;
    auto first = std::make_shared<SampleModule>();
    auto target = std::make_shared<SampleModule::Target>();
    first->setTarget(target);
    auto second = std::make_shared<SampleModule>();
    device.modules = {disabled, first, second};

    // The modules are told demodulator 1, although the packet came in at place 2.
    ASSERT_EQ(deliver(2, {.timestamp = 10}), QX_SUCCESS);
    EXPECT_TRUE(disabled->got.empty());
    EXPECT_EQ(first->got, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 10}}));
    EXPECT_EQ(first->processed, 1);
    EXPECT_EQ(second->got, first->got);

    // A full target: the sample is in the stream, the later module does not get it.
    target->result = QX_WARNING_OVERFLOW;
    EXPECT_EQ(deliver(3, {.timestamp = 20}), QX_WARNING_OVERFLOW);
    EXPECT_EQ(second->got.size(), 1u);
    // A module that throws is contained.
    target->result = QX_SUCCESS;
    first->fail = true;
    EXPECT_EQ(deliver(3, {.timestamp = 30}), QX_WARNING_NOT_HANDLED);
    EXPECT_EQ(second->got.size(), 1u);
    // All three samples are in the stream, including the two whose module round failed, because
    // the stream is written before the modules run.
    EXPECT_EQ(drainStream().size(), 3u);
    device.modules.clear();
}

}  // namespace
}  // namespace trlab::testing
