// Builds feature-list images for the device engine's tests: the 12-byte header and records
// with ranges or words, optional zero padding, and a full list that announces every code
// of the feature-to-group table with ranges that every group accepts.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/layout/sim_feature_layout.h"

namespace trlab::testing {

struct TestFeatureRecord {
    std::uint16_t code = 0;
    std::uint16_t version = 1;
    std::string name;
    std::vector<std::array<std::uint32_t, 4>> ranges;  // base, word 1, stride, count
    std::vector<std::uint32_t> words;                  // instead of ranges
    std::optional<std::uint32_t> lengthOverride;
    std::uint32_t paddingAfter = 0;  // zero bytes after the record
};

inline void putLE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

inline std::vector<std::uint8_t> recordBytes(const TestFeatureRecord& r) {
    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>(r.code));
    out.push_back(static_cast<std::uint8_t>(r.code >> 8));
    out.push_back(static_cast<std::uint8_t>(r.version));
    out.push_back(static_cast<std::uint8_t>(r.version >> 8));
    const std::uint32_t length =
        static_cast<std::uint32_t>(16 + 16 * r.ranges.size() + 4 * r.words.size());
    putLE32(out, r.lengthOverride.value_or(length));
    std::string name = r.name;
    name.resize(8, ' ');
    out.insert(out.end(), name.begin(), name.end());
    for (const auto& range : r.ranges) {
        for (std::uint32_t v : range) {
            putLE32(out, v);
        }
    }
    for (std::uint32_t w : r.words) {
        putLE32(out, w);
    }
    out.insert(out.end(), r.paddingAfter, 0);
    return out;
}

inline std::vector<std::uint8_t> listImage(const std::vector<TestFeatureRecord>& records,
                                           const char* magic = "FEATURE ") {
    std::vector<std::uint8_t> body;
    for (const auto& r : records) {
        const auto bytes = recordBytes(r);
        body.insert(body.end(), bytes.begin(), bytes.end());
    }
    std::vector<std::uint8_t> image(magic, magic + 8);
    putLE32(image, static_cast<std::uint32_t>(body.size()));
    image.insert(image.end(), body.begin(), body.end());
    return image;
}

inline std::array<std::uint32_t, 4> testRange(std::uint16_t code, std::uint32_t index,
                                              std::uint32_t count, std::uint32_t stride = 0x100) {
    return {0x01000000u + code * 0x10000u + index * 0x1000u, 0, stride, count};
}

// The list the simulated instrument announces by default: every code of the table, with
// the ranges the node groups accept.
inline std::vector<TestFeatureRecord> fullFeatureList() {
    std::vector<TestFeatureRecord> records;
    for (const SimFeatureRecord& r : SimFeatureLayout::make(SimFeatureProfile::kDefault).records) {
        TestFeatureRecord t;
        t.code = r.code;
        t.version = r.version;
        t.name = r.name;
        for (const SimFeatureRange& range : r.ranges) {
            t.ranges.push_back({range.base, range.word1, range.stride, range.count});
        }
        records.push_back(t);
    }
    return records;
}

inline TestFeatureRecord& recordOf(std::vector<TestFeatureRecord>& records, std::uint16_t code) {
    for (auto& r : records) {
        if (r.code == code) {
            return r;
        }
    }
    throw std::out_of_range("no such record");
}

inline std::uint32_t fullListHwInfoAddress() {
    return SimFeatureLayout::make(SimFeatureProfile::kDefault).hwInfoAddress();
}

inline std::uint32_t fullListFeaturesBase() {
    return SimFeatureLayout::make(SimFeatureProfile::kDefault).range(17, 0)->base;
}

}  // namespace trlab::testing
