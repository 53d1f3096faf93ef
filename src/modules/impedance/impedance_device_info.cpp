/*
 * Sorts the device into a family by the start of its type text, then fills the unit counts from
 * the feature list under that family's names, or with fixed numbers.
 */
#include "modules/impedance/impedance_device_info.h"

#include "device/bringup/feature_list.h"
#include "modules/followed_instances.h"

namespace trlab {

namespace {

std::uint64_t count(const FeatureList& features, const char* name) {
    return followedInstanceCount(&features, name);
}

}  // namespace

ImpedanceDeviceInfo::ImpedanceDeviceInfo(const std::string& type, const FeatureList& features)
    : deviceType(type) {
    // A type that matches no prefix keeps code 0 and is then counted with the KT5 names.
    if (type.starts_with("KT5")) {
        deviceTypeCode = 0;
    } else if (type.starts_with("PM7")) {
        deviceTypeCode = 1;
    } else if (type.starts_with("VQ")) {
        deviceTypeCode = 2;
    }
    const bool kt5 = deviceTypeCode == 0;
    // Only KT5 reads its channel count from the features; PM7 has 4 and VQ 2.
    impedanceChannelCount = kt5 ? count(features, "IAS") : (deviceTypeCode == 1 ? 4 : 2);
    demodulatorCount = count(features, kt5 ? "DEMODS" : "DEMOD");
    signalInputCount = count(features, kt5 ? "SIGINPUT" : "HFIN");
    signalOutputCount = count(features, kt5 ? "SIGOUTPU" : "HFOUT");
    currentInputCount = kt5 ? 0 : count(features, "CURRIN");
    outputEnableCount = deviceTypeCode == 2 ? 4 : 8;
    oscillatorCount = count(features, kt5 ? "OSCS" : "OSC");
}

}  // namespace trlab
