// modules/: the module frame (module base, parameter repository, module list and calls, path
// placeholders); the modules lie below in handlers/, impedance/ and calibration/.
//
// Base of every server module: an object bound to one device that node groups tell the values
// of chosen device nodes (by parameter id, instance and sub-instance) and that writes derived
// values back into device nodes, by path, through its node-wrapper map. It is what the device
// engine keeps as a DeviceModule (device/device_module.h): every module a device or a node
// lists is a ServerModuleBase, which serverModule() gives back.
//
// Paths are "/" + the device name in upper case + "/" + the node path below the device
// ("/DEV12/DEMODS/3/FREQ"), compared exactly.
//
// Ownership: held by shared pointer from the device object's module list and from the
//   endpoint nodes it follows; holds its feature list, node-wrapper map and target by shared
//   pointer; the parameters its repository lists belong to the derived module.
// Lifetime: as long as the device object or a node holds it.
// Thread-safety: none; every operation runs on the device's loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "device/device_module.h"
#include "modules/local_params_repo.h"

namespace trlab {

class FeatureList;
class NodeWrapper;
class TargetNodeWrapper;
class VectorWriteBuffer;
struct QXDemodSample;

// A module's answer: for a set, whether its value changed and the value it now holds; for a
// get, the value (the flag's meaning is the module's own).
using ModuleDouble = std::pair<bool, double>;
using ModuleFloat = std::pair<bool, float>;
using ModuleInt64 = std::pair<bool, std::int64_t>;
using ModuleBool = std::pair<bool, bool>;
using ModuleString = std::pair<bool, std::string>;

class ServerModuleBase : public DeviceModule {
  public:
    ~ServerModuleBase() override;

    // Whether the module takes demodulator samples; handlers also skip updateDeviceNodes
    // when it is false.
    virtual bool isEnabled() const = 0;

    // A node group hands a node's value; an id the module does not handle gives
    // (false, zero value).
    virtual ModuleDouble setParamDouble(int paramId, std::uint64_t instance,
                                        std::uint64_t subInstance, double value) = 0;
    virtual ModuleFloat setParamFloat(int paramId, std::uint64_t instance,
                                      std::uint64_t subInstance, float value) = 0;
    virtual ModuleInt64 setParamInt64(int paramId, std::uint64_t instance,
                                      std::uint64_t subInstance, std::int64_t value) = 0;
    virtual ModuleBool setParamBool(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                                    bool value) = 0;
    virtual ModuleString setParamString(int paramId, std::uint64_t instance,
                                        std::uint64_t subInstance, const std::string& value) = 0;
    virtual bool setParamVector(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                                const std::vector<std::uint8_t>& value) = 0;

    // A node group asks a module value; the base answers (false, zero value).
    virtual ModuleDouble getParamDouble(int paramId, std::uint64_t instance);
    virtual ModuleFloat getParamFloat(int paramId, std::uint64_t instance);
    virtual ModuleInt64 getParamInt64(int paramId, std::uint64_t instance);
    virtual ModuleBool getParamBool(int paramId, std::uint64_t instance);
    virtual ModuleString getParamString(int paramId, std::uint64_t instance);

    // The demodulator sample path: one new sample of demodulator `demod`, then the module's
    // processing of what it has buffered.
    virtual void onDemodSample(const QXDemodSample& sample, std::uint64_t demod) = 0;
    virtual void processSamples() = 0;
    // False for a module whose two calls above do nothing: the sample path then skips it
    // (unless it has an output target), which at a full-rate stream saves two calls per
    // module and sample.
    bool takesDemodSamples() const { return takesDemodSamples_; }

    std::shared_ptr<FeatureList> getFeatureList() const { return featureList_; }
    // "/" + the device name in upper case: the start of every path the module lists.
    std::string pathPrefix() const;

    // The module's device node paths, filled through initNodePaths while still empty.
    const std::vector<std::string>& getNodePaths() final;
    bool hasNodePath(const std::string& path) final;
    // A module whose paths name no node of the device is logged once, at debug.
    void setNodeWrapperMap(std::shared_ptr<NodeWrapperMap> map) final;
    const std::shared_ptr<NodeWrapperMap>& nodeWrapperMap() const { return nodeWrapperMap_; }

    void setTarget(std::shared_ptr<TargetNodeWrapper> target) { target_ = std::move(target); }
    const std::shared_ptr<TargetNodeWrapper>& getTarget() const { return target_; }

    SLocalParamsRepo& params() { return params_; }

  protected:
    // `deviceName` is "DEV" + the serial number in decimal; `instance` the unit served.
    ServerModuleBase(std::string deviceName, std::uint64_t instance,
                     std::shared_ptr<FeatureList> featureList);

    // For a module whose onDemodSample and processSamples are empty; called by its
    // constructor.
    void ignoreDemodSamples() { takesDemodSamples_ = false; }

    // Clears `nodePaths` and fills it with the module's device node paths.
    virtual void initNodePaths(std::vector<std::string>& nodePaths) = 0;

    // Write the pair's value to the device node at `path` when its flag is set, then clear
    // the flag; a path without handle is logged at error.
    void setDeviceNodeDouble(const std::string& path, ModuleDouble& value);
    void setDeviceNodeInt64(const std::string& path, ModuleInt64& value);
    void setDeviceNodeBool(const std::string& path, ModuleBool& value);
    // Sends every remaining packet of an active buffer to the node at `path`; without a
    // handle the buffer stays as it is.
    void deviceNodeVectorWrite(const std::string& path, VectorWriteBuffer& buffer);
    // Asks the node at `path` to request its value from the device.
    void requestFromDevice(const std::string& path);

  private:
    // The handle of `path`, or null after logging "<operation>: device node for path ...".
    NodeWrapper* findNode(const char* operation, const std::string& path,
                          const char* purpose) const;

    std::shared_ptr<FeatureList> featureList_;
    std::shared_ptr<TargetNodeWrapper> target_;
    bool takesDemodSamples_ = true;
    std::vector<std::string> nodePaths_;
    std::unordered_set<std::string> nodePathSet_;  // the same paths, for hasNodePath
    std::shared_ptr<NodeWrapperMap> nodeWrapperMap_;
    SLocalParamsRepo params_;
    bool unmatchedLogged_ = false;
};

// The module frame of a module the device keeps.
inline ServerModuleBase& serverModule(DeviceModule& module) {
    return static_cast<ServerModuleBase&>(module);
}

}  // namespace trlab
