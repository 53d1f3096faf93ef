// Test helper: the feature list of a device with six demodulators, two oscillators, two
// signal inputs, one signal output and `channels` impedance channels, as impedance modules
// are built from it.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "device/bringup/feature_list.h"
#include "feature_list_image.h"

namespace trlab::testing {

inline std::shared_ptr<FeatureList> impedanceFeatures(std::uint32_t channels) {
    const std::vector<std::uint8_t> image = listImage({
        TestFeatureRecord{3, 1, "DEMODS", {testRange(3, 0, 6)}},
        TestFeatureRecord{4, 1, "OSCS", {testRange(4, 0, 2)}},
        TestFeatureRecord{5, 1, "SIGINPUT", {testRange(5, 0, 2)}},
        TestFeatureRecord{6, 1, "SIGOUTPU", {testRange(6, 0, 1)}},
        TestFeatureRecord{20, 1, "IAS", {testRange(20, 0, channels)}},
        TestFeatureRecord{0, 0, "END"},
    });
    std::vector<std::uint32_t> words(image.size() / 4);
    std::memcpy(words.data(), image.data(), words.size() * 4);
    auto list = std::make_shared<FeatureListKT5>();
    list->parseRange(words.data(), words.data() + words.size());
    return list;
}

}  // namespace trlab::testing
