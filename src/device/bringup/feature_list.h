// The device's feature list as server modules see it: one entry per record of the list, in
// list order, looked up by name; and the device type name that the device flags word gives.
//
// List image (little-endian): the 12-byte header "FEATURE " + u32 list length, then records
// {u16 code, u16 version, u32 length (head included, a multiple of 4), 8 name bytes, payload}.
// A payload whose size is a multiple of 16 is a sequence of register ranges; any other
// payload a sequence of 32-bit words.
//
// Ownership: a list is held by shared pointer from the device object and from every module
//   that looked it up; it owns its entries.
// Lifetime: a new list replaces the device's list on every complete delivery; old lists live
//   as long as someone holds them.
// Thread-safety: filled once on the device thread before it is published; read-only after.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trlab {

namespace impl {
class DeviceCore;
}

// One register range of a record (16 bytes).
struct FeatureRange {
    std::uint32_t base = 0;    // register address of instance 0
    std::uint32_t word1 = 0;   // passed into the register map unchanged
    std::uint32_t stride = 0;  // address distance between instances
    std::uint32_t count = 0;   // number of instances
};

struct FeatureListEntry {
    std::string name;  // the 8 name bytes without trailing white space
    std::uint64_t version = 0;
    std::uint64_t code = ~std::uint64_t{0};  // all ones in the empty entry
    std::vector<FeatureRange> ranges;
    std::vector<std::uint32_t> words;

    // The count of the first range; 0 without ranges.
    std::uint32_t instanceCount() const { return ranges.empty() ? 0 : ranges.front().count; }
};

class FeatureList {
  public:
    virtual ~FeatureList();

    // Fills an empty list from a whole list image, header included. Fewer than 3 words throw
    // QXIOInternalException "Illegal length of feature list header."; a wrong magic leaves
    // the list empty.
    void parseRange(const std::uint32_t* first, const std::uint32_t* last);

    // The entry of that name; the empty entry (instance count 0) with a warning when absent.
    const FeatureListEntry& getFeature(const std::string& name) const;

    const std::vector<FeatureListEntry>& entries() const { return entries_; }

  private:
    std::vector<FeatureListEntry> entries_;
    std::map<std::string, std::size_t> index_;  // a later entry of the same name wins
    FeatureListEntry empty_;
};

// The list of this device family.
class FeatureListKT5 : public FeatureList {};

// Reads one record at `first` into `entry` and returns where the next one begins (`last`
// when the list ends here: a record whose length is not a multiple of 4 or shorter than its
// own head ends the list).
const std::uint32_t* parseFeatureListEntry(FeatureListEntry& entry, const std::uint32_t* first,
                                           const std::uint32_t* last);

// "KT5LI" for bit 6 of the flags, else "KT5IS" for bit 7, else "KT5".
std::string deviceTypeFromFlags(std::uint64_t flags);

// Makes a new FeatureListKT5 from the bytes [begin, end) (cut down to whole words) and puts
// it in place of the device's list.
void DeviceSetFeatureList(impl::DeviceCore& device, const std::uint8_t* begin,
                          const std::uint8_t* end);

}  // namespace trlab
