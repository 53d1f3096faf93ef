#include "modules/module_calls.h"

namespace trlab {
namespace {

template <class T, class Set>
QXResult_enum setAll(const ModuleList& modules, const char* operation, int kind, Set&& set) {
    QXResult_enum result = QX_SUCCESS;
    for (const auto& module : modules) {
        if (module && callModule(serverModule(*module), operation, kind, set) != QX_SUCCESS) {
            result = QX_WARNING_NOT_HANDLED;
        }
    }
    return result;
}

}  // namespace

QXResult_enum setModulesDouble(const ModuleList& modules, int kind, std::uint64_t instance,
                               std::uint64_t subInstance, double value) {
    return setAll<double>(modules, "setParamDouble", kind, [&](ServerModuleBase& module) {
        module.setParamDouble(kind, instance, subInstance, value);
    });
}

QXResult_enum setModulesInt64(const ModuleList& modules, int kind, std::uint64_t instance,
                              std::uint64_t subInstance, std::int64_t value) {
    return setAll<std::int64_t>(modules, "setParamInt64", kind, [&](ServerModuleBase& module) {
        module.setParamInt64(kind, instance, subInstance, value);
    });
}

QXResult_enum setModulesBool(const ModuleList& modules, int kind, std::uint64_t instance,
                             std::uint64_t subInstance, bool value) {
    return setAll<bool>(modules, "setParamBool", kind, [&](ServerModuleBase& module) {
        module.setParamBool(kind, instance, subInstance, value);
    });
}

QXResult_enum getSingleModuleInt64(const ModuleList& modules, int kind, std::uint64_t instance,
                                   std::int64_t& value) {
    ServerModuleBase* module = nullptr;
    try {
        module = &getSingleModule(modules);
    } catch (...) {
        logModuleFailure(nullptr, "getParamInt64", kind, std::current_exception());
        return QX_WARNING_NOT_HANDLED;
    }
    return callModule(*module, "getParamInt64", kind, [&](ServerModuleBase& m) {
        value = m.getParamInt64(kind, instance).second;
    });
}

QXResult_enum getModuleDouble(DeviceModule& module, int kind, std::uint64_t instance,
                              double& value) {
    return callModule(serverModule(module), "getParamDouble", kind, [&](ServerModuleBase& m) {
        value = m.getParamDouble(kind, instance).second;
    });
}

}  // namespace trlab
