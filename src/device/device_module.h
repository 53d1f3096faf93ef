// What the device engine asks of a server module bound to one of its devices: who it is (its
// type, the device and the unit it serves), which device nodes it follows, its handles of
// them once every group of the device is built, and its push of derived values once per
// statistics interval. The engine keeps a device's modules, and each endpoint node's
// followers, as DeviceModule; the server modules implement it.
//
// The module boundary the device thread relies on lies here too: an exception leaving a
// module is caught, logged at error with the module (type, device, instance), the operation
// and the parameter id, and turned into QX_WARNING_NOT_HANDLED, so a client's write or a device
// value never ends the device thread through a module.
//
// Ownership: held by shared pointer from the device's module list and from the endpoint
//   nodes that it follows.
// Lifetime: as long as the device object or a node holds it.
// Thread-safety: none; every operation runs on the device's loop thread.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundations/qx_result.h"

namespace trlab {

class NodeWrapperMap;

class DeviceModule {
  public:
    virtual ~DeviceModule();
    DeviceModule(const DeviceModule&) = delete;
    DeviceModule& operator=(const DeviceModule&) = delete;

    // "KT5DemodFreq", "KT5lock", "KT5mod" or "impedance".
    virtual std::string getModuleType() const = 0;
    // "DEV" + the serial number in decimal.
    const std::string& deviceName() const { return deviceName_; }
    // The unit of the device the module serves.
    std::uint64_t instanceIndex() const { return instance_; }

    // The paths of the device nodes the module follows ("/DEV12/DEMODS/3/FREQ"); a new
    // endpoint node at one of them lists the module among its followers.
    virtual const std::vector<std::string>& getNodePaths() = 0;
    virtual bool hasNodePath(const std::string& path) = 0;
    // Installed by the engine after every group of the device is built: the handles of the
    // module's paths.
    virtual void setNodeWrapperMap(std::shared_ptr<NodeWrapperMap> map) = 0;

    // Called on the device thread once per statistics interval; pushes changed derived
    // values to device nodes.
    virtual void updateDeviceNodes() = 0;

  protected:
    DeviceModule(std::string deviceName, std::uint64_t instance);

  private:
    std::string deviceName_;
    std::uint64_t instance_;
};

// The parameter id of a module call about no single parameter (the statistics push, a
// republish of a module's nodes, a demodulator sample).
inline constexpr int kNoModuleParam = 0;

// A device's modules in creation order, or the modules that follow one endpoint node.
using ModuleList = std::vector<std::shared_ptr<DeviceModule>>;

// Logs a failed module call at error (summed); `module` may be null (no single module was
// found).
void logModuleFailure(const DeviceModule* module, const char* operation, int paramId,
                      std::exception_ptr error) noexcept;

// Runs `call(module)`; QX_SUCCESS, or QX_WARNING_NOT_HANDLED after logging its exception.
template <class Module, class Call>
QXResult_enum callModule(Module& module, const char* operation, int paramId, Call&& call) noexcept {
    try {
        std::forward<Call>(call)(module);
        return QX_SUCCESS;
    } catch (...) {
        logModuleFailure(&module, operation, paramId, std::current_exception());
        return QX_WARNING_NOT_HANDLED;
    }
}

// updateDeviceNodes of every module in order; one module's exception is logged and the
// others still run.
void updateModulesDeviceNodes(const ModuleList& modules) noexcept;

}  // namespace trlab
