/*
 * Looks up, replaces and names the modules of a device, treating type and instance index together
 * as a module's identity.
 */
#include "modules/module_list.h"

#include <algorithm>

#include "foundations/qx_exception.h"

namespace trlab {

ServerModuleBase& getSingleModule(const ModuleList& modules) {
    // The size is tested first because front() on an empty list is undefined; a single null entry
    // throws too.
    if (modules.size() != 1 || !modules.front()) {
        QX_THROW(QXException("Expected single module, but found " +
                             std::to_string(modules.size())));
    }
    return serverModule(*modules.front());
}

void installModule(ModuleList& modules, const std::shared_ptr<ServerModuleBase>& module) {
    const std::string type = module->getModuleType();
    const auto same = std::find_if(modules.begin(), modules.end(), [&](const auto& present) {
        return present && present->getModuleType() == type &&
               present->instanceIndex() == module->instanceIndex();
    });
    // Replacing in place keeps the module's position, and so the order in which list loops reach
    // it.
    if (same != modules.end()) {
        *same = module;
    } else {
        modules.push_back(module);
    }
}

std::string moduleDeviceName(const impl::DeviceCore& device) {
    return "DEV" + std::to_string(device.serial);
}

}  // namespace trlab
