/*
 * Holds register ranges in a fixed table of slots and resolves device addresses to a range, an
 * instance and the nodes inside it. Init has to run first, since it sizes the slot table and both
 * index arrays. Inserts, removals and added subfeatures change slots in place, raise the
 * generation and clear the sorted flag; the next lookup then rebuilds an index of pointers ordered
 * by base and runs a binary search on it. Ordering pointers instead of slots keeps row numbers
 * valid.
 */
#include "device/state/feature_map.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "device/device_log.h"

namespace trlab {
namespace {

// The sign test comes first because a negative row cast to unsigned would become a huge number.
// After a free, maximum is 0 and every row fails.
bool validRow(const FeatureMap* map, int row) {
    return row >= 0 && static_cast<std::uint32_t>(row) < map->maximum &&
           static_cast<std::size_t>(row) < map->items.size();
}

void clearItem(FeatureItem& item) {
    item = FeatureItem{};
}

// The row an insert takes: the next never-used slot, or, once all have been used, the first
// slot a removal emptied. -1 when every slot is filled.
int freeRow(const FeatureMap* map) {
    // With 10 slots used and row 3 removed, the next insert takes row 10; row 3 is reused only
    // after count has reached maximum.
    if (map->count < map->maximum) {
        return static_cast<int>(map->count);
    }
    for (std::uint32_t row = 0; row < map->maximum; ++row) {
        if (!map->items[row].filled) {
            return static_cast<int>(row);
        }
    }
    return -1;
}

}  // namespace

QXResult_enum FeatureMapInit(FeatureMap* map) {
    try {
        map->maximum = FeatureMap::kMaximum;
        map->count = 0;
        map->filledCount = 0;
        map->subfeatureCount = 0;
        ++map->generation;
        map->sorted = false;
        map->items.assign(FeatureMap::kMaximum, FeatureItem{});
        map->sortedCount = 0;
        map->sortedItems.assign(FeatureMap::kMaximum, nullptr);
        map->sortedBases.assign(FeatureMap::kMaximum, 0);
    } catch (const std::bad_alloc&) {
        // A failed allocation can leave some tables sized and others not. Freeing brings all of
        // them back to the empty state with maximum 0, in which inserts find no row.
        FeatureMapFree(map);
        return QX_ERROR_NO_MEMORY;
    }
    return QX_SUCCESS;
}

void FeatureMapFree(FeatureMap* map) {
    map->items.clear();
    map->items.shrink_to_fit();
    map->sortedItems.clear();
    map->sortedItems.shrink_to_fit();
    map->sortedBases.clear();
    map->sortedBases.shrink_to_fit();
    map->maximum = 0;
    map->count = 0;
    map->filledCount = 0;
    map->sortedCount = 0;
    map->sorted = false;
    ++map->generation;
}

QXResult_enum FeatureMapReserve(FeatureMap* map, int n) {
    deviceLog(logging::debug) << "Requested space for " << n << " new items in FeatureMap, ("
                              << static_cast<int>(map->filledCount) << " currently used of "
                              << static_cast<int>(map->maximum) << " maximum).";
    // Removed slots count as free here: with 290 of 300 filled, 10 more fit and 11 do not. Nothing
    // is set aside for the caller; each insert still looks for its own row.
    const std::int64_t free =
        static_cast<std::int64_t>(map->maximum) - static_cast<std::int64_t>(map->filledCount);
    if (n <= free) {
        return QX_SUCCESS;
    }
    deviceLog(logging::error) << "Requested space for " << n
                              << " new items in FeatureMap, which exceeds maximum "
                              << static_cast<int>(map->maximum) << " ("
                              << static_cast<int>(map->filledCount)
                              << " currently used). Reallocation is not possible.";
    return QX_ERROR_NO_MEMORY;
}

QXResult_enum FeatureMapInsert(FeatureMap* map, std::uint32_t base, std::uint32_t count,
                               std::uint32_t stride, std::uint32_t word1, const char name[8],
                               FeatureItem** out) {
    // Rows from count on have never been filled, so the scan stops there. Emptied slots are
    // skipped, which lets a removed base be entered again.
    for (std::uint32_t row = 0; row < map->count && row < map->items.size(); ++row) {
        const FeatureItem& item = map->items[row];
        if (item.filled && item.base == base) {
            deviceLog(logging::debug) << "Duplicate (0x" << logging::hexDigits(base, 8)
                                      << ") at index " << static_cast<int>(row) << '!';
            return QX_ERROR_DUPLICATE;
        }
    }
    const int row = freeRow(map);
    if (row < 0) {
        deviceLog(logging::error) << "Attempt to insert more than maximum "
                                  << static_cast<int>(map->maximum)
                                  << " items into FeatureMap, reallocation is not possible.";
        return QX_ERROR_NO_MEMORY;
    }
    // The range comes from the device: its extent must be addressable in 32 bits, or the
    // lookups and address computations below would wrap.
    const std::uint64_t length = static_cast<std::uint64_t>(count) * stride;
    // For base 0xFFFFFF00 and stride 16, 15 instances end at 0xFFFFFFF0 and pass, while 16 would
    // end at 0x100000000 and are refused before the slot is touched.
    if (length > std::numeric_limits<std::uint32_t>::max() ||
        static_cast<std::uint64_t>(base) + length > std::numeric_limits<std::uint32_t>::max()) {
        deviceLog(logging::error) << "Register range at 0x" << logging::hexDigits(base, 8)
                                  << " with " << count << " instances of " << stride
                                  << " bytes does not fit the address space.";
        return QX_ERROR_LENGTH;
    }

    FeatureItem& item = map->items[static_cast<std::size_t>(row)];
    clearItem(item);
    item.base = base;
    item.count = count;
    item.stride = stride;
    item.word1 = word1;
    item.length = static_cast<std::uint32_t>(length);
    item.end = base + item.length;
    if (name != nullptr) {
        std::memcpy(item.name, name, 8);
    }
    item.name[8] = '\0';
    item.filled = true;

    map->sorted = false;
    ++map->generation;
    if (static_cast<std::uint32_t>(row) == map->count) {
        ++map->count;
    }
    ++map->filledCount;
    if (out != nullptr) {
        *out = &item;
    }
    return QX_SUCCESS;
}

void FeatureMapRemove(FeatureMap* map, int row) {
    if (!validRow(map, row)) {
        return;
    }
    FeatureItem& item = map->items[static_cast<std::size_t>(row)];
    // Removing an already empty row must not lower the number of filled slots a second time.
    if (item.filled) {
        --map->filledCount;
    }
    clearItem(item);
    map->sorted = false;
    ++map->generation;
}

FeatureItem* FeatureMapGetItem(FeatureMap* map, int row) {
    if (!validRow(map, row)) {
        return nullptr;
    }
    return &map->items[static_cast<std::size_t>(row)];
}

int FeatureMapItemIndex(const FeatureMap* map, const FeatureItem* item) {
    if (item == nullptr || map->items.empty()) {
        return -1;
    }
    const FeatureItem* first = map->items.data();
    const FeatureItem* last = first + map->items.size();
    // std::less gives a total order on unrelated pointers.
    if (std::less<const FeatureItem*>()(item, first) ||
        !std::less<const FeatureItem*>()(item, last)) {
        return -1;
    }
    const auto row = item - first;
    if (row >= static_cast<std::ptrdiff_t>(map->maximum)) {
        return -1;
    }
    return static_cast<int>(row);
}

QXResult_enum FeatureMapItemAddress(const FeatureItem* item, int instance, std::uint32_t offset,
                                    std::uint32_t* address) {
    if (item == nullptr || address == nullptr) {
        return QX_SUCCESS;
    }
    if (instance < 0 || static_cast<std::uint32_t>(instance) >= item->count) {
        return QX_ERROR_LENGTH;
    }
    // Summed in 64 bits so that a large offset cannot wrap back into the range. Base 0x1000,
    // stride 0x20, instance 2 and offset 4 give 0x1044.
    const std::uint64_t a = static_cast<std::uint64_t>(item->base) +
                            static_cast<std::uint64_t>(instance) * item->stride + offset;
    *address = a > item->end ? 0 : static_cast<std::uint32_t>(a);
    return QX_SUCCESS;
}

QXResult_enum FeatureMapAddSubfeature(FeatureMap* map, int row, std::uint32_t instance, int offset,
                                      int size, int epId) {
    if (!validRow(map, row)) {
        return QX_WARNING_NOT_HANDLED;
    }
    FeatureItem& item = map->items[static_cast<std::size_t>(row)];
    if (instance >= item.count) {
        return QX_ERROR_LENGTH;
    }
    try {
        // A first node at instance 5 creates six lists, five of them empty. Lookups treat an
        // instance beyond the lists as one without nodes.
        if (item.instances.size() <= instance) {
            item.instances.resize(static_cast<std::size_t>(instance) + 1);
        }
        FeatureMapSubfeature entry;
        entry.offset = offset;
        entry.size = size;
        entry.epId = epId;
        entry.address =
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(instance) * item.stride +
                                       item.base + static_cast<std::int64_t>(offset));
        item.instances[instance].push_back(entry);
    } catch (const std::bad_alloc&) {
        return QX_ERROR_NO_MEMORY;
    }
    ++map->subfeatureCount;
    ++map->generation;
    map->sorted = false;
    return QX_SUCCESS;
}

QXResult_enum FeatureMapItemSetData(FeatureItem* item, const void* bytes, std::uint32_t length) {
    item->data.clear();
    if (length > 0) {
        const auto* p = static_cast<const std::uint8_t*>(bytes);
        if (p != nullptr) {
            item->data.assign(p, p + length);
        } else {
            item->data.assign(length, 0);
        }
    }
    item->data.shrink_to_fit();
    return QX_SUCCESS;
}

void FeatureMapSort(FeatureMap* map) {
    map->sortedCount = 0;
    for (FeatureItem& item : map->items) {
        if (item.filled) {
            map->sortedItems[map->sortedCount++] = &item;
        }
    }
    // Bases are unique among filled slots (inserts refuse duplicates).
    std::sort(map->sortedItems.begin(), map->sortedItems.begin() + map->sortedCount,
              [](const FeatureItem* a, const FeatureItem* b) { return a->base < b->base; });
    for (std::uint32_t i = 0; i < map->sortedCount; ++i) {
        map->sortedBases[i] = map->sortedItems[i]->base;
    }
    map->sorted = true;
}

void FeatureMapFind(FeatureMap* map, std::uint32_t address, std::uint32_t length,
                    FeatureItem** item, std::uint32_t* instance, FeatureMapSubfeature* entries,
                    std::uint32_t* entryCount) {
    if (!map->sorted) {
        FeatureMapSort(map);
    }
    // The capacity has to be read before the same variable is set to 0; that zero is what the
    // early returns below report.
    const std::uint32_t capacity = entryCount != nullptr ? *entryCount : 0;
    if (entryCount != nullptr) {
        *entryCount = 0;
    }
    *item = nullptr;
    *instance = 0;

    const std::uint32_t* bases = map->sortedBases.data();
    // upper_bound gives the first base above the address, so the item before it has the highest
    // base that is not above it. With bases 0x100 and 0x200, address 0x180 gives index 1 and so
    // item 0; an address below the first base has no such item.
    const std::uint32_t* past = std::upper_bound(bases, bases + map->sortedCount, address);
    if (past == bases) {
        return;
    }
    FeatureItem* found = map->sortedItems[static_cast<std::size_t>(past - bases - 1)];
    // The nearest base alone does not prove a hit, as the address may lie in the gap after that
    // range. The stride test guards the division below.
    if (address >= found->end || found->stride == 0) {
        return;
    }
    *item = found;
    // Since the address is below base + count x stride, the quotient stays below count: 0x1044 in
    // a range at 0x1000 with stride 0x20 is instance 2.
    const std::uint32_t inst = (address - found->base) / found->stride;
    *instance = inst;

    if (entries == nullptr || entryCount == nullptr || inst >= found->instances.size()) {
        return;
    }
    const std::uint64_t deliveryEnd = static_cast<std::uint64_t>(address) + length;
    std::uint32_t n = 0;
    // Only the instance that holds the start address is searched; nodes of later instances that
    // the delivery also covers need a further lookup.
    for (const FeatureMapSubfeature& entry : found->instances[inst]) {
        if (n >= capacity) {
            break;
        }
        // An entry counts only when it is complete: 4 bytes at 0x1044 are found by a delivery of 4
        // bytes there, but not by one of 2. Both ends are 64-bit so that neither wraps near the
        // top of the address space.
        const std::uint64_t entryEnd = static_cast<std::uint64_t>(entry.address) +
                                       static_cast<std::uint64_t>(std::max(entry.size, 0));
        if (entry.address >= address && entryEnd <= deliveryEnd) {
            entries[n++] = entry;
        }
    }
    *entryCount = n;
}

}  // namespace trlab
