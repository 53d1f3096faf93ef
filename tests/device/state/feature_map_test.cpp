/*
 * Tests the feature map, a fixed table of 300 rows that assigns address ranges to items. A range
 * has a base, an instance count and a stride, and covers base up to but not including base + count
 * * stride. A lookup turns an address into an item and an instance, and can also list the
 * subfeatures lying wholly within a given length. Rows are freed by removal and taken again later,
 * so a row index identifies an item only while that item is mapped.
 */
#include "device/state/feature_map.h"

#include <gtest/gtest.h>

#include "fake_device.h"

namespace trlab {
namespace {

// Exactly eight characters with no terminating zero, so it must not be handled as a C string.
constexpr char kName[8] = {'D', 'E', 'M', 'O', 'D', 'S', '6', '7'};

class FeatureMapTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(FeatureMapInit(&map), QX_SUCCESS); }

    FeatureItem* insert(std::uint32_t base, std::uint32_t count, std::uint32_t stride) {
        FeatureItem* item = nullptr;
        // EXPECT is used because ASSERT cannot return from a function with a result; a failed
        // insert yields null.
        EXPECT_EQ(FeatureMapInsert(&map, base, count, stride, 0, kName, &item), QX_SUCCESS);
        return item;
    }

    FeatureItem* find(std::uint32_t address, std::uint32_t* instance = nullptr) {
        FeatureItem* item = nullptr;
        std::uint32_t inst = 0;
        // Without an entry array and count this is a pure range lookup. A miss leaves or sets item
        // to null.
        FeatureMapFind(&map, address, 4, &item, &inst, nullptr, nullptr);
        if (instance != nullptr) {
            *instance = inst;
        }
        return item;
    }

    FeatureMap map;
};

TEST_F(FeatureMapTest, LookupCoversBaseToEndExclusive) {
    FeatureItem* low = insert(0x100, 1, 4);
    FeatureItem* high = insert(0x104, 2, 0x10);  // 0x104 .. 0x123
    insert(0x200, 1, 0x10);
    std::uint32_t instance = 99;
    EXPECT_EQ(find(0xFC), nullptr);  // below the lowest base
    EXPECT_EQ(find(0x100), low);
    // The start address decides: four bytes from 0x103 reach into the next range, but the result
    // is still the lower item.
    EXPECT_EQ(find(0x103), low);  // end - 1 is inside
    EXPECT_EQ(find(0x104, &instance), high);
    EXPECT_EQ(instance, 0u);
    // (0x123 - 0x104) / 0x10 rounds down to 1, the last instance.
    EXPECT_EQ(find(0x123, &instance), high);
    EXPECT_EQ(instance, 1u);
    EXPECT_EQ(find(0x124), nullptr);  // end is outside: a gap before 0x200
    FeatureMapSort(&map);
    ASSERT_EQ(map.sortedCount, 3u);
    EXPECT_EQ(map.sortedItems[0], low);
    EXPECT_EQ(map.sortedItems[1], high);
}

TEST_F(FeatureMapTest, FindReturnsWholeSubfeaturesUpToCapacityInInsertionOrder) {
    FeatureItem* item = insert(0x1000, 2, 0x40);
    const int row = FeatureMapItemIndex(&map, item);
    // Five entries at offsets 0 to 16, one more than the array below can hold.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(FeatureMapAddSubfeature(&map, row, 1, i * 4, 4, 100 + i), QX_SUCCESS);
    }
    FeatureMapSubfeature entries[4];
    // Capacity on input, number of entries found on output, so it has to be reset before each
    // call.
    std::uint32_t n = 4;
    FeatureItem* found = nullptr;
    std::uint32_t instance = 0;
    FeatureMapFind(&map, 0x1040, 0x40, &found, &instance, entries, &n);
    ASSERT_EQ(found, item);
    EXPECT_EQ(instance, 1u);
    ASSERT_EQ(n, 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(entries[i].epId, 100 + i);
        EXPECT_EQ(entries[i].address, 0x1040u + 4 * i);
    }

    // A delivery of 10 bytes: the entry at 8..11 sticks out, the one at 4..7 does not.
    n = 4;
    FeatureMapFind(&map, 0x1040, 8, &found, &instance, entries, &n);
    EXPECT_EQ(n, 2u);
    n = 4;
    // Eleven bytes cover offsets 0 to 10. The entry at 8 also needs byte 11, so it appears only
    // with a length of 12.
    FeatureMapFind(&map, 0x1040, 11, &found, &instance, entries, &n);
    EXPECT_EQ(n, 2u);
    n = 4;
    FeatureMapFind(&map, 0x1040, 12, &found, &instance, entries, &n);
    EXPECT_EQ(n, 3u);
}

TEST_F(FeatureMapTest, ReserveDuplicatesAndFullTable) {
    for (std::uint32_t i = 0; i < 298; ++i) {
        insert(0x10000 + 0x100 * i, 1, 4);
    }
    // 298 + 2 just fills the 300 rows. Reserving only checks for room: the two inserts below still
    // find their rows.
    EXPECT_EQ(FeatureMapReserve(&map, 2), QX_SUCCESS);
    EXPECT_EQ(FeatureMapReserve(&map, 3), QX_ERROR_NO_MEMORY);
    // Two rows are still free here, so the refusal comes from the repeated base and not from lack
    // of space.
    EXPECT_EQ(FeatureMapInsert(&map, 0x10000, 1, 4, 0, kName, nullptr), QX_ERROR_DUPLICATE);
    insert(0x90000, 1, 4);
    insert(0x90100, 1, 4);
    EXPECT_EQ(FeatureMapInsert(&map, 0x90200, 1, 4, 0, kName, nullptr), QX_ERROR_NO_MEMORY);
}

TEST_F(FeatureMapTest, RemovedRowsAreReusedOnceTheTableHasBeenUsedUp) {
    FeatureItem* first = insert(0x100, 1, 4);
    const int firstRow = FeatureMapItemIndex(&map, first);
    FeatureMapRemove(&map, firstRow);
    FeatureItem* again = insert(0x100, 1, 4);
    EXPECT_NE(FeatureMapItemIndex(&map, again), firstRow);  // new rows first
    EXPECT_FALSE(FeatureMapGetItem(&map, firstRow)->filled);

    // A device that maps and unmaps the same ranges over and over never runs out of rows.
    for (int round = 0; round < 1000; ++round) {
        FeatureItem* item = nullptr;
        ASSERT_EQ(FeatureMapInsert(&map, 0x5000, 1, 4, 0, kName, &item), QX_SUCCESS) << round;
        FeatureMapRemove(&map, FeatureMapItemIndex(&map, item));
    }
    EXPECT_EQ(map.filledCount, 1u);
    std::uint32_t instance = 0;
    // Reuse must pass over rows still in use, so the item mapped before the loop is still found.
    EXPECT_EQ(find(0x100, &instance), again);
    EXPECT_EQ(find(0x5000), nullptr);
}

TEST_F(FeatureMapTest, DeviceRangesThatDoNotFitTheAddressSpaceAreRefused) {
    // 0x10000 * 0x10001 is 0x100010000, which cut to 32 bits would look like a harmless 0x10000.
    EXPECT_EQ(FeatureMapInsert(&map, 0, 0x10000, 0x10001, 0, kName, nullptr), QX_ERROR_LENGTH);
    // The end would be 0x100000000, one more than 32 bits can hold.
    EXPECT_EQ(FeatureMapInsert(&map, 0xFFFFFF00, 1, 0x100, 0, kName, nullptr), QX_ERROR_LENGTH);
    // A huge instance count costs nothing until nodes use the instances.
    FeatureItem* wide = insert(0x10000000, 0x08000000, 1);
    ASSERT_NE(wide, nullptr);
    EXPECT_TRUE(wide->instances.empty());
    EXPECT_EQ(FeatureMapAddSubfeature(&map, FeatureMapItemIndex(&map, wide), 5, 0, 1, 7),
              QX_SUCCESS);
    // Using instance 5 creates entries 0 to 5 and nothing for the remaining instances.
    EXPECT_EQ(wide->instances.size(), 6u);
}

TEST_F(FeatureMapTest, ItemAddressAndSubfeatureBounds) {
    FeatureItem* item = insert(0x2000, 2, 0x10);
    const int row = FeatureMapItemIndex(&map, item);
    // Starts nonzero so that the 0 expected below must have been written by the call.
    std::uint32_t address = 1;
    EXPECT_EQ(FeatureMapItemAddress(item, 1, 4, &address), QX_SUCCESS);
    EXPECT_EQ(address, 0x2014u);
    // 0x2010 + 0x20 = 0x2030 lies beyond the end at 0x2020. That still counts as success, with
    // address 0 as the sign, while an invalid instance returns an error.
    EXPECT_EQ(FeatureMapItemAddress(item, 1, 0x20, &address), QX_SUCCESS);
    EXPECT_EQ(address, 0u);  // past the range's end
    EXPECT_EQ(FeatureMapItemAddress(item, 2, 0, &address), QX_ERROR_LENGTH);
    EXPECT_EQ(FeatureMapAddSubfeature(&map, row, 2, 0, 4, 1), QX_ERROR_LENGTH);
    EXPECT_EQ(FeatureMapAddSubfeature(&map, 300, 0, 0, 4, 1), QX_WARNING_NOT_HANDLED);
    // -1 is also what FeatureMapItemIndex returns for an item outside the map, so passing that
    // result on gives a warning and no access outside the table.
    EXPECT_EQ(FeatureMapAddSubfeature(&map, -1, 0, 0, 4, 1), QX_WARNING_NOT_HANDLED);
    EXPECT_EQ(FeatureMapGetItem(&map, 300), nullptr);
    FeatureItem outside;
    EXPECT_EQ(FeatureMapItemIndex(&map, &outside), -1);
}

}  // namespace
}  // namespace trlab
