// Base of every server module: a module follows device nodes given by path, pushes derived
// values to device nodes, and is updated periodically by the device loop.
//
// Ownership: held by shared pointer from the device object's module list and from the
//   endpoint nodes it follows; holds its node-wrapper map by shared pointer.
// Lifetime: as long as the device object or a node holds it.
// Thread-safety: none; used on the device's loop thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace trlab {

class NodeWrapperMap;

class ServerModuleBase {
  public:
    virtual ~ServerModuleBase();

    // True when `path` ("/" + device node name + "/" + path below it) is one of the
    // module's device node paths (filled through initNodePaths on first use).
    bool hasNodePath(const std::string& path);
    // The module's device node paths, filled through initNodePaths when still empty.
    const std::vector<std::string>& getNodePaths();

    const std::shared_ptr<NodeWrapperMap>& nodeWrapperMap() const { return nodeWrapperMap_; }
    void setNodeWrapperMap(std::shared_ptr<NodeWrapperMap> map) {
        nodeWrapperMap_ = std::move(map);
    }

    // Called on the device thread once per statistics interval; pushes changed derived
    // values to device nodes.
    virtual void updateDeviceNodes() = 0;

  protected:
    ServerModuleBase() = default;
    // Fills `nodePaths` with the module's device node paths.
    virtual void initNodePaths(std::vector<std::string>& nodePaths) = 0;

  private:
    std::vector<std::string> nodePaths_;
    std::shared_ptr<NodeWrapperMap> nodeWrapperMap_;
};

}  // namespace trlab
