/*
 * Keeps the modules of a device agreed on a modulator's sideband modes. Both entry points look up
 * the modulator's own handler, take the mode from it and pass that on to the rest of the list,
 * leaving the handler out.
 */
#include "modules/mod_sideband_mode_fanout.h"

#include "modules/module_node_kind.h"

namespace trlab {
namespace {

ServerModuleBase* modulationHandler(const ModuleList& modules, std::uint64_t modulator) {
    for (const auto& module : modules) {
        if (module && module->getModuleType() == "KT5mod" &&
            module->instanceIndex() == modulator) {
            return module.get();
        }
    }
    return nullptr;
}

// A null `own` excludes nobody, so every non-null module is told.
void tellOthers(const ModuleList& modules, const ServerModuleBase* own, std::uint64_t modulator,
                std::uint64_t sideband, std::int64_t mode) {
    for (const auto& module : modules) {
        if (module && module.get() != own) {
            module->setParamInt64(kModuleModSidebandMode, modulator, sideband, mode);
        }
    }
}

}  // namespace

ModuleInt64 setModSidebandModeOnModules(const ModuleList& modules, std::uint64_t modulator,
                                        std::uint64_t sideband, std::int64_t value) {
    ServerModuleBase* own = modulationHandler(modules, modulator);
    if (own == nullptr) {
        tellOthers(modules, nullptr, modulator, sideband, value);
        return {false, 0};
    }
    // The handler must be asked first, because its answer is what the others receive: if a client
    // sends 1 and the handler keeps 0, the others are told 0.
    const ModuleInt64 answer =
        own->setParamInt64(kModuleModSidebandMode, modulator, sideband, value);
    tellOthers(modules, own, modulator, sideband, answer.second);
    return answer;
}

void shareModSidebandModes(const ModuleList& modules, std::uint64_t modulator) {
    ServerModuleBase* own = modulationHandler(modules, modulator);
    if (own == nullptr) {
        return;
    }
    for (std::uint64_t sideband = 0; sideband < 2; ++sideband) {
        // The get slot takes one index here, the sideband; the modulator is already fixed by the
        // choice of handler. The set slots take both.
        const std::int64_t mode = own->getParamInt64(kModuleModSidebandMode, sideband).second;
        tellOthers(modules, own, modulator, sideband, mode);
    }
}

}  // namespace trlab
