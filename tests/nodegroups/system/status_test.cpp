// The STATUS group: the pushed status block, the flag word and its flag nodes, the converter
// extremes, the device's one lock handler, and the echo test through the device poll.
#include "nodegroups/system/status.h"

#include <gtest/gtest.h>

#include "device/bringup/group_roots.h"
#include "device/state/device_poll.h"
#include "device/state/value_reply.h"
#include "modules/server_module_base.h"
#include "nodegroups/group_fixture.h"
#include "nodegroups/group_table/kt5_feature_init_map.h"
#include "nodegroups/system/echo_queue.h"
#include "support/stub_module.h"

namespace trlab::testing {
namespace {

// The register addresses below count from this base. It must match the range the group is built
// with, since the tests deliver data and look for writes at absolute addresses.
constexpr std::uint32_t kStatusBase = 0x6000;
constexpr std::uint32_t kEchoWrite = kStatusBase + 32;
constexpr std::uint32_t kEchoRead = kStatusBase + 36;

// The pushed status block as its 20 bytes: the time at offset 0, the flag word at 8, the FIFO
// level at 12 and the four extremes at 16, in the order ADC0 minimum, ADC0 maximum, ADC1 minimum,
// ADC1 maximum. The extremes are signed bytes held as unsigned ones, so 0x81 stands for -127.
struct Block {
    std::uint64_t time = 0;
    std::uint32_t flags = 0;
    std::uint8_t fifo = 0;
    std::uint8_t adc[4] = {0, 0, 0, 0};

    std::vector<std::uint8_t> bytes() const {
        // Bytes 13 to 15 belong to no field and stay zero.
        std::vector<std::uint8_t> b(20, 0);
        writeLE<std::uint64_t>(b.data(), time);
        writeLE<std::uint32_t>(b.data() + 8, flags);
        b[12] = fifo;
        std::memcpy(b.data() + 16, adc, 4);
        return b;
    }
};

class StatusGroupTest : public GroupFixture {
  protected:
    QXResult_enum buildStatus(std::vector<RangeSpec> ranges = {{kStatusBase, 1, 0x100}}) {
        return build<NodeDefs::KT5::Status>(createStatusEPs, ranges, "STATUS  ");
    }

    // Builds the group and runs one poll, then throws away the recorded operations and replies, so
    // that each test sees only the traffic it causes itself.
    void SetUp() override {
        GroupFixture::SetUp();
        ASSERT_EQ(buildStatus(), QX_SUCCESS);
        ASSERT_EQ(DeviceStatePoll(device), QX_SUCCESS);  // the echo register's first read
        device.ops.clear();
        drainReplies(device);
    }

    QXResult_enum deliver(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
        return DeviceStateUpdateRegisters(device, address, static_cast<std::uint32_t>(bytes.size()),
                                          bytes.data());
    }
    QXResult_enum deliverBlock(const Block& block) { return deliver(kStatusBase, block.bytes()); }
    // Delivers just the four bytes of the echo register, so no other status value can be published
    // along with it.
    QXResult_enum deliverEcho(std::uint32_t value) {
        std::vector<std::uint8_t> b(4);
        writeLE<std::uint32_t>(b.data(), value);
        return deliver(kEchoRead, b);
    }

    // (path, value) of each publication, in order.
    std::vector<std::pair<std::string, std::int64_t>> published() {
        // Reading drains the reply queue, so each call returns only what was published since the
        // previous drain. Doubles are scaled by a million and cut to an integer to allow exact
        // comparison: a FIFO byte of 128 is 128 / 255 * 100 = 50.196078... percent and appears as
        // 50196078.
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (const Reply& r : drainReplies(device)) {
            out.emplace_back(pathOf(r.header.epId), r.header.valueType == QX_VALUE_TYPE_DOUBLE
                                                        ? static_cast<std::int64_t>(r.number() * 1e6)
                                                        : r.integer());
        }
        return out;
    }

    std::string pathOf(std::uint32_t epId) {
        const std::string prefix = "/DEV" + std::to_string(device.serial) + "/STATUS/";
        // Finds the path by resolving each known one to its id and comparing. A node missing from
        // this list shows up as "?", which makes the comparison in the test fail instead of hiding
        // the publication.
        for (const char* p :
             {"TIME", "FLAGS/BINARY", "FLAGS/PLLLOCK", "FLAGS/DCMLOCK", "FLAGS/FX2RX",
              "FLAGS/PKGLOSS", "FLAGS/MIXERCLIP/0", "FLAGS/MIXERCLIP/1", "FLAGS/ADCCLIP/0",
              "FLAGS/ADCCLIP/1", "FLAGS/SCOPESKIPPED", "FLAGS/DEMODSAMPLELOSS", "FIFOLEVEL",
              "ADC0MIN", "ADC0MAX", "ADC1MIN", "ADC1MAX", "ECHOWRITE", "ECHOREAD"}) {
            if (static_cast<std::uint32_t>(epIdAt(device, std::string("STATUS/") + p)) == epId) {
                return p;
            }
        }
        return "?";
    }

    std::vector<std::uint32_t> echoWrites() {
        // The poll is what sends a queued echo value to the device, so it has to run before the
        // recorded operations are searched.
        DeviceStatePoll(device);
        std::vector<std::uint32_t> words;
        for (const OutOp& op : writesAt(kEchoWrite)) {
            words.push_back(op.word());
        }
        // Clearing the operations lets the next call report only the writes of its own poll.
        device.ops.clear();
        return words;
    }

    std::size_t lockHandlers() {
        std::size_t n = 0;
        for (const auto& module : device.modules) {
            // hasNodePath counts as 0 or 1, so the sum is the number of modules that claim the
            // flag word's path.
            n += module->hasNodePath("/DEV" + std::to_string(device.serial) +
                                     "/STATUS/FLAGS/BINARY");
        }
        return n;
    }

    using Published = std::vector<std::pair<std::string, std::int64_t>>;
};

using StatusRecordTest = GroupFixture;

// The group takes exactly one range here. With two, the build must fail before it adds a node or
// registers a module, leaving nothing half built.
TEST_F(StatusRecordTest, RecordWithTwoRangesBuildsNothingAndNoLockHandler) {
    EXPECT_EQ(build<NodeDefs::KT5::Status>(createStatusEPs,
                                           {{kStatusBase, 1, 0x100}, {0x6100, 1, 0x100}}),
              QX_ERROR_LENGTH);
    EXPECT_EQ(groupRoot->childCount(), 0u);
    EXPECT_TRUE(device.modules.empty());
}

// A module that follows ADC0MIN and records the extremes it is handed.
class ExtremesModule : public StubModule {
  public:
    using StubModule::StubModule;
    ModuleDouble setParamDouble(int kind, std::uint64_t instance, std::uint64_t sub,
                                double value) override {
        calls.push_back({kind, instance, sub, value});
        return {false, 0.0};
    }
    ModuleInt64 setParamInt64(int kind, std::uint64_t instance, std::uint64_t sub,
                              std::int64_t value) override {
        // Integer parameters are stored as doubles so that one list keeps the order across both
        // setters. The values used here, up to 2^48 + 256, are exact in a double.
        calls.push_back({kind, instance, sub, static_cast<double>(value)});
        return {false, 0};
    }
    struct Call {
        int kind;
        std::uint64_t instance;
        std::uint64_t sub;
        double value;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
};

// Following ADC0MIN alone is enough to be handed the extremes of both inputs. Kind 76 carries a
// minimum and 77 a maximum, with the input number as the instance.
TEST_F(StatusRecordTest, ExtremesReachTheModulesOfAdc0MinAsFractionsOfFullScale) {
    auto module = std::make_shared<ExtremesModule>(std::vector<std::string>{
        "/DEV" + std::to_string(device.serial) + "/STATUS/ADC0MIN"});
    device.modules.push_back(module);
    ASSERT_EQ(build<NodeDefs::KT5::Status>(createStatusEPs, {{kStatusBase, 1, 0x100}}),
              QX_SUCCESS);
    // Signed bytes divided by 127: 0x81 is -127 and gives -1.0, 0x7F gives 1.0, and 0xFF is -1 and
    // gives -0.00787. The 0x00 equals the starting value, so no call is made for the ADC1 minimum.
    // No TIME has arrived yet, so no block end follows either.
    const std::uint8_t extremes[4] = {0x81, 0x7F, 0x00, 0xFF};
    ASSERT_EQ(DeviceStateUpdateRegisters(device, kStatusBase + 16, 4, extremes), QX_SUCCESS);
    using Call = ExtremesModule::Call;
    EXPECT_EQ(module->calls, (std::vector<Call>{{76, 0, 0, -1.0},
                                                {77, 0, 0, 1.0},
                                                {77, 1, 0, -0.007874015748031496}}));
}

// A module that follows the extremes learns, after each block's extremes, the end of that
// block (its TIME, widened): the block is then in whole. Before the first TIME there is no
// block end to tell.
TEST_F(StatusRecordTest, TheBlockEndReachesTheModulesOfTheExtremesAfterThem) {
    const std::string status = "/DEV" + std::to_string(device.serial) + "/STATUS/";
    auto module = std::make_shared<ExtremesModule>(std::vector<std::string>{status + "ADC0MIN"});
    device.modules.push_back(module);
    ASSERT_EQ(build<NodeDefs::KT5::Status>(createStatusEPs, {{kStatusBase, 1, 0x100}}),
              QX_SUCCESS);
    // These extremes equal the starting zeros and no TIME is known, so neither an extreme nor a
    // block end is passed on.
    const std::uint8_t quiet[4] = {0, 0, 0, 0};
    ASSERT_EQ(DeviceStateUpdateRegisters(device, kStatusBase + 16, 4, quiet), QX_SUCCESS);
    EXPECT_TRUE(module->calls.empty());
    constexpr std::uint64_t k48 = std::uint64_t{1} << 48;
    using Call = ExtremesModule::Call;
    // The second time is smaller than the first, which counts as one wrap of the 48-bit counter:
    // 256 becomes 2^48 + 256.
    for (const std::uint64_t time : {k48 - 256, std::uint64_t{256}}) {
        std::vector<std::uint8_t> block(20, 0);
        writeLE<std::uint64_t>(block.data(), time);
        // Only the second block changes an extreme, the ADC0 minimum. The first must still report
        // its end, so the end does not depend on an extreme having changed.
        block[16] = time == 256 ? 0x7F : 0x00;
        ASSERT_EQ(DeviceStateUpdateRegisters(device, kStatusBase, 20, block.data()), QX_SUCCESS);
    }
    // In the second block the extreme (76) comes before the end (129), although TIME lies ahead of
    // the extremes in the delivered bytes.
    EXPECT_EQ(module->calls, (std::vector<Call>{{129, 0, 0, static_cast<double>(k48 - 256)},
                                                {76, 0, 0, 1.0},
                                                {129, 0, 0, static_cast<double>(k48 + 256)}}));
}

// A full reply queue costs the clients the block's extremes (they come again with the next
// block), never the modules: every extreme and the block's end reach them all the same, so
// that the impedance channels do not miss the block.
TEST_F(StatusRecordTest, AFullReplyQueueKeepsNoExtremeOrBlockEndFromTheModules) {
    const std::string status = "/DEV" + std::to_string(device.serial) + "/STATUS/";
    auto module = std::make_shared<ExtremesModule>(std::vector<std::string>{status + "ADC0MIN"});
    device.modules.push_back(module);
    ASSERT_EQ(build<NodeDefs::KT5::Status>(createStatusEPs, {{kStatusBase, 1, 0x100}}), QX_SUCCESS);
    std::vector<std::uint8_t> block(20, 0);
    // This block makes a TIME known. The later delivery covers the extremes only, so its block end
    // repeats this 1000.
    writeLE<std::uint64_t>(block.data(), 1000);
    ASSERT_EQ(DeviceStateUpdateRegisters(device, kStatusBase, 20, block.data()), QX_SUCCESS);
    module->calls.clear();
    // Posts replies until one is refused, which leaves no room for the publications of the next
    // delivery.
    while (ReturnParamValueInteger(device.outputFifo, 0, 0, 1, 0, 0) == QX_SUCCESS) {
    }
    const std::uint8_t extremes[4] = {0x81, 0x7F, 0x81, 0x7F};
    // The delivery reports the overflow to its caller, yet must carry on through all four extremes
    // and the block end instead of stopping at the first refused reply.
    EXPECT_EQ(DeviceStateUpdateRegisters(device, kStatusBase + 16, 4, extremes),
              QX_WARNING_OVERFLOW);
    using Call = ExtremesModule::Call;
    EXPECT_EQ(module->calls, (std::vector<Call>{{76, 0, 0, -1.0},
                                                {77, 0, 0, 1.0},
                                                {76, 1, 0, -1.0},
                                                {77, 1, 0, 1.0},
                                                {129, 0, 0, 1000.0}}));
    // The clients get them with the next delivery.
    drainReplies(device);
    // The same bytes again give four replies, although unchanged values are normally not
    // published. A value that found no room must therefore not be remembered as published.
    ASSERT_EQ(DeviceStateUpdateRegisters(device, kStatusBase + 16, 4, extremes), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).size(), 4u);
}

TEST_F(StatusGroupTest, BuildsTheTreeWithTheEchoRegisterRead) {
    const char* names[] = {"TIME",    "FLAGS",   "FIFOLEVEL", "ADC0MIN",  "ADC0MAX",
                           "ADC1MIN", "ADC1MAX", "ECHOWRITE", "ECHOREAD"};
    ASSERT_EQ(groupRoot->childCount(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(groupRoot->children()[i]->name(), names[i]);
    }
    EXPECT_EQ(findNode(device, "STATUS/FLAGS")->childCount(), 9u);
    EXPECT_EQ(findNode(device, "STATUS/TIME")->endpoint()->precision, 6);
    auto options =
        std::get<NodeOptionList>(*findNode(device, "STATUS/FLAGS/BINARY")->property("values"));
    // The options list fifteen named bits in order; the last, at index 14, is b21 with the value 1
    // << 21 = 0x200000.
    ASSERT_EQ(options.count, 15u);
    EXPECT_EQ(options.first[14].key, "b21");
    EXPECT_EQ(options.first[14].value, 0x200000);
    // Building the group also registers the module that claims the flag word's path.
    EXPECT_EQ(lockHandlers(), 1u);
}

TEST_F(StatusGroupTest, StatusBlockPublishesOnlyWhatChanged) {
    // Every node starts at zero, so the first block publishes only its nonzero values. The flag
    // word 0x203 has bits 0, 1 and 9 set, which gives PLLLOCK, DCMLOCK and DEMODSAMPLELOSS. The
    // third extreme stays 0, so ADC1MIN is absent from the list.
    Block b;
    b.time = 1000;
    b.flags = 0x203;
    b.fifo = 128;
    b.adc[0] = 0x81;
    b.adc[1] = 0x7F;
    b.adc[3] = 0xFF;
    ASSERT_EQ(deliverBlock(b), QX_SUCCESS);
    EXPECT_EQ(published(), (Published{{"TIME", 1000},
                                      {"FLAGS/BINARY", 0x203},
                                      {"FLAGS/PLLLOCK", 1},
                                      {"FLAGS/DCMLOCK", 1},
                                      {"FLAGS/DEMODSAMPLELOSS", 1},
                                      {"FIFOLEVEL", 50196078},
                                      {"ADC0MIN", -127},
                                      {"ADC0MAX", 127},
                                      {"ADC1MAX", -1}}));
    ASSERT_EQ(deliverBlock(b), QX_SUCCESS);
    EXPECT_TRUE(published().empty()) << "an unchanged block publishes nothing";

    b.flags = 0x1E03;  // only bits 10 to 12 change: no flag node follows
    b.fifo = 255;
    // 0x80 is -128, one step below the -127 used above; the node must keep it as it is and not
    // clamp it.
    b.adc[1] = 0x80;
    ASSERT_EQ(deliverBlock(b), QX_SUCCESS);
    EXPECT_EQ(published(), (Published{{"FLAGS/BINARY", 0x1E03},
                                      {"FIFOLEVEL", 100000000},
                                      {"ADC0MAX", -128}}));

    // A get answers from the value the node holds, whether or not that was ever published: ADC1MIN
    // and FX2RX are still at their initial 0. The reply goes to the requester only.
    for (auto [path, value] : std::vector<std::pair<const char*, std::int64_t>>{
             {"STATUS/ADC1MAX", -1}, {"STATUS/ADC1MIN", 0}, {"STATUS/ADC0MAX", -128},
             {"STATUS/FLAGS/PLLLOCK", 1}, {"STATUS/FLAGS/FX2RX", 0}, {"STATUS/TIME", 1000}}) {
        ASSERT_EQ(getNode(device, path), QX_SUCCESS);
        auto replies = drainReplies(device);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].integer(), value) << path;
        EXPECT_EQ(replies[0].header.replyFlag, QX_REPLY_TO_REQUESTER);
    }
}

TEST_F(StatusGroupTest, TimeWidensAcrossTheWrapAndIgnoresTheTopBits) {
    constexpr std::uint64_t k48 = std::uint64_t{1} << 48;
    Block b;
    b.time = k48 - 256;
    ASSERT_EQ(deliverBlock(b), QX_SUCCESS);
    // The lower 48 bits repeat the previous time, so with the top 16 ignored this is no change and
    // publishes nothing. If the top bits counted, an extra TIME would appear in the list.
    b.time = (std::uint64_t{0xABCD} << 48) | (k48 - 256);
    ASSERT_EQ(deliverBlock(b), QX_SUCCESS);
    // A lower value than before means the counter has wrapped, so 2^48 is added: the published
    // time goes up by 512 and does not jump back.
    b.time = 256;
    ASSERT_EQ(deliverBlock(b), QX_SUCCESS);
    EXPECT_EQ(published(), (Published{{"TIME", static_cast<std::int64_t>(k48 - 256)},
                                      {"TIME", static_cast<std::int64_t>(k48 + 256)}}));
}

TEST_F(StatusGroupTest, SettingTheFlagWordRepublishesTheMergedWord) {
    Block b;
    // 0x300005 has bits 0, 2, 20 and 21 set. Bits 20 and 21 come out clear in the merged word,
    // which leaves 0x5.
    b.flags = 0x300005;  // the device's own lock bits are replaced by the lock handler's
    ASSERT_EQ(deliverBlock(b), QX_SUCCESS);
    drainReplies(device);
    // The written 12345 is not stored. The set succeeds and is answered with the current merged
    // word, so a client sees the real state and not its own number.
    ASSERT_EQ(setInteger(device, "STATUS/FLAGS/BINARY", 12345), QX_SUCCESS);
    auto replies = drainReplies(device);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].integer(), 0x5);
    EXPECT_EQ(replies[0].header.tagA, 7);
    // The poll would send any write still pending, so the check that follows also rules out a
    // delayed one to the flag word at offset 8.
    EXPECT_EQ(DeviceStatePoll(device), QX_SUCCESS);
    EXPECT_TRUE(writesAt(kStatusBase + 8).empty()) << "nothing goes to the device";
}

TEST_F(StatusGroupTest, RebuildingKeepsTheDevicesOneLockHandler) {
    // The feature list processed again: the group is cleared and built anew from its record.
    const std::uint32_t range[4] = {kStatusBase, kStatusBase | 0xFFF, 0x100, 1};
    ASSERT_EQ(initFeatureGroup(device, kt5FeatureInitMap().find(11), 1, "STATUS  ",
                               reinterpret_cast<const std::uint8_t*>(range), sizeof range),
              QX_SUCCESS);
    drainReplies(device);
    // SetUp's build has already registered one handler with the device, and that list outlives the
    // cleared group. The rebuild must not leave a second one beside it.
    EXPECT_EQ(lockHandlers(), 1u);
    Block b;
    // 0x9 sets bits 0 and 3, PLLLOCK and PKGLOSS. Their publication shows that the new nodes
    // receive deliveries after the rebuild.
    b.flags = 0x9;
    ASSERT_EQ(deliverBlock(b), QX_SUCCESS);
    EXPECT_EQ(published(),
              (Published{{"FLAGS/BINARY", 9}, {"FLAGS/PLLLOCK", 1}, {"FLAGS/PKGLOSS", 1}}));
}

TEST_F(StatusGroupTest, EchoValuesTravelOneAtATimeInOrder) {
    for (std::int64_t v : {1, 2, 3}) {
        ASSERT_EQ(setInteger(device, "STATUS/ECHOWRITE", v), QX_SUCCESS);
    }
    // Each accepted value is published as soon as it is queued, before the poll has written
    // anything to the device.
    EXPECT_EQ(published(), (Published{{"ECHOWRITE", 1}, {"ECHOWRITE", 2}, {"ECHOWRITE", 3}}));
    EXPECT_EQ(echoWrites(), std::vector<std::uint32_t>{1});
    EXPECT_TRUE(echoWrites().empty()) << "nothing more while 1 is in flight";
    for (std::uint32_t v : {1u, 2u, 3u}) {
        // The matching echo publishes ECHOREAD and frees the queue, but the next value goes out
        // only with the poll inside echoWrites. After 3 the queue is empty and that poll writes
        // nothing.
        ASSERT_EQ(deliverEcho(v), QX_SUCCESS);
        EXPECT_EQ(published(), (Published{{"ECHOREAD", v}}));
        EXPECT_EQ(echoWrites(), v < 3 ? std::vector<std::uint32_t>{v + 1}
                                      : std::vector<std::uint32_t>{});
    }
    ASSERT_EQ(getNode(device, "STATUS/ECHOREAD"), QX_SUCCESS);
    EXPECT_EQ(drainReplies(device).at(0).integer(), 3);
}

TEST_F(StatusGroupTest, EchoValuesAreTakenAsUnsigned32Bit) {
    // Values are reduced modulo 2^32: -1 becomes 4294967295, and 4294967301 - 4294967296 leaves 5.
    // The double 3.7 loses its fraction and becomes 3.
    ASSERT_EQ(setInteger(device, "STATUS/ECHOWRITE", -1), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "STATUS/ECHOWRITE", 4294967301), QX_SUCCESS);
    ASSERT_EQ(setDouble(device, "STATUS/ECHOWRITE", 3.7), QX_SUCCESS);
    EXPECT_EQ(published(), (Published{{"ECHOWRITE", 4294967295},
                                      {"ECHOWRITE", 5},
                                      {"ECHOWRITE", 3}}));
}

TEST_F(StatusGroupTest, AMismatchedEchoDropsTheValueInFlightAndSendsTheNext) {
    LogCapture log;
    ASSERT_EQ(setInteger(device, "STATUS/ECHOWRITE", 5), QX_SUCCESS);
    ASSERT_EQ(setInteger(device, "STATUS/ECHOWRITE", 6), QX_SUCCESS);
    EXPECT_EQ(echoWrites(), std::vector<std::uint32_t>{5});
    drainReplies(device);
    // The device answers 7 while 5 is in flight. ECHOREAD still shows what was really read, 5 is
    // dropped without being sent again, and the next poll goes on with 6.
    ASSERT_EQ(deliverEcho(7), QX_SUCCESS);
    EXPECT_TRUE(log.contains("Echo queue desync! Synchronizing by dropping unmatched entry 5"));
    EXPECT_EQ(published(), (Published{{"ECHOREAD", 7}}));
    EXPECT_EQ(echoWrites(), std::vector<std::uint32_t>{6});
}

TEST_F(StatusGroupTest, FloodingEchoWriteIsRefusedBeyondTheLimit) {
    LogCapture log;
    // There is no poll in this loop, so nothing is in flight and no entry can be given up as lost.
    // The values 0 to 19 fill the queue, and 20 to 24 come back as an overflow warning.
    for (int v = 0; v < 25; ++v) {
        EXPECT_EQ(setInteger(device, "STATUS/ECHOWRITE", v),
                  v < 20 ? QX_SUCCESS : QX_WARNING_OVERFLOW);
    }
    EXPECT_EQ(published().size(), 20u) << "refused writes are not echoed";
    auto echo = DeviceStateEPNodesGet(device.deviceState->epNodes, epIdAt(device, "STATUS/ECHOWRITE"));
    // The queue is the customization object of the ECHOWRITE node, so its length can be read
    // directly and not just inferred from the replies.
    auto* queue = dynamic_cast<NodeCustomizationEchoWrite*>(echo->customization.get());
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->size(), 20u);

    // With a value in flight a further write gives that one up as lost instead.
    EXPECT_EQ(echoWrites(), std::vector<std::uint32_t>{0});
    // The poll above put 0 in flight. Adding 99 to the twenty entries makes 21, so 0 is dropped
    // and the write succeeds; the next poll then sends 1, the oldest value left.
    EXPECT_EQ(setInteger(device, "STATUS/ECHOWRITE", 99), QX_SUCCESS);
    EXPECT_TRUE(log.contains("assuming lost reply, dropping pending entry 0"));
    EXPECT_EQ(echoWrites(), std::vector<std::uint32_t>{1});
}

}  // namespace
}  // namespace trlab::testing
