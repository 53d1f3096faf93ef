/*
 * Gives server modules their path list and their way of writing to device nodes. A derived module
 * names its paths through initNodePaths, the map given to setNodeWrapperMap ties paths to node
 * handles, and each write or request looks its path up there through findNode. The setters take a
 * value paired with a changed flag and use the flag up, so calling them again without a new change
 * does nothing. The map must be set before the first write, or no node is found.
 */
#include "modules/server_module_base.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "device/bringup/feature_list.h"
#include "device/bringup/node_wrapper.h"
#include "foundations/log_summary.h"
#include "foundations/logging.h"
#include "modules/target_node_wrapper.h"
#include "modules/vector_write_buffer.h"

namespace trlab {

ServerModuleBase::ServerModuleBase(std::string deviceName, std::uint64_t instance,
                                   std::shared_ptr<FeatureList> featureList)
    : DeviceModule(std::move(deviceName), instance), featureList_(std::move(featureList)) {}

ServerModuleBase::~ServerModuleBase() = default;

ModuleDouble ServerModuleBase::getParamDouble(int, std::uint64_t) { return {false, 0.0}; }
ModuleFloat ServerModuleBase::getParamFloat(int, std::uint64_t) { return {false, 0.0F}; }
ModuleInt64 ServerModuleBase::getParamInt64(int, std::uint64_t) { return {false, 0}; }
ModuleBool ServerModuleBase::getParamBool(int, std::uint64_t) { return {false, false}; }
ModuleString ServerModuleBase::getParamString(int, std::uint64_t) { return {false, {}}; }

std::string ServerModuleBase::pathPrefix() const {
    std::string prefix = "/" + deviceName();
    // The lambda takes unsigned char because toupper is undefined for negative char values.
    std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return prefix;
}

bool ServerModuleBase::hasNodePath(const std::string& path) {
    // Called for its side effect: it fills nodePathSet_, which would otherwise still be empty on a
    // first query.
    getNodePaths();
    return nodePathSet_.count(path) != 0;
}

const std::vector<std::string>& ServerModuleBase::getNodePaths() {
    // An empty list means not filled yet, so a module that lists no paths runs initNodePaths on
    // each call. That method is pure virtual here and cannot be called from the constructor, hence
    // the filling on first use.
    if (nodePaths_.empty()) {
        initNodePaths(nodePaths_);
        // Asked once for every node the device builds: a search of the list each time made
        // a device with many instances quadratic to build.
        nodePathSet_ = std::unordered_set<std::string>(nodePaths_.begin(), nodePaths_.end());
    }
    return nodePaths_;
}

void ServerModuleBase::setNodeWrapperMap(std::shared_ptr<NodeWrapperMap> map) {
    nodeWrapperMap_ = std::move(map);
    // A module that follows no node of its device does nothing; say so once rather than
    // leave it silently idle.
    if ((!nodeWrapperMap_ || nodeWrapperMap_->empty()) && !unmatchedLogged_) {
        unmatchedLogged_ = true;
        QX_LOG(logging::debug) << "Module " << getModuleType() << " of " << deviceName()
                               << " (instance " << instanceIndex() << ") matches no device node";
    }
}

NodeWrapper* ServerModuleBase::findNode(const char* operation, const std::string& path,
                                        const char* purpose) const {
    if (nodeWrapperMap_) {
        const auto it = nodeWrapperMap_->find(path);
        // An entry with a null handle counts as missing. The map owns the handle behind the
        // returned pointer, so callers use it at once and do not keep it.
        if (it != nodeWrapperMap_->end() && it->second) {
            return it->second.get();
        }
    }
    QX_LOG_SUMMED(LogSummaryKind::ModuleFailed)
        << operation << ": device node for path '" << path << "' is not registered for " << purpose
        << " from modules";
    return nullptr;
}

void ServerModuleBase::setDeviceNodeDouble(const std::string& path, ModuleDouble& value) {
    if (!value.first) {
        return;
    }
    if (NodeWrapper* node = findNode("setDeviceNodeDouble", path, "setting")) {
        node->setDouble(value.second);
        QX_LOG(logging::debug) << "setDeviceNodeDouble:  path '" << path << "', value "
                               << value.second;
    }
    // Cleared even when no node was found, so the value is dropped and the next call neither
    // retries nor logs again.
    value.first = false;
}

void ServerModuleBase::setDeviceNodeInt64(const std::string& path, ModuleInt64& value) {
    if (!value.first) {
        return;
    }
    if (NodeWrapper* node = findNode("setDeviceNodeInt64", path, "setting")) {
        node->setInt64(value.second);
        QX_LOG(logging::debug) << "setDeviceNodeInt64:  path '" << path << "', value "
                               << value.second;
    }
    value.first = false;
}

void ServerModuleBase::setDeviceNodeBool(const std::string& path, ModuleBool& value) {
    if (!value.first) {
        return;
    }
    if (NodeWrapper* node = findNode("setDeviceNodeBool", path, "setting")) {
        node->setInt64(value.second ? 1 : 0);
        QX_LOG(logging::debug) << "setDeviceNodeBool:  path '" << path << "', value "
                               << (value.second ? 1 : 0);
    }
    value.first = false;
}

void ServerModuleBase::deviceNodeVectorWrite(const std::string& path, VectorWriteBuffer& buffer) {
    if (!buffer.active()) {
        return;
    }
    NodeWrapper* node = findNode("deviceNodeVectorWrite", path, "setting");
    if (node == nullptr) {
        return;
    }
    std::vector<std::uint8_t> packet;
    // One vector serves all packets; with room for the largest one reserved, nextPacket can refill
    // it without allocating again.
    packet.reserve(VectorWriteBuffer::kMaxPacket);
    while (buffer.active()) {
        if (buffer.nextPacket(packet) == 0) {
            break;
        }
        node->writeVectorPacket(packet);
    }
}

void ServerModuleBase::requestFromDevice(const std::string& path) {
    if (NodeWrapper* node = findNode("requestFromDevice", path, "requesting")) {
        node->request();
    }
}

}  // namespace trlab
