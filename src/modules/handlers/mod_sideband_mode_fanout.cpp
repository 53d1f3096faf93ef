/*
 * Reads both sideband modes back from the modulator's own handler, then writes them to each other
 * module in the list, whatever its type. Both reads finish before the first write, so a failed
 * read leaves the other modules untouched.
 */
#include "modules/handlers/mod_sideband_mode_fanout.h"

#include <array>

#include "modules/module_calls.h"
#include "modules/module_param_ids.h"

namespace trlab {
namespace {

// The first match in list order wins; null entries are skipped.
ServerModuleBase* modulationHandler(const ModuleList& modules, std::uint64_t modulator) {
    for (const auto& module : modules) {
        if (module && module->getModuleType() == "KT5mod" && module->instanceIndex() == modulator) {
            return &serverModule(*module);
        }
    }
    return nullptr;
}

}  // namespace

QXResult_enum shareModSidebandModes(const ModuleList& modules, std::uint64_t modulator) {
    ServerModuleBase* own = modulationHandler(modules, modulator);
    if (own == nullptr) {
        return QX_SUCCESS;
    }
    std::array<std::int64_t, 2> modes{};
    for (std::uint64_t sideband = 0; sideband < 2; ++sideband) {
        const QXResult_enum read =
            callModule(*own, "getParamInt64", kModuleModSidebandMode, [&](ServerModuleBase& m) {
                modes[sideband] = m.getParamInt64(kModuleModSidebandMode, sideband).second;
            });
        // Returning here keeps the zeros `modes` starts with from being sent as if they were
        // modes.
        if (read != QX_SUCCESS) {
            return read;
        }
    }
    // A module may change the list under its call; walk a copy.
    const ModuleList others = modules;
    QXResult_enum result = QX_SUCCESS;
    for (const auto& module : others) {
        if (!module || module.get() == own) {
            continue;
        }
        for (std::uint64_t sideband = 0; sideband < 2; ++sideband) {
            if (callModule(serverModule(*module), "setParamInt64", kModuleModSidebandMode,
                           [&](ServerModuleBase& m) {
                               // The read needed only the sideband, but here the modulator is
                               // named too: for modulator 3 the slots are (3, 0) and (3, 1).
                               m.setParamInt64(kModuleModSidebandMode, modulator, sideband,
                                               modes[sideband]);
                           }) != QX_SUCCESS) {
                // The loop goes on, so sideband 1 is still sent after sideband 0 failed.
                result = QX_WARNING_NOT_HANDLED;
            }
        }
    }
    return result;
}

}  // namespace trlab
