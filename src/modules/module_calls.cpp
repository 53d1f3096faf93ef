/*
 * Passes values between node callbacks and modules, turning exceptions into result codes. The
 * setters share one loop that runs each module's slot through callModule; the getters fill an
 * output argument and ignore the flag returned with the value.
 */
#include "modules/module_calls.h"

namespace trlab {
namespace {

template <class T, class Set>
QXResult_enum setAll(const ModuleList& modules, const char* operation, int paramId, Set&& set) {
    // Starts as success, so an empty list succeeds. One failure sets the warning, and later
    // successes do not clear it.
    QXResult_enum result = QX_SUCCESS;
    for (const auto& module : modules) {
        if (module && callModule(serverModule(*module), operation, paramId, set) != QX_SUCCESS) {
            result = QX_WARNING_NOT_HANDLED;
        }
    }
    return result;
}

}  // namespace

QXResult_enum setModulesDouble(const ModuleList& modules, int paramId, std::uint64_t instance,
                               std::uint64_t subInstance, double value) {
    return setAll<double>(modules, "setParamDouble", paramId, [&](ServerModuleBase& module) {
        module.setParamDouble(paramId, instance, subInstance, value);
    });
}

QXResult_enum setModulesInt64(const ModuleList& modules, int paramId, std::uint64_t instance,
                              std::uint64_t subInstance, std::int64_t value) {
    return setAll<std::int64_t>(modules, "setParamInt64", paramId, [&](ServerModuleBase& module) {
        module.setParamInt64(paramId, instance, subInstance, value);
    });
}

QXResult_enum setModulesBool(const ModuleList& modules, int paramId, std::uint64_t instance,
                             std::uint64_t subInstance, bool value) {
    return setAll<bool>(modules, "setParamBool", paramId, [&](ServerModuleBase& module) {
        module.setParamBool(paramId, instance, subInstance, value);
    });
}

QXResult_enum getSingleModuleInt64(const ModuleList& modules, int paramId, std::uint64_t instance,
                                   std::int64_t& value) {
    ServerModuleBase* module = nullptr;
    // The lookup throws before there is a module to hand to callModule, so it needs its own catch;
    // the failure is logged with a null module.
    try {
        module = &getSingleModule(modules);
    } catch (...) {
        logModuleFailure(nullptr, "getParamInt64", paramId, std::current_exception());
        return QX_WARNING_NOT_HANDLED;
    }
    return callModule(*module, "getParamInt64", paramId, [&](ServerModuleBase& m) {
        // The assignment happens only after the slot has returned, so an exception leaves the
        // caller's `value` untouched.
        value = m.getParamInt64(paramId, instance).second;
    });
}

QXResult_enum getModuleDouble(DeviceModule& module, int paramId, std::uint64_t instance,
                              double& value) {
    return callModule(serverModule(module), "getParamDouble", paramId, [&](ServerModuleBase& m) {
        // As above, `value` changes only when the slot returns normally. The caller picks the
        // module, so no lookup can fail here.
        value = m.getParamDouble(paramId, instance).second;
    });
}

}  // namespace trlab
