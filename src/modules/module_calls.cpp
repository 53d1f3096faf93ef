#include "modules/module_calls.h"

#include "foundations/log_summary.h"
#include "foundations/qx_exception.h"

namespace trlab {
namespace {

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const QXException& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

template <class T, class Set>
QXResult_enum setAll(const ModuleList& modules, const char* operation, int kind, Set&& set) {
    QXResult_enum result = QX_SUCCESS;
    for (const auto& module : modules) {
        if (module && callModule(*module, operation, kind, set) != QX_SUCCESS) {
            result = QX_WARNING_NOT_HANDLED;
        }
    }
    return result;
}

}  // namespace

void logModuleFailure(const ServerModuleBase* module, const char* operation, int kind,
                      std::exception_ptr error) noexcept {
    try {
        const std::string reason = describe(std::move(error));
        if (module != nullptr) {
            QX_LOG_SUMMED(LogSummaryKind::ModuleFailed)
                << "Module " << module->getModuleType() << " of " << module->deviceName()
                << " (instance " << module->instanceIndex() << ") failed in " << operation
                << " for node kind " << kind << ": " << reason;
        } else {
            QX_LOG_SUMMED(LogSummaryKind::ModuleFailed)
                << "No module for " << operation << " of node kind " << kind << ": " << reason;
        }
    } catch (...) {
        // Logging must not take the device thread down either.
    }
}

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

QXResult_enum getModuleDouble(ServerModuleBase& module, int kind, std::uint64_t instance,
                              double& value) {
    return callModule(module, "getParamDouble", kind, [&](ServerModuleBase& m) {
        value = m.getParamDouble(kind, instance).second;
    });
}

void updateModulesDeviceNodes(const ModuleList& modules) noexcept {
    for (const auto& module : modules) {
        if (module) {
            callModule(*module, "updateDeviceNodes", 0,
                       [](ServerModuleBase& m) { m.updateDeviceNodes(); });
        }
    }
}

}  // namespace trlab
