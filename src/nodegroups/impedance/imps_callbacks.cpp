/*
 * Connects the impedance nodes to their modules through one static table, which gives for each
 * node kind the parameter, value type and route. The builder looks up a node's row, seeds the
 * node's shadow from the module and then installs callbacks chosen by route. A number write goes
 * to the module first; only after the module has answered is that answer stored in the shadow and
 * echoed. Reads of numbers come from the shadow, while calibration bytes are fetched from the
 * module at each read. Module calls made by the callbacks run inside callModule, whose failure
 * result ends the command before anything is stored.
 */
#include "nodegroups/impedance/imps_callbacks.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

#include "device/bringup/core_nodes.h"
#include "device/state/ep_value_replies.h"
#include "device/state/shadow_word.h"
#include "modules/impedance/server_module_impedance.h"
#include "modules/module_calls.h"
#include "modules/module_list.h"
#include "modules/module_param_ids.h"
#include "nodegroups/impedance/imps_rows.h"

namespace trlab {
namespace {

using T = ImpValueType;
using R = ImpRoute;

// In build order below IMPS/n.
constexpr ImpBinding kBindings[] = {
    {kImpsEnable, kModuleImpsEnable, T::kBool, R::kAllModules},
    {kImpsModel, kModuleImpsModel, T::kInteger, R::kSingleModule},
    {kImpsAc, kModuleImpsAc, T::kBool, R::kAllModules},
    {kImpsVoltageInputSelect, kModuleImpsVoltageInputSelect, T::kInteger, R::kSingleModule},
    {kImpsVoltageRange, kModuleImpsVoltageRange, T::kDouble, R::kSingleModule},
    {kImpsVoltageDemodSelect, kModuleImpsVoltageDemodSelect, T::kInteger, R::kCurrentValue},
    {kImpsVoltageInvert, kModuleImpsVoltageInvert, T::kBool, R::kSingleModule},
    {kImpsCurrentInputSelect, kModuleImpsCurrentInputSelect, T::kInteger, R::kSingleModule},
    {kImpsCurrentRange, kModuleImpsCurrentRange, T::kDouble, R::kSingleModule},
    {kImpsCurrentDemodSelect, kModuleImpsCurrentDemodSelect, T::kInteger, R::kCurrentValue},
    {kImpsCurrentInvert, kModuleImpsCurrentInvert, T::kBool, R::kSingleModule},
    {kImpsOscSelect, kModuleImpsDemodOscSelect, T::kInteger, R::kSingleModule},
    {kImpsHarmonic, kModuleImpsDemodHarmonic, T::kInteger, R::kSingleModule},
    {kImpsOrder, kModuleImpsDemodOrder, T::kInteger, R::kSingleModule},
    {kImpsTimeconstant, kModuleImpsDemodTimeConstant, T::kDouble, R::kSingleModule},
    {kImpsSinc, kModuleImpsDemodSinc, T::kBool, R::kSingleModule},
    {kImpsRate, kModuleImpsDemodRate, T::kDouble, R::kSingleModule},
    {kImpsFilter, kModuleImpsFilter, T::kInteger, R::kSingleModule},
    {kImpsApplication, kModuleImpsApplication, T::kInteger, R::kSingleModule},
    {kImpsInterpolation, kModuleImpsInterpolation, T::kInteger, R::kSingleModule},
    {kImpsImpedanceRange, kModuleImpsImpedanceRange, T::kInteger, R::kAllModules},
    {kImpsFreq, kModuleImpsFreq, T::kDouble, R::kSingleModule},
    {kImpsMaxBw, kModuleImpsMaxBandwidth, T::kDouble, R::kSingleModule},
    {kImpsOmegaSuppression, kModuleImpsOmegaSuppression, T::kDouble, R::kSingleModule},
    {kImpsAutoBW, kModuleImpsAutoBw, T::kBool, R::kSingleModule},
    {kImpsAutoInputRange, kModuleImpsAutoInputRange, T::kInteger, R::kAllModules},
    {kImpsAutoOutput, kModuleImpsAutoOutput, T::kBool, R::kAllModules},
    {kImpsAutoSuppress, kModuleImpsAutoSuppress, T::kBool, R::kSingleModule},
    {kImpsBiasEnable, kModuleImpsBiasEnable, T::kBool, R::kSingleModule},
    {kImpsBiasValue, kModuleImpsBiasValue, T::kDouble, R::kSingleModule},
    {kImpsCalibCableLength, kModuleImpsCalibCableLength, T::kInteger, R::kSingleModule},
    {kImpsCalibUserInfo, kModuleImpsCalibUserInfo, T::kBytes, R::kCalibInfo},
    {kImpsCalibUserEnable, kModuleImpsCalibUserEnable, T::kBool, R::kSingleModule},
    {kImpsCalibUserStore, kModuleImpsCalibUserStore, T::kBool, R::kSingleModule},
    {kImpsCalibUserData, kModuleImpsCalibUserData, T::kBytes, R::kCalibData},
    {kImpsCalibUserActive, kModuleImpsCalibUserActive, T::kBool, R::kCalibStatus},
    {kImpsCalibUserValid, kModuleImpsCalibUserValid, T::kBool, R::kCalibStatus},
    {kImpsCalibInternalInfo, kModuleImpsCalibInternalInfo, T::kBytes, R::kCalibInfo},
    {kImpsCalibInternalEnable, kModuleImpsCalibInternalEnable, T::kBool, R::kSingleModule},
    {kImpsCalibInternalStore, kModuleImpsCalibInternalStore, T::kBool, R::kSingleModule},
    {kImpsCalibInternalData, kModuleImpsCalibInternalData, T::kBytes, R::kCalibData},
    {kImpsCalibInternalActive, kModuleImpsCalibInternalActive, T::kBool, R::kCalibStatus},
    {kImpsCalibInternalValid, kModuleImpsCalibInternalValid, T::kBool, R::kCalibStatus},
    {kImpsConfSuppressionEnable, kModuleImpsConfSuppressionEnable, T::kBool, R::kSingleModule},
    {kImpsConfSuppressionRatio, kModuleImpsConfSuppressionRatio, T::kDouble, R::kSingleModule},
    {kImpsConfOpendetectEnable, kModuleImpsConfOpenDetectEnable, T::kBool, R::kSingleModule},
    {kImpsConfOpendetectRatio, kModuleImpsConfOpenDetectRatio, T::kDouble, R::kSingleModule},
    {kImpsConfCompensationEnable, kModuleImpsConfCompensationEnable, T::kBool, R::kSingleModule},
    {kImpsConfCompensationRatio, kModuleImpsConfCompensationRatio, T::kDouble, R::kSingleModule},
    {kImpsConfUnderflowEnable, kModuleImpsConfUnderflowEnable, T::kBool, R::kSingleModule},
    {kImpsConfUnderflowRatio, kModuleImpsConfUnderflowRatio, T::kDouble, R::kSingleModule},
    {kImpsMode, kModuleImpsMode, T::kInteger, R::kSingleModule},
    {kImpsOutputOn, kModuleImpsOutputOn, T::kBool, R::kSingleModule},
    {kImpsOutputRange, kModuleImpsOutputRange, T::kDouble, R::kSingleModule},
    {kImpsOutputDemod, kModuleImpsOutputDemod, T::kInteger, R::kCurrentValue},
    {kImpsOutputAmplitude, kModuleImpsOutputAmplitude, T::kDouble, R::kSingleModule},
    {kImpsOutputSelect, kModuleImpsOutputSelect, T::kInteger, R::kCurrentValue},
    {kImpsSample, 0, T::kSample, R::kSample},
};

// Instance 2 stays 2, while -1 would become 2^64 - 1, not 4294967295. The result is also compared
// with a module's instanceIndex() in setAllImpedanceModules.
std::uint64_t moduleInstance(const DeviceStateEPNode& node) {
    // The endpoint's instance widened with its sign, as the module keys its parameters.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(node.instance));
}

// The node's one module, or null after logging why there is none.
ServerModuleBase* singleModule(const DeviceStateEPNode& node, const char* operation, int paramId) {
    // getSingleModule returns a reference and reports a missing or ambiguous module by throwing.
    // The catch turns that into a null pointer, so callers must test the result before they use
    // it.
    try {
        return &getSingleModule(node.modules);
    } catch (...) {
        logModuleFailure(nullptr, operation, paramId, std::current_exception());
        return nullptr;
    }
}

// Writes nothing when the shadow is shorter than the 8 bytes of a double, so a wrongly sized node
// is never written past its end.
void storeDouble(DeviceStateEPNode& node, double value) {
    if (node.bytes.size() >= 8) {
        writeLE<double>(node.bytes.data(), value);
    }
}

// Keeps a Boolean or integer answer and echoes it whole.
QXResult_enum keepInteger(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                          std::uint16_t tagA, std::uint16_t tagB, std::int64_t value) {
    // The shadow holds 32 bits but the echo carries 64: an answer of 4294967297 (2^32 + 1) is
    // echoed in full and stored as 1, which is what a later read returns. Storing comes first, so
    // the value is kept even if the echo fails.
    storeWord(*node, static_cast<std::uint32_t>(value));
    return echoInteger(device, node, tagA, tagB, value);
}

// Same order as keepInteger: the shadow is updated before the echo, and the result returned is the
// echo's alone.
QXResult_enum keepDouble(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                         std::uint16_t tagA, std::uint16_t tagB, double value) {
    storeDouble(*node, value);
    return echoDouble(device, node, tagA, tagB, value);
}

// Passes the node's own instance number to each impedance module, not the number of the module
// being called. `set` makes the actual call and returns an Answer. Example: with modules 0, 1 and
// 2, a node of instance 1 and a throwing module 0, modules 1 and 2 are still set, `answer` comes
// from module 1 and the result is QX_WARNING_NOT_HANDLED.
template <class Answer, class Set>
QXResult_enum setAllImpedanceModules(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     const char* operation, int paramId, Answer& answer, Set set) {
    // Cleared first, so the caller gets a defined (false, 0) when no module serves this instance
    // or that module fails.
    answer = Answer{};
    const std::uint64_t instance = moduleInstance(*node);
    QXResult_enum result = QX_SUCCESS;
    for (const std::shared_ptr<DeviceModule>& module : device.modules) {
        // Empty entries and other module types share this list. The type name must stay the one
        // the builder uses when it drops old impedance modules.
        if (!module || module->getModuleType() != "impedance") {
            continue;
        }
        // A local result, so the answer of another channel's module never reaches `answer`.
        Answer got{};
        if (callModule(serverModule(*module), operation, paramId,
                       [&](ServerModuleBase& m) { got = set(m, instance); }) != QX_SUCCESS) {
            // Stays set for the rest of the loop: a later module that succeeds does not turn the
            // result back into success.
            result = QX_WARNING_NOT_HANDLED;
            continue;
        }
        if (module->instanceIndex() == instance) {
            answer = got;
        }
    }
    return result;
}

}  // namespace

// The span refers to static storage and stays valid for the life of the program.
std::span<const ImpBinding> impsBindings() {
    return kBindings;
}

// Searches the table from the front and returns a pointer to the row itself, not a copy, which
// lets ImpInstallCallbacks keep it. The builder skips node kinds that give null here.
const ImpBinding* impsBindingOf(NodeKind_enum nodeKind) {
    const auto found =
        std::find_if(std::begin(kBindings), std::end(kBindings),
                     [nodeKind](const ImpBinding& b) { return b.nodeKind == nodeKind; });
    return found == std::end(kBindings) ? nullptr : &*found;
}

QXResult_enum ImpSetModuleParamBool(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    int paramId, bool value, ModuleBool& answer) {
    return setAllImpedanceModules(device, node, "setParamBool", paramId, answer,
                                  [&](ServerModuleBase& m, std::uint64_t instance) {
                                      return m.setParamBool(paramId, instance, 0, value);
                                  });
}

QXResult_enum ImpSetModuleParamInt64(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     int paramId, std::int64_t value, ModuleInt64& answer) {
    return setAllImpedanceModules(device, node, "setParamInt64", paramId, answer,
                                  [&](ServerModuleBase& m, std::uint64_t instance) {
                                      return m.setParamInt64(paramId, instance, 0, value);
                                  });
}

// Takes the number in two forms: `value` is used for kDouble rows and `integer` for the rest. The
// route is decided before the type: all modules, then the current value, then one typed setter.
// What gets stored is the module's answer, not the request. If a client writes 5 to a Boolean
// node, the module is given true, and if it answers false the node keeps and echoes 0.
QXResult_enum ImpNumberWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB, double value,
                                 std::int64_t integer, const ImpBinding& binding) {
    const int paramId = binding.paramId;
    const std::uint64_t instance = moduleInstance(*node);
    // Handled before singleModule because this route does not depend on the node's attached
    // modules; the builder does not add the channel's own module to these nodes either.
    if (binding.route == ImpRoute::kAllModules) {
        if (binding.type == ImpValueType::kBool) {
            ModuleBool answer;
            // One failing module is enough to leave the shadow unchanged and send no echo, even
            // when the node's own module has answered.
            if (ImpSetModuleParamBool(device, node, paramId, integer != 0, answer) != QX_SUCCESS) {
                return QX_WARNING_NOT_HANDLED;
            }
            return keepInteger(device, node, tagA, tagB, answer.second ? 1 : 0);
        }
        // Whatever is not Boolean on this route is sent as an integer. The table has only kBool
        // and kInteger rows here; a kDouble row would need a branch of its own.
        ModuleInt64 answer;
        if (ImpSetModuleParamInt64(device, node, paramId, integer, answer) != QX_SUCCESS) {
            return QX_WARNING_NOT_HANDLED;
        }
        return keepInteger(device, node, tagA, tagB, answer.second);
    }
    ServerModuleBase* module = singleModule(*node, "IMPS write", paramId);
    if (module == nullptr) {
        return QX_WARNING_NOT_HANDLED;
    }
    // The request is dropped and the module's value sent back, so clients showing the written
    // value are corrected: a write of 3 while the module holds 1 stores and echoes 1. Rows with
    // this route are all kInteger, hence the integer getter without a look at the type.
    if (binding.route == ImpRoute::kCurrentValue) {
        std::int64_t current = 0;
        if (callModule(*module, "getParamInt64", paramId, [&](ServerModuleBase& m) {
                current = m.getParamInt64(paramId, 0).second;
            }) != QX_SUCCESS) {
            return QX_WARNING_NOT_HANDLED;
        }
        return keepInteger(device, node, tagA, tagB, current);
    }
    // In each case the answer is set inside the lambda and used only after callModule reports
    // success, so the initial false or 0 is never stored after a failure.
    switch (binding.type) {
        case ImpValueType::kBool: {
            bool answer = false;
            if (callModule(*module, "setParamBool", paramId, [&](ServerModuleBase& m) {
                    answer = m.setParamBool(paramId, instance, 0, integer != 0).second;
                }) != QX_SUCCESS) {
                return QX_WARNING_NOT_HANDLED;
            }
            return keepInteger(device, node, tagA, tagB, answer ? 1 : 0);
        }
        case ImpValueType::kInteger: {
            std::int64_t answer = 0;
            if (callModule(*module, "setParamInt64", paramId, [&](ServerModuleBase& m) {
                    answer = m.setParamInt64(paramId, instance, 0, integer).second;
                }) != QX_SUCCESS) {
                return QX_WARNING_NOT_HANDLED;
            }
            return keepInteger(device, node, tagA, tagB, answer);
        }
        case ImpValueType::kDouble: {
            double answer = 0.0;
            if (callModule(*module, "setParamDouble", paramId, [&](ServerModuleBase& m) {
                    answer = m.setParamDouble(paramId, instance, 0, value).second;
                }) != QX_SUCCESS) {
                return QX_WARNING_NOT_HANDLED;
            }
            return keepDouble(device, node, tagA, tagB, answer);
        }
        // kBytes and kSample have no number setter. Their routes do not install this callback, so
        // such a row would get here only through a wrong table entry.
        default:
            return QX_WARNING_NOT_HANDLED;
    }
}

// Calls no module, because the value already comes from one. Any non-zero integer counts as true:
// 7 is stored and echoed as 1.
QXResult_enum ImpCalibStatusSetData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                    std::int64_t integer) {
    return keepInteger(device, node, tagA, tagB, integer != 0 ? 1 : 0);
}

// The bytes are copied into a vector before the module is called. Null data or a length of 0 gives
// an empty vector, which is still handed to the module. The node's shadow is not touched, since
// reads fetch the bytes from the module.
QXResult_enum ImpCalibDataWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB,
                                    const std::uint8_t* data, std::uint32_t length, int paramId) {
    std::vector<std::uint8_t> bytes;
    if (data != nullptr && length > 0) {
        bytes.assign(data, data + length);
    }
    ServerModuleBase* module = singleModule(*node, "setParamVector", paramId);
    if (module == nullptr) {
        return QX_WARNING_NOT_HANDLED;
    }
    const std::uint64_t instance = moduleInstance(*node);
    // Null when the attached module is of another class. The bytes then go through the general
    // setParamVector, which gives no size verdict here, so tooLarge stays false.
    auto* impedance = dynamic_cast<ServerModuleImpedance*>(module);
    // Carries the verdict out of the lambda: callModule's result tells only whether the call
    // itself failed, and a set that is too large is not a failed call. That is why two checks
    // follow, the failed call first.
    bool tooLarge = false;
    if (callModule(*module, "setParamVector", paramId, [&](ServerModuleBase& m) {
            if (impedance != nullptr) {
                // A set whose text would not fit one answer could never be read back.
                tooLarge = impedance->writeCalibJson(paramId, bytes) ==
                           ServerModuleImpedance::CalibWrite::TooLarge;
            } else {
                m.setParamVector(paramId, instance, 0, bytes);
            }
        }) != QX_SUCCESS) {
        return QX_WARNING_NOT_HANDLED;
    }
    if (tooLarge) {
        return QX_ERROR_LENGTH;
    }
    return answerInteger(device, node, tagA, tagB, static_cast<std::int64_t>(length));
}

// Asks the module at each read, so the reply reflects its present state. Unlike the write, there
// is no general fallback: getVectorData is called on ServerModuleImpedance, so another class is
// logged and refused.
QXResult_enum ImpVectorDataReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB, int paramId) {
    ServerModuleBase* module = singleModule(*node, "getVectorData", paramId);
    if (module == nullptr) {
        return QX_WARNING_NOT_HANDLED;
    }
    auto* impedance = dynamic_cast<ServerModuleImpedance*>(module);
    if (impedance == nullptr) {
        // Wraps the error in an exception pointer without throwing it, because logModuleFailure
        // takes its reason in that form, as in singleModule.
        logModuleFailure(
            module, "getVectorData", paramId,
            std::make_exception_ptr(std::runtime_error("Illegal impedance module type.")));
        return QX_WARNING_NOT_HANDLED;
    }
    std::vector<std::uint8_t> bytes;
    // The lambda ignores its argument, since `impedance` already points to the same object with
    // the derived type. The call still goes through callModule so that an exception is turned into
    // a result.
    if (callModule(*module, "getVectorData", paramId, [&](ServerModuleBase&) {
            impedance->getVectorData(bytes, paramId);
        }) != QX_SUCCESS) {
        return QX_WARNING_NOT_HANDLED;
    }
    return ReturnParamValueByteArray(device.outputFifo, tagA, tagB, epIdOf(node),
                                     QX_REPLY_TO_REQUESTER, bytes.data(),
                                     static_cast<std::uint32_t>(bytes.size()));
}

QXResult_enum ImpIntegerReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB) {
    // The cast to a signed 32-bit type must come before the widening to 64 bits: a stored
    // 0xFFFFFFFF is then answered as -1 and not as 4294967295. Booleans, stored as 0 or 1, are
    // unaffected.
    const auto word = static_cast<std::int32_t>(shadowWord(*node));
    return answerInteger(device, node, tagA, tagB, word);
}

// Fills only the slots a route needs and leaves the others as they are. `binding` must be a row of
// the static table, since the write callback keeps its address; a temporary copy would leave that
// pointer dangling.
void ImpInstallCallbacks(const DeviceStateEPNodePtr& node, const ImpBinding& binding) {
    const ImpBinding* b = &binding;  // a static table row: outlives every node
    switch (binding.route) {
        case ImpRoute::kSingleModule:
        case ImpRoute::kAllModules:
        case ImpRoute::kCurrentValue:
            // The shadow of a double has its own layout, so it needs its own reader. Both branches
            // are wrapped in ReadDataFunc to give the conditional one common type.
            node->readData = binding.type == ImpValueType::kDouble
                                 ? ReadDataFunc(DoubleReadData)
                                 : ReadDataFunc(ImpIntegerReadData);
            node->writeNumber = [b](impl::DeviceCore& device, const DeviceStateEPNodePtr& n,
                                    std::uint16_t tagA, std::uint16_t tagB, double value,
                                    std::int64_t integer) {
                return ImpNumberWriteData(device, n, tagA, tagB, value, integer, *b);
            };
            break;
        case ImpRoute::kCalibStatus:
            node->readData = ImpIntegerReadData;
            // Uses the set-number slot and leaves writeNumber alone: this is how the module
            // reports its status, and no client write is installed for it.
            node->setNumber = ImpCalibStatusSetData;
            break;
        case ImpRoute::kCalibData:
            // Captures the parameter id by value, so this callback does not depend on the
            // binding's address.
            node->writeByteArray = [paramId = binding.paramId](
                                       impl::DeviceCore& device, const DeviceStateEPNodePtr& n,
                                       std::uint16_t tagA, std::uint16_t tagB,
                                       const std::uint8_t* data, std::uint32_t length) {
                return ImpCalibDataWriteData(device, n, tagA, tagB, data, length, paramId);
            };
            // Calibration data is read in the same way as calibration info, so these nodes take
            // the read callback below in addition to their write callback.
            [[fallthrough]];
        case ImpRoute::kCalibInfo:
            node->readData = [paramId = binding.paramId](impl::DeviceCore& device,
                                                         const DeviceStateEPNodePtr& n,
                                                         std::uint16_t tagA, std::uint16_t tagB) {
                return ImpVectorDataReadData(device, n, tagA, tagB, paramId);
            };
            break;
        // Nothing to install: the builder attaches the stream and moves on before it would call
        // this function for a sample node.
        case ImpRoute::kSample:
            break;
    }
}

// Writes the shadow directly and sends no echo. The builder calls it before installing the
// callbacks, so the first read already finds the module's value instead of zero.
void ImpSeedShadow(const DeviceStateEPNodePtr& node, const ImpBinding& binding,
                   ServerModuleBase& module) {
    if (binding.nodeKind == kImpsEnable) {
        return;  // the stream starts off whatever the module holds
    }
    switch (binding.type) {
        case ImpValueType::kBool:
            storeWord(*node, module.getParamBool(binding.paramId, 0).second ? 1 : 0);
            break;
        case ImpValueType::kInteger:
            // Keeps the low 32 bits, as keepInteger does, so seeded and written values read back
            // alike: -1 is stored as 0xFFFFFFFF and read as -1.
            storeWord(*node,
                      static_cast<std::uint32_t>(module.getParamInt64(binding.paramId, 0).second));
            break;
        case ImpValueType::kDouble:
            storeDouble(*node, module.getParamDouble(binding.paramId, 0).second);
            break;
        // Byte nodes need no seed, because ImpVectorDataReadData never looks at the shadow.
        default:
            break;
    }
}

}  // namespace trlab
