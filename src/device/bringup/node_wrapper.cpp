/*
 * Lets server modules set device nodes by path, resolving a path to its EPId when the map is built
 * and the EPId to a node on each write. The path index is taken from the tree's endpoints, the map
 * builder picks a module's paths from it, and the wrappers then go through the device state to the
 * node's callbacks. A write that finds no device state, node or fitting callback does nothing.
 */
#include "device/bringup/node_wrapper.h"

#include <set>

#include "device/device_core.h"
#include "device/saturating_cast.h"
#include "device/state/device_state.h"
#include "tree/dispatcher_tree.h"
#include "tree/value_record.h"

namespace trlab {

namespace {
constexpr std::uint16_t kNoRequest = 0;
}  // namespace

// Hands over both forms of the number, leaving the choice to the callback. The setter is tried
// only when the node has no write callback.
void NodeWrapperServerKT5::writeNumber(double value, std::int64_t integer) {
    if (!device_->deviceState) {
        return;
    }
    DeviceStateEPNodePtr node = DeviceStateEPNodesGet(device_->deviceState->epNodes, epId_);
    if (!node) {
        return;
    }
    if (node->writeNumber) {
        node->writeNumber(*device_, node, kNoRequest, kNoRequester, value, integer);
    } else if (node->setNumber) {
        node->setNumber(*device_, node, kNoRequest, kNoRequester, value, integer);
    }
}

void NodeWrapperServerKT5::setDouble(double value) {
    writeNumber(value, saturatingCast<std::int64_t>(value));
}

void NodeWrapperServerKT5::setInt64(std::int64_t value) {
    // Above 2^53 the double can be rounded (9007199254740993 becomes 9007199254740992), while the
    // integer stays exact.
    writeNumber(static_cast<double>(value), value);
}

void NodeWrapperServerKT5::setString(const std::string& value) {
    if (!device_->deviceState) {
        return;
    }
    DeviceStateEPNodePtr node = DeviceStateEPNodesGet(device_->deviceState->epNodes, epId_);
    if (!node || !node->writeByteArray) {
        return;
    }
    std::vector<std::uint8_t> bytes(value.begin(), value.end());
    // The zero counts in the length: "abc" sends four bytes, an empty string one.
    bytes.push_back(0);
    node->writeByteArray(*device_, node, kNoRequest, kNoRequester, bytes.data(),
                         static_cast<std::uint32_t>(bytes.size()));
}

EndpointPathIndex endpointPathIndex(impl::DeviceCore* device) {
    EndpointPathIndex index;
    if (!device->deviceState || !device->deviceState->tree) {
        return index;
    }
    // Only this thread adds or removes the device's endpoints, so the table is read as is.
    for (const auto& [epId, endpoint] : device->deviceState->tree->endpoints) {
        // emplace keeps an entry that is already there, so the first endpoint met wins a repeated
        // path.
        index.emplace(endpoint->path, epId);
    }
    return index;
}

std::shared_ptr<NodeWrapperMap> buildNodeWrapperMap(impl::DeviceCore* device,
                                                    const std::vector<std::string>& paths,
                                                    const EndpointPathIndex& index) {
    auto map = std::make_shared<NodeWrapperMap>();
    for (const std::string& path : paths) {
        const auto found = index.find(path);
        // The count check spares a second wrapper when a path is listed twice.
        if (found != index.end() && map->count(path) == 0) {
            map->emplace(path, std::make_shared<NodeWrapperServerKT5>(device, found->second));
        }
    }
    return map;
}

std::shared_ptr<NodeWrapperMap> buildNodeWrapperMap(impl::DeviceCore* device,
                                                    const std::vector<std::string>& paths) {
    return buildNodeWrapperMap(device, paths, endpointPathIndex(device));
}

}  // namespace trlab
