// Node wrappers: the handles through which a server module sets a device node by path
// without going through a client's command path, and each module's map of them.
//
// A wrapper holds the device object and the node's EPId, not the node: after the node's
// group was built anew its wrapper finds no node and does nothing until the map is rebuilt
// (at the end of every feature-list processing).
//
// Ownership: wrappers and maps are held by shared pointer; a module holds its map. A wrapper
//   does not own its device object, which outlives its modules.
// Thread-safety: none; built and used on the device's loop thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/state/ep_node.h"

namespace trlab {

namespace impl {
class DeviceCore;
}

class NodeWrapper {
  public:
    virtual ~NodeWrapper() = default;
    virtual void setDouble(double value) = 0;
    virtual void setInt64(std::int64_t value) = 0;
    virtual void setString(const std::string& value) = 0;
    virtual void writeVectorPacket(const std::vector<std::uint8_t>& packet) = 0;
    // Asks the device for the node's value.
    virtual void request() = 0;
};

// A node of one device of this family. Writes go to the node's write callback (tags 0 and
// kNoRequester: no session asked), or to its module setter when clients cannot write it;
// the callbacks' results are not used.
class NodeWrapperServerKT5 : public NodeWrapper {
  public:
    NodeWrapperServerKT5(impl::DeviceCore* device, std::int32_t epId)
        : device_(device), epId_(epId) {}

    // The double and the double truncated toward zero (saturated to int64).
    void setDouble(double value) override;
    void setInt64(std::int64_t value) override;
    // The characters and one zero byte.
    void setString(const std::string& value) override;
    void writeVectorPacket(const std::vector<std::uint8_t>& /*packet*/) override {}
    void request() override {}

    std::int32_t epId() const { return epId_; }

  private:
    void writeNumber(double value, std::int64_t integer);

    impl::DeviceCore* device_;
    std::int32_t epId_;
};

// Node path ("/DEV<serial>/..." as the device tree forms endpoint paths, compared exactly)
// to wrapper.
class NodeWrapperMap : public std::map<std::string, std::shared_ptr<NodeWrapper>> {};

// The device's endpoints by path (the one with the lowest EPId when paths repeat).
using EndpointPathIndex = std::unordered_map<std::string, std::int32_t>;
EndpointPathIndex endpointPathIndex(impl::DeviceCore* device);

// A wrapper for every endpoint of the device whose path is one of `paths`; paths without an
// endpoint get no entry. The index, made once for all modules of a device, keeps the cost
// to the module's own paths (a device with many instances has many modules and endpoints).
std::shared_ptr<NodeWrapperMap> buildNodeWrapperMap(impl::DeviceCore* device,
                                                    const std::vector<std::string>& paths,
                                                    const EndpointPathIndex& index);
// The same with an index made for this call.
std::shared_ptr<NodeWrapperMap> buildNodeWrapperMap(impl::DeviceCore* device,
                                                    const std::vector<std::string>& paths);

}  // namespace trlab
