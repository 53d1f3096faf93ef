/*
 * Reads the serialized feature list back from its raw bytes and holds it to the rules its
 * consumers depend on. parse() splits the bytes into records and stops at the first malformed one,
 * leaving in error a text that the tests compare word for word. One test takes the default profile
 * through codes, address placement, counts and strides. The other takes the reduced and the
 * deliberately broken profiles, checks the defect each should show, and then matches the profile
 * names in both directions.
 */
#include "sim/layout/sim_feature_layout.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace trlab {
namespace {

// Parsed straight from the bytes, as the host would see them.
struct Parsed {
    std::string magic;
    // Counts the bytes after the 12-byte head, so a list of 60 bytes in all carries 48 here.
    uint32_t listLength = 0;
    struct Record {
        uint16_t code;
        uint16_t version;
        // Includes the record's own 16-byte head: 48 means the head and two ranges of 16 bytes.
        uint32_t length;
        std::string name;
        std::vector<SimFeatureRange> ranges;
    };
    std::vector<Record> records;
    std::string error;
};

// Little-endian, so the bytes 0C 00 give 12. It does not check bounds; callers make sure that at +
// n stays inside b.
uint32_t le(const std::vector<uint8_t>& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        v |= static_cast<uint32_t>(b[at + static_cast<size_t>(i)]) << (8 * i);
    }
    return v;
}

// Needs at least 12 bytes, because the magic and the list length are read before any check. The
// magic is stored but not judged here. After an error, records holds only those completed before
// it.
Parsed parse(const std::vector<uint8_t>& b) {
    Parsed p;
    p.magic.assign(b.begin(), b.begin() + 8);
    p.listLength = le(b, 8, 4);
    if (p.listLength + 12 != b.size()) {
        p.error = "list length does not match";
        return p;
    }
    size_t pos = 12;
    while (pos < b.size()) {
        // pos never passes b.size(), since each record's length is checked before it is added, so
        // this subtraction cannot wrap.
        if (b.size() - pos < 16) {
            p.error = "short record head";
            return p;
        }
        Parsed::Record r;
        r.code = static_cast<uint16_t>(le(b, pos, 2));
        r.version = static_cast<uint16_t>(le(b, pos + 2, 2));
        r.length = le(b, pos + 4, 4);
        r.name.assign(b.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                      b.begin() + static_cast<std::ptrdiff_t>(pos + 16));
        // The minimum of 16 also keeps the loop moving: a length of 0 would leave pos where it is
        // for good.
        if (r.length < 16 || r.length % 16 != 0) {
            p.error = "record length " + std::to_string(r.length);
            return p;
        }
        // Compared with the bytes left instead of adding to pos, and done before the range loop,
        // whose reads rely on it.
        if (r.length > b.size() - pos) {
            p.error = "record longer than the list";
            return p;
        }
        for (size_t at = pos + 16; at < pos + r.length; at += 16) {
            r.ranges.push_back(
                {le(b, at, 4), le(b, at + 4, 4), le(b, at + 8, 4), le(b, at + 12, 4)});
        }
        p.records.push_back(r);
        pos += r.length;
    }
    return p;
}

TEST(SimFeatureLayout, DefaultListAnnouncesEveryGroupWithRangesItsBuilderAccepts) {
    const SimFeatureLayout layout = SimFeatureLayout::make(SimFeatureProfile::kDefault);
    const Parsed p = parse(layout.serialize());
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.magic, "FEATURE ");

    std::map<uint16_t, Parsed::Record> byCode;
    for (const auto& r : p.records) {
        EXPECT_TRUE(byCode.emplace(r.code, r).second) << "code " << r.code << " twice";
        // The low byte comes first in the stream, so a code such as 0x0100 would begin its record
        // with 00.
        EXPECT_NE(r.code & 0xFF, 0) << "a zero low byte would read as padding";
    }
    // Codes above 20 would not fail here; only a gap in 1 to 20 does.
    for (uint16_t code = 1; code <= 20; ++code) {
        EXPECT_EQ(byCode.count(code), 1u) << code;
    }

    // Ranges: distinct bases, no overlaps, all below the invalid-address bound, none
    // covering the keep-alive address or the list aperture.
    std::vector<SimFeatureRange> all;
    for (const auto& [code, r] : byCode) {
        for (const SimFeatureRange& g : r.ranges) {
            EXPECT_GT(g.stride, 0u) << code;
            // Worked out in 64 bits because a 32-bit product can wrap: stride 0x10000 times count
            // 0x10000 would become 0 and pass. The end is exclusive, so it may equal the bound.
            EXPECT_LE(uint64_t{g.base} + uint64_t{g.stride} * g.count, 0x14000000u) << code;
            all.push_back(g);
        }
    }
    for (size_t i = 0; i < all.size(); ++i) {
        for (size_t j = i + 1; j < all.size(); ++j) {
            // Checked separately because an empty range, ending at its own base, would pass the
            // overlap test below even when it shares another's base.
            EXPECT_NE(all[i].base, all[j].base);
            const bool apart = all[i].end() <= all[j].base || all[j].end() <= all[i].base;
            EXPECT_TRUE(apart) << std::hex << all[i].base << " and " << all[j].base;
        }
        for (uint32_t a : {SimFeatureLayout::kLivenessAddress, SimFeatureLayout::kListAddress}) {
            EXPECT_FALSE(a >= all[i].base && a < all[i].end()) << std::hex << a;
        }
    }

    // The checks each group's builder makes of its record.
    auto count = [&](uint16_t code, size_t i) { return byCode.at(code).ranges.at(i).count; };
    // at() throws on a missing code or range index, so a gap in the list fails the test instead of
    // reading past the end.
    auto stride = [&](uint16_t code, size_t i) { return byCode.at(code).ranges.at(i).stride; };
    auto ranges = [&](uint16_t code) { return byCode.at(code).ranges.size(); };
    const std::map<uint16_t, size_t> rangeCounts = {
        {1, 1},  {2, 1},  {3, 2},  {4, 1},  {5, 1},  {6, 2},  {7, 2},  {8, 1},  {9, 2},  {10, 2},
        {11, 1}, {12, 1}, {13, 3}, {14, 1}, {15, 2}, {16, 1}, {17, 1}, {18, 1}, {19, 3}, {20, 1}};
    for (const auto& [code, n] : rangeCounts) {
        EXPECT_EQ(ranges(code), n) << code;
    }
    EXPECT_EQ(count(3, 1), 2 * count(3, 0));
    EXPECT_LE(count(3, 0), 8u);
    EXPECT_GE(stride(3, 0), 32u);
    EXPECT_GE(stride(3, 1), 40u);
    EXPECT_LE(count(4, 0), 8u);
    EXPECT_GE(stride(5, 0), 28u);
    EXPECT_EQ(count(6, 0), count(6, 1));
    EXPECT_LE(count(6, 0), 2u);
    // The stride is rounded down to a multiple of 8 first: 71 counts as 64 and passes, 72 stays 72
    // and fails.
    EXPECT_LE(stride(6, 1) / 8 * 8, 64u);
    EXPECT_EQ(count(7, 0), count(7, 1));
    EXPECT_LE(count(8, 0), 32u);
    EXPECT_EQ(count(9, 1), 2 * count(9, 0));
    EXPECT_EQ(count(10, 1), 2 * count(10, 0));
    EXPECT_GE(stride(11, 0), 40u);
    EXPECT_GE(stride(12, 0), 40u);
    EXPECT_EQ(count(13, 0), count(13, 1));
    EXPECT_GE(count(13, 2), 1u);
    EXPECT_GE(stride(15, 1), 256u);
    EXPECT_GE(stride(16, 0), 76u);
    EXPECT_EQ(stride(17, 0), 60u);
    EXPECT_EQ(count(19, 0), 1u);
    EXPECT_LE(count(19, 1), 4u);
    EXPECT_GE(stride(19, 1), 76u);
    // Demodulators 6 and 7 stand behind the announced ones, free of other ranges.
    if (count(3, 0) <= 6) {
        // With base 0x1000 and stride 0x40, the two slots take 0x1180 up to 0x1200. With more than
        // six announced, slot 6 would lie inside the announced range itself, hence the condition.
        const uint32_t d6 = byCode.at(3).ranges[0].base + 6 * stride(3, 0);
        for (const SimFeatureRange& g : all) {
            const bool apart = g.end() <= d6 || d6 + 2 * stride(3, 0) <= g.base;
            EXPECT_TRUE(apart || g.base == byCode.at(3).ranges[0].base);
        }
    }

    // Record names the server modules look up.
    const std::map<uint16_t, std::string> names = {
        {3, "DEMODS  "}, {4, "OSCS    "}, {5, "SIGINPUT"}, {6, "SIGOUTPU"}, {20, "IAS     "}};
    // All eight bytes are compared, so the padding spaces count and longer names are cut.
    for (const auto& [code, name] : names) {
        EXPECT_EQ(byCode.at(code).name, name) << code;
    }
    EXPECT_EQ(layout.hwInfoAddress(), byCode.at(12).ranges[0].base + 8);
}

TEST(SimFeatureLayout, ProfilesForTests) {
    {
        const Parsed p = parse(SimFeatureLayout::make(SimFeatureProfile::kMinimal).serialize());
        ASSERT_EQ(p.error, "");
        std::set<uint16_t> codes;
        for (const auto& r : p.records) {
            codes.insert(r.code);
        }
        EXPECT_EQ(codes, (std::set<uint16_t>{1, 12, 13, 15, 17}));
    }
    // parse() checks the list length first, so getting this text also shows that the total still
    // matches and only the record is wrong.
    EXPECT_EQ(parse(SimFeatureLayout::make(SimFeatureProfile::kShortRecord).serialize()).error,
              "record length 8");
    EXPECT_EQ(parse(SimFeatureLayout::make(SimFeatureProfile::kOverlongRecord).serialize()).error,
              "record longer than the list");
    EXPECT_EQ(parse(SimFeatureLayout::make(SimFeatureProfile::kBadMagic).serialize()).magic,
              "FEATURX ");
    {
        // Without record 12 there is no base to add 8 to, so the address reads 0 while the list
        // itself stays well formed.
        const SimFeatureLayout noSystem = SimFeatureLayout::make(SimFeatureProfile::kNoSystem);
        EXPECT_EQ(noSystem.find(12), nullptr);
        EXPECT_EQ(noSystem.hwInfoAddress(), 0u);
        EXPECT_EQ(parse(noSystem.serialize()).error, "");
    }
    {
        const SimFeatureLayout missing = SimFeatureLayout::make(SimFeatureProfile::kMissingRange);
        // Must stop the test on null, because the next line dereferences the result.
        ASSERT_NE(missing.find(3), nullptr);
        EXPECT_EQ(missing.find(3)->ranges.size(), 1u);
    }
    for (const char* name : {"default", "minimal", "short-record", "overlong-record", "bad-magic",
                             "no-system", "missing-range"}) {
        SimFeatureProfile profile;
        // profile starts uninitialised, so a failed parse has to end the test before the value is
        // read.
        ASSERT_TRUE(SimParseFeatureProfile(name, profile)) << name;
        EXPECT_STREQ(SimFeatureProfileName(profile), name);
    }
    SimFeatureProfile profile;
    EXPECT_FALSE(SimParseFeatureProfile("everything", profile));
}

}  // namespace
}  // namespace trlab
