/*
 * Carries out reads and writes of a modulator's settings. A write goes to the handler first, and
 * the value the handler answers with, not the client's, is echoed. Ordinary settings share
 * writeSetting, steered by the binding that bindModsSetting attaches to the endpoint; enable and
 * sideband mode are instead handed to the device's whole module list through setEveryModule.
 * Changes that bear on the raw views call recomputeModsRawNodes, which asks the handler and
 * therefore has to run after the handler took the value.
 */
#include "nodegroups/modulation/mods_settings.h"

#include <cstring>
#include <exception>

#include "device/bringup/core_nodes.h"
#include "device/state/ep_value_replies.h"
#include "device/state/sample_records.h"
#include "device/state/shadow_word.h"
#include "device/state/value_reply.h"
#include "modules/handlers/mod_sideband_mode_fanout.h"
#include "modules/module_calls.h"
#include "modules/module_list.h"
#include "modules/module_param_ids.h"
#include "nodegroups/modulation/mods_raw_nodes.h"
#include "nodegroups/modulation/mods_siblings.h"
#include "tree/value_record.h"

namespace trlab {
namespace {

// setEveryModule compares module types with this to recognise a modulation handler among the
// device's modules.
constexpr const char* kModsModuleType = "KT5mod";

// The endpoint's handler, or null after logging why there is none.
ServerModuleBase* handlerOf(const DeviceStateEPNode& node, const char* operation, int kind) {
    try {
        return &getSingleModule(node.modules);
    } catch (...) {
        logModuleFailure(nullptr, operation, kind, std::current_exception());
        return nullptr;
    }
}

// A shadow too small for a double is left as it is.
void storeDouble(DeviceStateEPNode& node, double value) {
    if (node.bytes.size() >= sizeof value) {
        writeLE<double>(node.bytes.data(), value);
    }
}

// The binding supplies the parameter id, the value type and what follows the write. Without a
// handler, or when the call fails, this returns before the shadow is touched or an echo is sent.
QXResult_enum writeSetting(const ModsSettingBinding& b, impl::DeviceCore& device,
                           const DeviceStateEPNodePtr& node, std::uint16_t tagA, std::uint16_t tagB,
                           double value, std::int64_t integer) {
    ServerModuleBase* handler = handlerOf(*node, "setParam", b.kind);
    if (handler == nullptr) {
        return QX_WARNING_NOT_HANDLED;
    }
    // Modulator-level and carrier endpoints address the handler's modulator with
    // sub-instance 0; a sideband endpoint passes its sideband as both.
    const std::uint64_t instance = node->instanceIndex();
    const std::uint64_t sub = b.sideband ? instance : 0;
    // The binding's type decides which of the two is filled; the other stays 0 and is not used.
    double keptDouble = 0.0;
    std::int64_t keptInteger = 0;
    const QXResult_enum called = callModule(*handler, "setParam", b.kind, [&](ServerModuleBase& m) {
        switch (b.type) {
            case ModsSettingBinding::kDouble:
                keptDouble = m.setParamDouble(b.kind, instance, sub, value).second;
                break;
            case ModsSettingBinding::kInteger:
                keptInteger = m.setParamInt64(b.kind, instance, sub, integer).second;
                break;
            case ModsSettingBinding::kBool:
                keptInteger = m.setParamBool(b.kind, instance, sub, integer != 0).second;
                break;
        }
    });
    if (called != QX_SUCCESS) {
        return called;
    }
    // AM and FM put the sidebands back above and below the carrier: the demodulator
    // frequencies follow the modes the handler now holds.
    if (b.kind == kModuleModMode) {
        // Has to come after the handler call, because it shares the modes the handler holds now,
        // not those from before the write.
        shareModSidebandModes(device.modules, handler->instanceIndex());
    }
    if (b.type == ModsSettingBinding::kDouble) {
        storeDouble(*node, keptDouble);
    } else {
        // The shadow word has 32 bits, so a kept -1 is stored as 0xFFFFFFFF, while the echo below
        // is given the full integer.
        storeWord(*node, static_cast<std::uint32_t>(keptInteger));
    }
    // The binding fixes whether republishing runs ahead of the echo or behind it; with other
    // values of after it is skipped.
    if (b.after == ModsSettingBinding::kRepublishBeforeEcho) {
        republishModsNodes(device, *node);
    }
    const QXResult_enum echoed = b.type == ModsSettingBinding::kDouble
                                     ? echoDouble(device, node, tagA, tagB, keptDouble)
                                     : echoInteger(device, node, tagA, tagB, keptInteger);
    // What follows the echo runs whether or not the echo found room.
    if (b.after == ModsSettingBinding::kRepublishAfterEcho ||
        b.after == ModsSettingBinding::kRepublishRecomputeAfter) {
        republishModsNodes(device, *node);
    }
    // The result of the rebuild is not passed on: the setting has already been taken, and the
    // return value speaks for the echo alone.
    if (b.after == ModsSettingBinding::kRepublishRecomputeAfter) {
        recomputeModsRawNodes(device, *node);
    }
    return echoed;
}

// Hands a value to every module of the device and keeps the answer of the modulator's own
// handler; false when the endpoint has no handler.
template <class Set>
bool setEveryModule(impl::DeviceCore& device, const DeviceStateEPNode& node, int kind,
                    std::uint64_t& modulator, std::int64_t& kept, Set&& set) {
    ServerModuleBase* handler = handlerOf(node, "setParam", kind);
    if (handler == nullptr) {
        return false;
    }
    // Must be set before the walk: the callers' set functions hold this variable by reference and
    // pass it to each module as the modulator's index.
    modulator = handler->instanceIndex();
    // The list may change under a module's call; walk a copy.
    const ModuleList modules = device.modules;
    for (const auto& module : modules) {
        if (!module) {
            continue;
        }
        // The call's result is not used, so an error reported for one module does not keep the
        // later ones from getting the value.
        callModule(serverModule(*module), "setParam", kind, [&](ServerModuleBase& m) {
            const std::int64_t answer = set(m);
            // Other modules answer as well. Without the check on both type and instance, the last
            // module in the list would decide what the client is told.
            if (m.getModuleType() == kModsModuleType && m.instanceIndex() == modulator) {
                kept = answer;
            }
        });
    }
    return true;
}

}  // namespace

// The reader is chosen by the same type that makes writeSetting store a double or a word, so the
// two agree on the shadow's form. The lambda holds its own copy of the binding, so the caller's
// may go away.
void bindModsSetting(const DeviceStateEPNodePtr& node, const ModsSettingBinding& binding) {
    node->readData =
        binding.type == ModsSettingBinding::kDouble ? DoubleReadData : ShadowWordReadData;
    node->writeNumber = [binding](impl::DeviceCore& device, const DeviceStateEPNodePtr& ep,
                                  std::uint16_t tagA, std::uint16_t tagB, double value,
                                  std::int64_t integer) {
        return writeSetting(binding, device, ep, tagA, tagB, value, integer);
    };
}

// The state is asked of the handler and not read from the shadow; accordingly ModsEnableWriteData
// stores nothing there.
QXResult_enum ModsEnableReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB) {
    ServerModuleBase* handler = handlerOf(*node, "isEnabled", kModuleModEnable);
    if (handler == nullptr) {
        return QX_WARNING_NOT_HANDLED;
    }
    bool enabled = false;
    const QXResult_enum called = callModule(*handler, "isEnabled", kModuleModEnable,
                                            [&](ServerModuleBase& m) { enabled = m.isEnabled(); });
    if (called != QX_SUCCESS) {
        return called;
    }
    return answerInteger(device, node, tagA, tagB, enabled ? 1 : 0);
}

// The value is reduced to a flag: a 5 is handed out as true and echoed as 1 if the handler keeps
// it. The register is rebuilt before the echo, and a failed rebuild does not stop the echo.
QXResult_enum ModsEnableWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                  std::int64_t integer) {
    std::uint64_t modulator = 0;
    std::int64_t kept = 0;
    // The endpoint's own instance is passed as the sub-instance, beside the modulator's index that
    // setEveryModule fills in.
    const std::uint64_t sub = node->instanceIndex();
    if (!setEveryModule(
            device, *node, kModuleModEnable, modulator, kept,
            [&](ServerModuleBase& m) -> std::int64_t {
                return m.setParamBool(kModuleModEnable, modulator, sub, integer != 0).second;
            })) {
        return QX_WARNING_NOT_HANDLED;
    }
    recomputeModsRawNodes(device, *node);
    return echoInteger(device, node, tagA, tagB, kept != 0 ? 1 : 0);
}

// The steps after the walk work with the handler's answer: if a client asks for 2 and the handler
// keeps 1, then 1 is stored and echoed. The register is rebuilt after the walk because it depends
// on the sideband mode the handler holds.
QXResult_enum ModsSidebandModeWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                        std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                        std::int64_t integer) {
    std::uint64_t modulator = 0;
    std::int64_t kept = 0;
    const std::uint64_t sideband = node->instanceIndex();
    if (!setEveryModule(
            device, *node, kModuleModSidebandMode, modulator, kept,
            [&](ServerModuleBase& m) -> std::int64_t {
                return m.setParamInt64(kModuleModSidebandMode, modulator, sideband, integer).second;
            })) {
        return QX_WARNING_NOT_HANDLED;
    }
    // Every module was given the client's value; the demodulator frequencies must follow the
    // mode the handler kept (AM and FM refuse to move a sideband).
    shareModSidebandModes(device.modules, modulator);
    storeWord(*node, static_cast<std::uint32_t>(kept));
    republishModsNodes(device, *node);
    recomputeModsRawNodes(device, *node);
    return echoInteger(device, node, tagA, tagB, kept);
}

// Answers from the start of the shadow, where modsCollectDemodSample leaves its result. A shadow
// too small for a sample is not read, and the client gets a sample of zeros.
QXResult_enum ModsSampleReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB) {
    QXDemodSample sample{};
    if (node->bytes.size() >= sizeof sample) {
        std::memcpy(&sample, node->bytes.data(), sizeof sample);
    }
    return ReturnParamValueDemodSample(device.outputFifo, tagA, tagB, epIdOf(node),
                                       QX_REPLY_TO_REQUESTER, &sample);
}

}  // namespace trlab
