// The feature list a simulated instrument announces at 0x08020000, and where its register
// ranges lie.
//
// List format (little-endian): "FEATURE ", u32 length of the records; then records: u16 code,
// u16 version, u32 record length (head included), 8-character blank-padded name, and a
// payload of 16-byte ranges {u32 base, u32 word 1, u32 stride, u32 count}.
//
// The default layout announces all twenty feature codes with distinct, non-overlapping ranges
// below 0x14000000, each with the number of ranges and the counts and strides its node group
// checks for: 6 demodulators (demodulators 6 and 7 sit behind them for the PLLs), 4
// oscillators, 2 signal inputs and outputs, 2 PLLs, 2 modulators, 4 PIDs, 1 impedance channel.
//
// Ownership: value type. Thread-safety: none (built once, then read).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/layout/sim_options.h"

namespace trlab {

struct SimFeatureRange {
    uint32_t base = 0;
    uint32_t word1 = 0;
    uint32_t stride = 0;
    uint32_t count = 0;

    uint32_t end() const { return base + stride * count; }
};

struct SimFeatureRecord {
    uint16_t code = 0;
    uint16_t version = 1;
    std::string name;  // at most 8 characters
    std::vector<SimFeatureRange> ranges;
    // When set, the record's length field says this instead of the true length.
    int64_t lengthOverride = -1;
};

// Feature codes the instrument's own areas use.
enum SimFeatureCode : uint16_t {
    kSimFeatureDemods = 3,
    kSimFeatureOscs = 4,
    kSimFeatureSigIns = 5,
    kSimFeatureSigOuts = 6,
    kSimFeatureScopes = 7,
    kSimFeatureAuxOuts = 8,
    kSimFeatureAuxIns = 9,
    kSimFeatureDios = 10,
    kSimFeatureStatus = 11,
    kSimFeaturePlls = 16,
    kSimFeatureMods = 18,
    kSimFeatureSystem = 12,
    kSimFeatureCpus = 13,
    kSimFeatureXports = 14,
    kSimFeatureCommand = 15,
    kSimFeatureFeatures = 17,
    kSimFeaturePids = 19,
};

class SimFeatureLayout {
  public:
    static constexpr uint32_t kListAddress = 0x08020000;
    static constexpr uint32_t kHeaderLength = 12;
    // The list aperture: reads anywhere in it are answered from the list.
    static constexpr uint32_t kApertureLength = 0x10000;
    // Where the instrument sends its keep-alive packets: covered by no range.
    static constexpr uint32_t kLivenessAddress = 0x0C000000;

    static SimFeatureLayout make(SimFeatureProfile profile);
    // The profile's layout with the DEMODS and PLLS versions and the demodulator, oscillator,
    // modulator and PLL counts of `options`.
    static SimFeatureLayout make(const SimInstrumentOptions& options);

    // Header and records, as the instrument serves them.
    std::vector<uint8_t> serialize() const;
    const SimFeatureRecord* find(uint16_t code) const;
    // The first range of a record, or null.
    const SimFeatureRange* range(uint16_t code, size_t index) const;
    // The HWINFO register: the SYSTEM record's first base + 8 (0 without SYSTEM).
    uint32_t hwInfoAddress() const;

    std::string magic = "FEATURE ";
    std::vector<SimFeatureRecord> records;
};

}  // namespace trlab
