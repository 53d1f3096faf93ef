// The register map of one device: the register ranges its feature list announces, each with
// the endpoint nodes that live inside it, so that a block of register data from the device
// can be resolved to the nodes it covers and a node's register address can be computed.
//
// Ownership: the map owns its items, their subfeature lists and data blocks; it lives inside
//   the device state. Item pointers stay valid for the map's life (the slot array never
//   moves); a removed slot is emptied in place.
// Thread-safety: none; used only on the device's loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "foundations/qx_result.h"

namespace trlab {

namespace impl {
class DeviceCore;
}

struct FeatureItem;

// Sees every delivery into an item's range: address and instance of the part that falls
// into the item, the delivery's bytes from that address on and the number of bytes from
// there to the end of the delivery. A non-zero result ends the handling of the delivery.
using FeatureItemCallback = std::function<QXResult_enum(
    impl::DeviceCore& device, FeatureItem* item, std::uint32_t address, std::uint32_t instance,
    const std::uint8_t* data, std::uint32_t remaining)>;

// One endpoint node inside an instance of a range.
struct FeatureMapSubfeature {
    int offset = 0;
    int size = 0;
    int epId = -1;
    std::uint32_t address = 0;  // instance x stride + base + offset
};

// One register range.
struct FeatureItem {
    std::uint32_t base = 0;    // address of instance 0
    std::uint32_t count = 0;   // number of instances
    std::uint32_t stride = 0;  // bytes from one instance to the next
    std::uint32_t word1 = 0;   // the range's second word as announced; kept, not used here
    std::uint32_t length = 0;  // count x stride
    std::uint32_t end = 0;     // base + length: the first address after the range
    char name[9] = {};         // the feature's name, 8 characters and a terminating zero
    bool filled = false;       // false: the slot is empty (never filled, or removed)
    // Subfeatures per instance in the order they were added. Grown on demand up to `count`
    // entries, so that a large announced instance count costs nothing until nodes use it.
    std::vector<std::vector<FeatureMapSubfeature>> instances;
    FeatureItemCallback callback;
    std::vector<std::uint8_t> data;  // a data block a node group keeps with the range
};

struct FeatureMap {
    static constexpr std::uint32_t kMaximum = 300;

    std::uint32_t maximum = 0;
    // Slots taken so far in row order; never decreases. Once every slot has been taken,
    // inserts reuse the slots that removals have emptied.
    std::uint32_t count = 0;
    std::uint32_t filledCount = 0;      // slots currently filled
    std::uint32_t subfeatureCount = 0;  // incremented by every added subfeature
    // Incremented by every change that can move an address to another item, instance or
    // subfeature (init, free, insert, remove, added subfeature); never reset, so a lookup
    // remembered under one value stays right as long as the value is unchanged.
    std::uint64_t generation = 0;
    bool sorted = false;                // false: rebuild the sorted index before a lookup
    std::vector<FeatureItem> items;     // `maximum` slots; row = index
    std::uint32_t sortedCount = 0;
    std::vector<FeatureItem*> sortedItems;  // filled items in ascending base address
    std::vector<std::uint32_t> sortedBases;
};

// Sets up an empty map of 300 slots; 0x8002 when memory is short.
QXResult_enum FeatureMapInit(FeatureMap* map);
// Frees every item's subfeature lists and data block and the tables.
void FeatureMapFree(FeatureMap* map);
// 0 when n more items fit, else logs and returns 0x8002.
QXResult_enum FeatureMapReserve(FeatureMap* map, int n);
// Enters a range; 0x8012 for a base already mapped, 0x8002 when the table is full, 0x8010
// when count x stride or base + length does not fit in 32 bits.
QXResult_enum FeatureMapInsert(FeatureMap* map, std::uint32_t base, std::uint32_t count,
                               std::uint32_t stride, std::uint32_t word1, const char name[8],
                               FeatureItem** out);
// Empties a slot; rows outside the table do nothing.
void FeatureMapRemove(FeatureMap* map, int row);
// The slot of a row, null outside 0 .. maximum - 1.
FeatureItem* FeatureMapGetItem(FeatureMap* map, int row);
// The row of an item, -1 when the pointer is not one of the map's slots.
int FeatureMapItemIndex(const FeatureMap* map, const FeatureItem* item);
// base + instance x stride + offset (0 when past the range's end); 0x8010 for an instance
// outside the range; does nothing without item or output.
QXResult_enum FeatureMapItemAddress(const FeatureItem* item, int instance, std::uint32_t offset,
                                    std::uint32_t* address);
// Registers an endpoint node inside an instance: 0x4003 for a row outside the table, 0x8010
// for an instance beyond the range (an empty slot has none).
QXResult_enum FeatureMapAddSubfeature(FeatureMap* map, int row, std::uint32_t instance, int offset,
                                      int size, int epId);
// Replaces the item's data block (0 when length is 0: no block).
QXResult_enum FeatureMapItemSetData(FeatureItem* item, const void* bytes, std::uint32_t length);
// Rebuilds the sorted index.
void FeatureMapSort(FeatureMap* map);
// Resolves a delivery of `length` bytes at `address`: the covering item (null when none) and
// instance, and, when entries is given, up to *entryCount (capacity on entry, number found on
// return) subfeatures of that instance that lie wholly inside the delivery, in insertion order.
void FeatureMapFind(FeatureMap* map, std::uint32_t address, std::uint32_t length,
                    FeatureItem** item, std::uint32_t* instance, FeatureMapSubfeature* entries,
                    std::uint32_t* entryCount);

}  // namespace trlab
