/*
 * Feature-list images built as bytes are parsed here, and the entries and name look-ups that
 * result are checked. Most tests go through parse, which turns an image into 32-bit words for
 * FeatureList::parseRange; the last one hands raw bytes to DeviceSetFeatureList and looks at the
 * list the device then holds. Log text is checked by a LogCapture that has to exist before the
 * call that is expected to write.
 */
#include "device/bringup/feature_list.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fake_device.h"
#include "feature_list_image.h"
#include "foundations/qx_exception.h"

namespace trlab {
namespace {

using testing::LogCapture;
using testing::TestFeatureRecord;

// Whole words are copied out and up to three trailing bytes are dropped: 15 bytes give 3 words.
// The copy keeps the host's byte order, while the image is written low byte first.
std::vector<std::uint32_t> words(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint32_t> w(bytes.size() / 4);
    std::memcpy(w.data(), bytes.data(), w.size() * 4);
    return w;
}

// The words die when this returns, so the tests rely on the list holding its own copies. An
// exception from parseRange passes through to the caller.
FeatureList parse(const std::vector<std::uint8_t>& image) {
    FeatureList list;
    const auto w = words(image);
    list.parseRange(w.data(), w.data() + w.size());
    return list;
}

TEST(FeatureListTest, RecordsBecomeEntriesWithRangesOrWords) {
    // Lengths 32 (one range) and 20 (one word); a padding record ends the list cleanly.
    TestFeatureRecord ranged{3, 2, "DEMODS", {{0x100, 7, 0x40, 4}}};
    TestFeatureRecord worded{1, 1, "BASE", {}, {0xABCD}};
    TestFeatureRecord last{9, 1, "LAST", {{0x200, 0, 4, 3}}};
    const FeatureList list = parse(testing::listImage({ranged, worded, last}));

    ASSERT_EQ(list.entries().size(), 3u);
    const FeatureListEntry& demods = list.getFeature("DEMODS");
    EXPECT_EQ(demods.code, 3u);
    EXPECT_EQ(demods.version, 2u);
    ASSERT_EQ(demods.ranges.size(), 1u);
    EXPECT_EQ(demods.ranges[0].base, 0x100u);
    EXPECT_EQ(demods.ranges[0].word1, 7u);
    EXPECT_EQ(demods.ranges[0].stride, 0x40u);
    EXPECT_EQ(demods.instanceCount(), 4u);
    EXPECT_EQ(list.getFeature("BASE").words, std::vector<std::uint32_t>{0xABCD});
    // The last record reaches exactly to the end of the list: it keeps its head only.
    EXPECT_EQ(list.getFeature("LAST").code, 9u);
    EXPECT_TRUE(list.getFeature("LAST").ranges.empty());
}

TEST(FeatureListTest, MissingNameWarnsAndGivesTheEmptyEntry) {
    const FeatureList list = parse(testing::listImage({{3, 1, "DEMODS", {{1, 0, 4, 2}}}}));
    LogCapture log;
    const FeatureListEntry& entry = list.getFeature("PIDS");
    EXPECT_EQ(entry.instanceCount(), 0u);
    // All ones cannot be mistaken for a record's code, which has 16 bits in the image.
    EXPECT_EQ(entry.code, ~std::uint64_t{0});
    EXPECT_TRUE(
        log.contains("Feature 'PIDS' not found. This usually indicates outdated device "
                     "firmware."));
}

TEST(FeatureListTest, LaterEntryOfTheSameNameWinsTheIndex) {
    const FeatureList list = parse(testing::listImage(
        {{3, 1, "SAME", {{1, 0, 4, 2}}}, {4, 1, "SAME", {{2, 0, 4, 5}}}, {5, 1, "END", {}}}));
    EXPECT_EQ(list.entries().size(), 3u);
    EXPECT_EQ(list.getFeature("SAME").code, 4u);
}

TEST(FeatureListTest, MalformedListsEndOrStayEmpty) {
    {
        LogCapture log;
        // The override changes the length field alone; the record still takes 16 bytes. 18 is no
        // multiple of 4, so ODD stays as an entry and NEXT is not reached.
        TestFeatureRecord odd{3, 1, "ODD", {}, {}, 18};
        const FeatureList list = parse(testing::listImage({odd, {4, 1, "NEXT", {}}}));
        EXPECT_EQ(list.entries().size(), 1u);
        EXPECT_TRUE(log.contains("Must be a integer count of double words."));
    }
    {
        // A record that cannot hold its own head ends the list instead of stalling on it.
        LogCapture log;
        // A head takes 16 bytes (code 2, version 2, length 4, name 8), so 0 and 12 are both too
        // short.
        TestFeatureRecord empty{3, 1, "ZERO", {}, {}, 0};
        TestFeatureRecord tiny{3, 1, "TINY", {}, {}, 12};
        for (const auto& bad : {empty, tiny}) {
            const FeatureList list = parse(testing::listImage({bad, {4, 1, "NEXT", {}}}));
            EXPECT_EQ(list.entries().size(), 1u);
        }
        EXPECT_EQ(log.count("shorter than its head"), 2);
    }
    // A wrong magic gives an empty list without an exception, while 8 bytes, two words, are less
    // than the three-word header and throw.
    EXPECT_TRUE(parse(testing::listImage({{3, 1, "X", {}}}, "FEATURX ")).entries().empty());
    EXPECT_THROW(parse(std::vector<std::uint8_t>(8, 0)), QXIOInternalException);
}

TEST(FeatureListTest, DeviceTypeFromFlags) {
    EXPECT_EQ(deviceTypeFromFlags(0xC0), "KT5LI");
    // Bit 0x40 decides before 0x80, which is why 0xC0 gives the same type; the six lower bits
    // change nothing.
    EXPECT_EQ(deviceTypeFromFlags(0x40), "KT5LI");
    EXPECT_EQ(deviceTypeFromFlags(0x80), "KT5IS");
    EXPECT_EQ(deviceTypeFromFlags(0), "KT5");
    EXPECT_EQ(deviceTypeFromFlags(0x3F), "KT5");
}

TEST(FeatureListTest, DeviceListIsReplacedFromUnalignedBytes) {
    testing::FakeDevice device(testing::nextSerial());
    // E follows DEMODS because the last record would keep its head only and lose the range whose
    // count is checked below.
    const auto image = testing::listImage({{3, 1, "DEMODS", {{1, 0, 4, 2}}}, {4, 1, "E", {}}});
    std::vector<std::uint8_t> shifted(1, 0xEE);
    shifted.insert(shifted.end(), image.begin(), image.end());
    shifted.push_back(0x55);  // a partial word at the end is cut off
    DeviceSetFeatureList(device, shifted.data() + 1, shifted.data() + shifted.size());
    const auto first = device.featureList;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getFeature("DEMODS").instanceCount(), 2u);
    DeviceSetFeatureList(device, image.data(), image.data() + image.size());
    EXPECT_NE(device.featureList, first);
}

}  // namespace
}  // namespace trlab
