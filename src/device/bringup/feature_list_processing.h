// device/bringup/: bringing a device's tree up from its feature list, above the device state:
// the list's processing, the feature-to-group table's form, endpoint creation, node wrappers,
// the core nodes, FEATURES and the group roots.
//
// The last stages of a device's feature-list download and its processing. After the header
// (device_poll.h) the whole list is read (state 3), then the board register HWINFO that the
// SYSTEM record points to (state 4), then the whole list once more (state 5). That second
// delivery builds one node group per announced feature through the device object's
// feature-to-group table in its processing order, gives every server module a new
// node-wrapper map, refreshes the groups that depend on others, sorts the device's top level
// and ends in state 6 ("FEATURELIST_DONE!").
//
// A delivery is refused as a whole (0x8010, nothing stored or built) when a record head does
// not fit, a record is shorter than its own head or longer than what remains; the download
// then stays in its state and is repeated.
//
// Thread-safety: runs on the device's loop thread, inside the register-update dispatch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device/state/feature_map.h"
#include "foundations/qx_result.h"

namespace trlab {

namespace impl {
class DeviceCore;
}
struct FeatureInitMap;

// One record of a delivery while it is handled; `payload` points into the delivered bytes.
struct FeatureRecord {
    std::uint16_t code = 0;
    std::uint16_t version = 0;
    std::uint32_t length = 0;
    std::string name;  // the 8 raw name bytes
    const std::uint8_t* payload = nullptr;
    std::uint32_t payloadLength = 0;
};

// "Feature '<name>': (code=<c>, version=<v>, length=<l>)", the device's name escaped for the log.
std::string describeFeatureRecord(const FeatureRecord& record);

// Callback of the register-map item "FEATURES" (the whole list); `table` builds the groups.
QXResult_enum onFeatureListData(impl::DeviceCore& device, const FeatureInitMap& table,
                                FeatureItem* item, std::uint32_t address, std::uint32_t instance,
                                const std::uint8_t* data, std::uint32_t length);

// Callback of the register-map item "HWINFO" (the board register). A delivery shorter than
// the register is refused with 0x8010 and the register is asked for again.
QXResult_enum onHwInfoRead(impl::DeviceCore& device, FeatureItem* item, std::uint32_t address,
                           std::uint32_t instance, const std::uint8_t* data, std::uint32_t length);

// Builds the group of one record through `table` (records of codes it lacks are ignored) and
// appends the group's kind to the created-group list.
QXResult_enum KT5ProcessFeature(impl::DeviceCore& device, const FeatureInitMap& table,
                                const FeatureRecord& record, const std::uint8_t* payload,
                                std::uint32_t payloadLength,
                                const std::shared_ptr<int[]>& createdKinds,
                                std::uint32_t& createdCount);

}  // namespace trlab
