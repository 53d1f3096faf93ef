// Calls into modules from node callbacks and the device loop, with the module boundary the
// device thread relies on: an exception leaving a module is caught here, logged at error with
// the module (type, device, instance), the operation and the node kind, and turned into
// QX_WARNING_NOT_HANDLED, so a client's write or a device value never ends the device thread
// through a module.
//
// Ownership: borrows the modules it calls.
// Lifetime: nothing is kept beyond a call.
// Thread-safety: none; used on the device's loop thread only.
#pragma once

#include <cstdint>
#include <exception>
#include <utility>

#include "foundations/qx_result.h"
#include "modules/module_list.h"

namespace trlab {

// Logs a failed module call; `module` may be null (no single module was found).
void logModuleFailure(const ServerModuleBase* module, const char* operation, int kind,
                      std::exception_ptr error) noexcept;

// Runs `call(module)`; QX_SUCCESS, or QX_WARNING_NOT_HANDLED after logging its exception.
template <class Call>
QXResult_enum callModule(ServerModuleBase& module, const char* operation, int kind,
                         Call&& call) noexcept {
    try {
        std::forward<Call>(call)(module);
        return QX_SUCCESS;
    } catch (...) {
        logModuleFailure(&module, operation, kind, std::current_exception());
        return QX_WARNING_NOT_HANDLED;
    }
}

// Hands a value to every module of the list in order (the answers are not used); a module
// that throws is logged, the others are still told, and the result is
// QX_WARNING_NOT_HANDLED.
QXResult_enum setModulesDouble(const ModuleList& modules, int kind, std::uint64_t instance,
                               std::uint64_t subInstance, double value);
QXResult_enum setModulesInt64(const ModuleList& modules, int kind, std::uint64_t instance,
                              std::uint64_t subInstance, std::int64_t value);
QXResult_enum setModulesBool(const ModuleList& modules, int kind, std::uint64_t instance,
                             std::uint64_t subInstance, bool value);

// The value of getParamInt64 / getParamDouble of the list's single module into `value`; no or
// several modules, or the module's exception, are logged, give QX_WARNING_NOT_HANDLED and
// leave `value` as it was.
QXResult_enum getSingleModuleInt64(const ModuleList& modules, int kind, std::uint64_t instance,
                                   std::int64_t& value);
QXResult_enum getModuleDouble(ServerModuleBase& module, int kind, std::uint64_t instance,
                              double& value);

// updateDeviceNodes of every module in order; one module's exception is logged and the
// others still run.
void updateModulesDeviceNodes(const ModuleList& modules) noexcept;

}  // namespace trlab
