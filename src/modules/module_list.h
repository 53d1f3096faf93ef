// The module lists (ModuleList, device/device_module.h): the device's list of every module
// (creation order) and each endpoint node's list of the modules that follow it; how a node
// group puts its module into the device's list, and the single-module lookup.
//
// Ownership: the lists hold their modules by shared pointer.
// Lifetime: a module lives while the device's list or a node's list holds it.
// Thread-safety: none; used on the device's loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/device_core.h"
#include "modules/server_module_base.h"

namespace trlab {

// The list's only module; any other count throws QXException "Expected single module, but
// found <count>".
ServerModuleBase& getSingleModule(const ModuleList& modules);

// Puts `module` in place of the module of the same type and instance (the feature list was
// processed again and the group is built anew), else appends it: a device never holds two
// modules of one kind for one unit.
void installModule(ModuleList& modules, const std::shared_ptr<ServerModuleBase>& module);

// "DEV" + the serial number in decimal: the device name modules are made with.
std::string moduleDeviceName(const impl::DeviceCore& device);

// Makes a module of type M for unit `instance` of the device (its name and current feature
// list, then `extra`) and installs it in the device's module list. Call before the unit's
// endpoints are created, so that they attach it.
template <class M, class... Extra>
std::shared_ptr<M> installDeviceModule(impl::DeviceCore& device, std::uint64_t instance,
                                       Extra&&... extra) {
    auto module = std::make_shared<M>(moduleDeviceName(device), instance, device.featureList,
                                      std::forward<Extra>(extra)...);
    installModule(device.modules, module);
    return module;
}

}  // namespace trlab
