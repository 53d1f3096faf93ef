/*
 * Turns a failing server module into a log line. updateModulesDeviceNodes runs each module through
 * callModule, whose catch-all passes the exception to logModuleFailure; describe extracts its
 * text, and one summed line is written. Both exported functions are noexcept, so the loop goes on
 * to the next module after a failure.
 */
#include "device/device_module.h"

#include <utility>

#include "foundations/log_summary.h"
#include "foundations/qx_exception.h"

namespace trlab {
namespace {

// Rethrows to recover the type that the pointer hides. `error` must hold an exception, since
// rethrowing a null pointer is undefined.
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

}  // namespace

DeviceModule::DeviceModule(std::string deviceName, std::uint64_t instance)
    : deviceName_(std::move(deviceName)), instance_(instance) {}

DeviceModule::~DeviceModule() = default;

void logModuleFailure(const DeviceModule* module, const char* operation, int paramId,
                      std::exception_ptr error) noexcept {
    // Building the text can itself throw, for example on allocation; leaving a noexcept function
    // that way would end the process.
    try {
        const std::string reason = describe(std::move(error));
        if (module != nullptr) {
            QX_LOG_SUMMED(LogSummaryKind::ModuleFailed)
                << "Module " << module->getModuleType() << " of " << module->deviceName()
                << " (instance " << module->instanceIndex() << ") failed in " << operation
                << " for parameter id " << paramId << ": " << reason;
        } else {
            QX_LOG_SUMMED(LogSummaryKind::ModuleFailed)
                << "No module for " << operation << " of parameter id " << paramId << ": "
                << reason;
        }
    } catch (...) {
        // Logging must not take the device thread down either.
    }
}

void updateModulesDeviceNodes(const ModuleList& modules) noexcept {
    for (const auto& module : modules) {
        // Empty entries are skipped. callModule's result is dropped because the failure is logged
        // by then.
        if (module) {
            callModule(*module, "updateDeviceNodes", kNoModuleParam,
                       [](DeviceModule& m) { m.updateDeviceNodes(); });
        }
    }
}

}  // namespace trlab
