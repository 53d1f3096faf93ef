/*
 * Checks the way from a module to its device nodes: values and requests go through a map of
 * handles by path, and a block of bytes leaves as a row of packets. The handles record into one
 * vector, so number, order and content of the writes can be compared. Each value travels with a
 * flag that says whether it is due, and an attempt to write clears it even when the path has no
 * handle; a packet buffer instead stays filled until a handle takes it. The remaining tests cover
 * the module's own path list and the message when no path matches.
 */
#include "modules/server_module_base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "../support/stub_module.h"
#include "modules/module_log.h"
#include "modules/recording_node_wrapper.h"
#include "modules/vector_write_buffer.h"

namespace trlab {
namespace {

using ::testing::ElementsAre;
using testing::NodeWrite;

// Exposes the device-node access a derived module uses.
class WritingModule : public testing::StubModule {
  public:
    using StubModule::StubModule;
    using StubModule::deviceNodeVectorWrite;
    using StubModule::requestFromDevice;
    using StubModule::setDeviceNodeBool;
    using StubModule::setDeviceNodeDouble;
    using StubModule::setDeviceNodeInt64;
};

// memcpy takes the bytes in host order, so this gives the little-endian value on a little-endian
// host. The packet must hold at least at + 4 bytes.
std::uint32_t le32(const std::vector<std::uint8_t>& p, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, p.data() + at, 4);
    return v;
}
// The copy also copes with the header offsets 12 and 20, which are not multiples of 8.
std::uint64_t le64(const std::vector<std::uint8_t>& p, std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, p.data() + at, 8);
    return v;
}

// packetLengths is the expected result of each nextPacket call in turn; its size is also the
// packet count expected in each header.
struct PacketCase {
    std::size_t blockLength;
    std::vector<std::size_t> packetLengths;
};

TEST(VectorWriteBufferTest, BlocksSplitIntoPacketsOfTheWireSizes) {
    // A packet is a 32-byte header and up to 1024 data bytes, filled up to a multiple of four.
    // 1500 bytes give 32 + 1024 = 1056 and then 32 + 476 = 508. Of 1025 bytes one is left over and
    // takes four, so 36. An empty block still sends one packet, the bare header.
    const PacketCase cases[] = {
        {1500, {1056, 508}}, {1025, {1056, 36}}, {0, {32}}, {1024, {1056}}, {3, {36}}};
    for (const PacketCase& c : cases) {
        SCOPED_TRACE(c.blockLength);
        VectorBlock block{7, std::vector<std::uint8_t>(c.blockLength)};
        for (std::size_t i = 0; i < c.blockLength; ++i) {
            block.data[i] = static_cast<std::uint8_t>(i * 13 + 1);
        }
        VectorWriteBuffer buffer;
        buffer.start(&block);
        std::vector<std::uint8_t> packet;
        std::vector<std::uint8_t> reassembled;
        for (std::size_t index = 0; index < c.packetLengths.size(); ++index) {
            // The buffer must be active before every packet, also for the empty block, and
            // inactive straight after the last one.
            ASSERT_TRUE(buffer.active());
            ASSERT_EQ(buffer.nextPacket(packet), c.packetLengths[index]);
            ASSERT_EQ(packet.size(), c.packetLengths[index]);
            EXPECT_EQ(le32(packet, 0), c.packetLengths.size());  // packet count
            EXPECT_EQ(le32(packet, 4), index);
            EXPECT_EQ(le32(packet, 8), 7u);  // block id
            EXPECT_EQ(le64(packet, 12), c.blockLength);
            // The offset counts words of four bytes: 1024 data bytes are 256 words, so a second
            // packet starts at 256.
            EXPECT_EQ(le64(packet, 20), index * 256);  // word offset
            EXPECT_EQ(le32(packet, 28), 0u);
            // Data without padding: for the second packet of 1500 bytes, min(1024, 476) = 476. The
            // unsigned subtraction cannot wrap with the packet counts in the table, as index *
            // 1024 never exceeds the block length.
            const std::size_t data = std::min<std::size_t>(1024, c.blockLength - index * 1024);
            reassembled.insert(reassembled.end(), packet.begin() + 32, packet.begin() + 32 + data);
            for (std::size_t pad = 32 + data; pad < packet.size(); ++pad) {
                EXPECT_EQ(packet[pad], 0) << pad;
            }
        }
        EXPECT_FALSE(buffer.active());
        EXPECT_EQ(reassembled, block.data);
        EXPECT_EQ(buffer.nextPacket(packet), 0u);  // finished: nothing more
    }
}

TEST(ServerModuleBaseTest, DeviceNodeWritesGoThroughTheMapOncePerChange) {
    testing::ModuleLog log;
    WritingModule module({"/DEV1/A"});
    std::vector<NodeWrite> writes;
    module.setNodeWrapperMap(testing::recordingMap({"/DEV1/A"}, writes));

    // first is the flag for a pending change and second the value. The setters clear the flag in
    // the caller's own variable, so these must be named objects.
    ModuleDouble d{true, 2.5};
    ModuleInt64 i{true, -3};
    ModuleBool b{true, true};
    // With the flag down, the call must neither write nor log, although 9 differs from the -3 sent
    // before.
    ModuleInt64 cleared{false, 9};
    module.setDeviceNodeDouble("/DEV1/A", d);
    module.setDeviceNodeInt64("/DEV1/A", i);
    module.setDeviceNodeBool("/DEV1/A", b);
    module.setDeviceNodeInt64("/DEV1/A", cleared);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].kind, "double");
    EXPECT_EQ(writes[0].number, 2.5);
    EXPECT_EQ(writes[1].integer, -3);
    EXPECT_EQ(writes[2].kind, "int64");  // a bool goes as 1 or 0
    EXPECT_EQ(writes[2].integer, 1);
    EXPECT_FALSE(d.first || i.first || b.first);
    EXPECT_THAT(log.all(), ElementsAre("setDeviceNodeDouble:  path '/DEV1/A', value 2.5",
                                            "setDeviceNodeInt64:  path '/DEV1/A', value -3",
                                            "setDeviceNodeBool:  path '/DEV1/A', value 1"));

    // A path without handle: logged once per change, because the flag is cleared.
    ModuleDouble lost{true, 1.0};
    module.setDeviceNodeDouble("/DEV1/B", lost);
    module.setDeviceNodeDouble("/DEV1/B", lost);
    EXPECT_FALSE(lost.first);
    EXPECT_EQ(writes.size(), 3u);
    EXPECT_EQ(log.all().back(),
              "setDeviceNodeDouble: device node for path '/DEV1/B' is not registered for "
              "setting from modules");
    // Three lines from the writes above and one for lost: its second call found the flag already
    // down.
    EXPECT_EQ(log.all().size(), 4u);

    // A request carries no value and no flag, so it goes out whenever it is called.
    module.requestFromDevice("/DEV1/A");
    module.requestFromDevice("/DEV1/C");
    EXPECT_EQ(writes.back().kind, "request");
    EXPECT_EQ(log.all().back(),
              "requestFromDevice: device node for path '/DEV1/C' is not registered for "
              "requesting from modules");
}

TEST(ServerModuleBaseTest, VectorWriteSendsEveryPacketOrKeepsTheBufferWithoutHandle) {
    testing::ModuleLog log;
    WritingModule module({"/DEV1/BLOB"});
    std::vector<NodeWrite> writes;
    module.setNodeWrapperMap(testing::recordingMap({"/DEV1/BLOB"}, writes));
    VectorBlock block{1, std::vector<std::uint8_t>(1500, 0xAB)};
    VectorWriteBuffer buffer;
    buffer.start(&block);

    module.deviceNodeVectorWrite("/DEV1/MISSING", buffer);
    module.deviceNodeVectorWrite("/DEV1/MISSING", buffer);
    // Without a handle no packet is taken from the buffer, so the whole block is still there for a
    // later call.
    EXPECT_TRUE(buffer.active());
    EXPECT_EQ(buffer.remaining(), 1500u);
    EXPECT_EQ(log.all().size(), 2u);  // logged at every call

    // A single call empties the buffer: both packets of the 1500 bytes go out in order.
    module.deviceNodeVectorWrite("/DEV1/BLOB", buffer);
    EXPECT_FALSE(buffer.active());
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].packet.size(), 1056u);
    EXPECT_EQ(writes[1].packet.size(), 508u);
}

TEST(ServerModuleBaseTest, NodePathsComeFromTheModuleAndAreRetriedWhileEmpty) {
    testing::StubModule none;
    EXPECT_FALSE(none.hasNodePath("/DEV1/A"));
    EXPECT_FALSE(none.hasNodePath("/DEV1/A"));
    // An empty path list is not kept as a result: each query asks the module again. Once paths are
    // there, as for the next module, one call serves all later queries.
    EXPECT_EQ(none.initCalls, 2);

    testing::StubModule some({"/DEV1/A", "/DEV1/B"});
    EXPECT_TRUE(some.hasNodePath("/DEV1/B"));
    EXPECT_FALSE(some.hasNodePath("/dev1/b"));  // exact, case-sensitive
    EXPECT_EQ(some.getNodePaths().size(), 2u);
    EXPECT_EQ(some.initCalls, 1);
}

TEST(ServerModuleBaseTest, AModuleMatchingNoNodeIsLoggedOnceAtDebug) {
    testing::ModuleLog log;
    testing::StubModule module({"/DEV1/NOWHERE"}, "KT5lock");
    std::vector<NodeWrite> writes;
    module.setNodeWrapperMap(testing::recordingMap({}, writes));
    // A second map that matches nothing either must not repeat the message.
    module.setNodeWrapperMap(testing::recordingMap({}, writes));
    EXPECT_THAT(log.all(),
                ElementsAre("Module KT5lock of DEV1 (instance 0) matches no device node"));
    EXPECT_EQ(log.texts(logging::debug).size(), 1u);

    testing::StubModule matched({"/DEV1/A"});
    matched.setNodeWrapperMap(testing::recordingMap({"/DEV1/A"}, writes));
    // One matching path is enough to stay quiet, so the log still holds just the line of the first
    // module.
    EXPECT_EQ(log.all().size(), 1u);
}

}  // namespace
}  // namespace trlab
