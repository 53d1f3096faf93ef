/*
 * Builds the feature list a simulated instrument announces and turns it into bytes. A full table
 * of records comes first, the profile then trims or spoils it, and the options last overwrite
 * versions and counts in the records that are left. Serializing writes the records as they then
 * stand, and the lookups answer from the same records.
 */
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

namespace {

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Low half first, so 0x08000100 goes out as the bytes 00 01 00 08.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

SimFeatureRecord record(uint16_t code, uint16_t version, const char* name,
                        std::vector<SimFeatureRange> ranges) {
    SimFeatureRecord r;
    r.code = code;
    r.version = version;
    r.name = name;
    r.ranges = std::move(ranges);
    return r;
}

// word 1 of a range: its base with the low 12 bits set, as the host's own items carry it.
SimFeatureRange range(uint32_t base, uint32_t stride, uint32_t count) {
    // Word 1 is not the range's end: the 0x8000 bytes at 0x08310000 get 0x08310FFF, while end()
    // gives 0x08318000.
    return {base, base | 0xFFF, stride, count};
}

// The order here is the order in the serialized list. The overlong profile changes whichever
// record is last, so one added after XPORTS would take that role. Ranges are looked up by
// position, so their order within a record matters as well.
std::vector<SimFeatureRecord> defaultRecords() {
    return {
        record(1, 1, "DEVICE", {range(0x08000000, 0x100, 1)}),
        record(2, 1, "BUILD", {range(0x08000100, 0x100, 1)}),
        record(11, 1, "STATUS", {range(0x08001000, 0x100, 1)}),
        record(12, 1, "SYSTEM", {range(0x08002000, 0x100, 1)}),
        record(17, 1, "FEATURES", {range(0x08003000, 60, 1)}),
        record(15, 1, "CMDCHAN", {range(0x08004000, 8, 1), range(0x08005000, 0x400, 1)}),
        // Demodulators: register blocks (room for 8, demodulators 6 and 7 serve the PLLs),
        // then two sample ranges per demodulator.
        record(3, 2, "DEMODS", {range(0x08100000, 0x100, 6), range(0x08110000, 0x40, 12)}),
        record(4, 1, "OSCS", {range(0x08120000, 0x20, 4)}),
        record(18, 1, "MODS", {range(0x08130000, 0x100, 2)}),
        record(16, 2, "PLLS", {range(0x08140000, 0x100, 2)}),
        record(
            19, 1, "PIDS",
            {range(0x08150000, 0x40, 1), range(0x08151000, 0x100, 4), range(0x08152000, 0x40, 4)}),
        record(20, 1, "IAS", {range(0x08160000, 0x100, 1)}),
        record(5, 1, "SIGINPUT", {range(0x08200000, 0x40, 2)}),
        // Signal outputs: per-output block, then 8 mixer channels of 8 bytes per output.
        record(6, 1, "SIGOUTPU", {range(0x08210000, 0x100, 2), range(0x08211000, 64, 2)}),
        record(7, 1, "SCOPES", {range(0x08220000, 0x100, 1), range(0x08221000, 0x100, 1)}),
        record(8, 1, "AUXOUTS", {range(0x08230000, 0x40, 4)}),
        record(9, 1, "AUXINS", {range(0x08240000, 0x40, 1), range(0x08241000, 0x40, 2)}),
        record(10, 1, "DIOS", {range(0x08250000, 0x40, 1), range(0x08251000, 0x40, 2)}),
        // Real-time CPU: run control, program memory (32 KiB), kernel area (flag area, user
        // registers, printf window in the last 256 bytes).
        record(13, 1, "CPUS",
               {range(0x08300000, 0x10, 1), range(0x08310000, 0x8000, 1),
                range(0x08320000, 0x400, 1)}),
        record(14, 1, "XPORTS", {range(0x08330000, 0x40, 2)}),
    };
}

}  // namespace

SimFeatureLayout SimFeatureLayout::make(SimFeatureProfile profile) {
    SimFeatureLayout layout;
    layout.records = defaultRecords();
    // Keeps the records whose code the predicate accepts, in their order: the argument says what
    // stays, not what goes.
    auto drop = [&](auto keep) {
        std::vector<SimFeatureRecord> kept;
        for (const SimFeatureRecord& r : layout.records) {
            if (keep(r.code)) {
                kept.push_back(r);
            }
        }
        layout.records = std::move(kept);
    };
    switch (profile) {
        case SimFeatureProfile::kDefault:
            break;
        case SimFeatureProfile::kMinimal:
            drop([](uint16_t c) { return c == 1 || c == 12 || c == 13 || c == 15 || c == 17; });
            break;
        case SimFeatureProfile::kShortRecord:
            for (SimFeatureRecord& r : layout.records) {
                if (r.code == 2) {
                    // Only the length field changes. The record's 32 bytes are still written in
                    // full, so a reader that steps on by 8 lands on the record's own name.
                    r.lengthOverride = 8;
                }
            }
            break;
        case SimFeatureProfile::kOverlongRecord:
            // XPORTS has one range, so it takes 32 bytes but claims 96, which is 64 past the end
            // of the list.
            layout.records.back().lengthOverride =
                16 + 16 * static_cast<int64_t>(layout.records.back().ranges.size()) + 64;
            break;
        case SimFeatureProfile::kBadMagic:
            layout.magic = "FEATURX ";
            break;
        case SimFeatureProfile::kNoSystem:
            drop([](uint16_t c) { return c != kSimFeatureSystem; });
            break;
        case SimFeatureProfile::kMissingRange:
            for (SimFeatureRecord& r : layout.records) {
                if (r.code == 3) {
                    // The register range stays and the sample range goes, which is why the options
                    // step checks the size before it touches the second range.
                    r.ranges.resize(1);
                }
            }
            break;
    }
    return layout;
}

// The profile is applied first, so a record it removed is passed over and no option brings it
// back. Counts are used as given; the limits noted with the options are the caller's to keep.
SimFeatureLayout SimFeatureLayout::make(const SimInstrumentOptions& options) {
    SimFeatureLayout layout = make(options.profile);
    for (SimFeatureRecord& r : layout.records) {
        if (r.code == kSimFeatureDemods) {
            r.version = options.demodsVersion;
            r.ranges[0].count = options.demodCount;
            if (r.ranges.size() > 1) {
                // Two sample ranges per demodulator: 6 give 12, and 8 give 16, which end at
                // 0x08110400, below the oscillators at 0x08120000.
                r.ranges[1].count = 2 * options.demodCount;
            }
        } else if (r.code == kSimFeatureOscs) {
            r.ranges[0].count = options.oscCount;
        } else if (r.code == kSimFeatureMods) {
            r.ranges[0].count = options.modCount;
        } else if (r.code == kSimFeaturePlls) {
            r.version = options.pllsVersion;
            r.ranges[0].count = options.pllCount;
        }
    }
    return layout;
}

std::vector<uint8_t> SimFeatureLayout::serialize() const {
    std::vector<uint8_t> body;
    for (const SimFeatureRecord& r : records) {
        // 16 bytes of head plus 16 per range, so DEMODS with two ranges has 48.
        const uint32_t length = 16 + 16 * static_cast<uint32_t>(r.ranges.size());
        put16(body, r.code);
        put16(body, r.version);
        // A negative override means none; zero or more goes out as the length, whatever the record
        // really holds.
        put32(body, r.lengthOverride >= 0 ? static_cast<uint32_t>(r.lengthOverride) : length);
        std::string name = r.name.substr(0, 8);
        // Exactly 8 characters, so that the ranges start 16 bytes into the record.
        name.resize(8, ' ');
        body.insert(body.end(), name.begin(), name.end());
        for (const SimFeatureRange& g : r.ranges) {
            put32(body, g.base);
            put32(body, g.word1);
            put32(body, g.stride);
            put32(body, g.count);
        }
    }
    std::vector<uint8_t> out(magic.begin(), magic.end());
    out.resize(8, ' ');
    // The true byte count of the records, even where one record's own length field is overridden.
    // The default list has 20 records with 30 ranges, so 320 + 480 = 800 here, and 812 bytes with
    // the header.
    put32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The pointer leads into `records`, so it holds only until that vector changes or the layout goes
// away.
const SimFeatureRecord* SimFeatureLayout::find(uint16_t code) const {
    for (const SimFeatureRecord& r : records) {
        if (r.code == code) {
            return &r;
        }
    }
    return nullptr;
}

// `index` counts from 0; a missing record and an index past its ranges both give null.
const SimFeatureRange* SimFeatureLayout::range(uint16_t code, size_t index) const {
    const SimFeatureRecord* r = find(code);
    return (r != nullptr && index < r->ranges.size()) ? &r->ranges[index] : nullptr;
}

uint32_t SimFeatureLayout::hwInfoAddress() const {
    const SimFeatureRange* system = range(kSimFeatureSystem, 0);
    return system != nullptr ? system->base + 8 : 0;
}

}  // namespace trlab
