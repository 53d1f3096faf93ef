// What the impedance module needs to know of its device: the family (by the device type
// text) and the instance counts of the units it drives, read once from the feature list.
//
// Ownership: value type; keeps no reference to the feature list.
// Thread-safety: none needed after construction.
#pragma once

#include <cstdint>
#include <string>

namespace trlab {

class FeatureList;

struct ImpedanceDeviceInfo {
    // 0 for the "KT5" family, 1 for "PM7", 2 for "VQ"; anything else counts as 0.
    ImpedanceDeviceInfo(const std::string& deviceType, const FeatureList& features);

    std::string deviceType;
    std::int32_t deviceTypeCode = 0;
    // Counts read from the feature list are at most 8.
    std::uint64_t impedanceChannelCount = 0;
    std::uint64_t demodulatorCount = 0;
    std::uint64_t signalInputCount = 0;
    std::uint64_t signalOutputCount = 0;
    std::uint64_t currentInputCount = 0;
    std::uint64_t outputEnableCount = 8;
    std::uint64_t oscillatorCount = 0;
};

}  // namespace trlab
