// Calls into modules from node callbacks, each inside the module boundary the device thread
// relies on (callModule, device/device_module.h): an exception leaving a module is logged and
// turned into QX_WARNING_NOT_HANDLED.
//
// Ownership: borrows the modules it calls.
// Lifetime: nothing is kept beyond a call.
// Thread-safety: none; used on the device's loop thread only.
#pragma once

#include <cstdint>

#include "device/device_module.h"
#include "foundations/qx_result.h"
#include "modules/module_list.h"

namespace trlab {

// Hands a value to every module of the list in order (the answers are not used); a module
// that throws is logged, the others are still told, and the result is
// QX_WARNING_NOT_HANDLED.
QXResult_enum setModulesDouble(const ModuleList& modules, int paramId, std::uint64_t instance,
                               std::uint64_t subInstance, double value);
QXResult_enum setModulesInt64(const ModuleList& modules, int paramId, std::uint64_t instance,
                              std::uint64_t subInstance, std::int64_t value);
QXResult_enum setModulesBool(const ModuleList& modules, int paramId, std::uint64_t instance,
                             std::uint64_t subInstance, bool value);

// The value of getParamInt64 / getParamDouble of the list's single module into `value`; no or
// several modules, or the module's exception, are logged, give QX_WARNING_NOT_HANDLED and
// leave `value` as it was.
QXResult_enum getSingleModuleInt64(const ModuleList& modules, int paramId, std::uint64_t instance,
                                   std::int64_t& value);
QXResult_enum getModuleDouble(DeviceModule& module, int paramId, std::uint64_t instance,
                              double& value);

}  // namespace trlab
