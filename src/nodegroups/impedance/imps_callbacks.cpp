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

namespace trlab {
namespace {

using T = ImpValueType;
using R = ImpRoute;

constexpr NodeKind_enum kImpEnableNode = 185;

// In build order below IMPS/n.
constexpr ImpBinding kBindings[] = {
    {185, 1, T::kBool, R::kAllModules},        // ENABLE
    {186, 4, T::kInteger, R::kSingleModule},   // MODEL
    {198, 64, T::kBool, R::kAllModules},       // AC
    {194, 29, T::kInteger, R::kSingleModule},  // VOLTAGE/INPUTSELECT
    {197, 62, T::kDouble, R::kSingleModule},   // VOLTAGE/RANGE
    {195, 26, T::kInteger, R::kCurrentValue},  // VOLTAGE/DEMODSELECT
    {196, 58, T::kBool, R::kSingleModule},     // VOLTAGE/INVERT
    {189, 30, T::kInteger, R::kSingleModule},  // CURRENT/INPUTSELECT
    {192, 61, T::kDouble, R::kSingleModule},   // CURRENT/RANGE
    {190, 27, T::kInteger, R::kCurrentValue},  // CURRENT/DEMODSELECT
    {191, 59, T::kBool, R::kSingleModule},     // CURRENT/INVERT
    {200, 28, T::kInteger, R::kSingleModule},  // DEMOD/OSCSELECT
    {201, 44, T::kInteger, R::kSingleModule},  // DEMOD/HARMONIC
    {202, 46, T::kInteger, R::kSingleModule},  // DEMOD/ORDER
    {203, 45, T::kDouble, R::kSingleModule},   // DEMOD/TIMECONSTANT
    {204, 47, T::kBool, R::kSingleModule},     // DEMOD/SINC
    {205, 48, T::kDouble, R::kSingleModule},   // DEMOD/RATE
    {206, 49, T::kInteger, R::kSingleModule},  // FILTER
    {207, 50, T::kInteger, R::kSingleModule},  // APPLICATION
    {208, 51, T::kInteger, R::kSingleModule},  // INTERPOLATION
    {209, 63, T::kInteger, R::kAllModules},    // IMPEDANCERANGE
    {187, 43, T::kDouble, R::kSingleModule},   // FREQ
    {210, 24, T::kDouble, R::kSingleModule},   // MAXBANDWIDTH
    {211, 25, T::kDouble, R::kSingleModule},   // OMEGASUPPRESSION
    {217, 20, T::kBool, R::kSingleModule},     // AUTO/BW
    {218, 23, T::kInteger, R::kAllModules},    // AUTO/INPUTRANGE
    {219, 21, T::kBool, R::kAllModules},       // AUTO/OUTPUT
    {220, 22, T::kBool, R::kSingleModule},     // AUTO/SUPPRESS
    {214, 6, T::kBool, R::kSingleModule},      // BIAS/ENABLE
    {215, 5, T::kDouble, R::kSingleModule},    // BIAS/VALUE
    {222, 19, T::kInteger, R::kSingleModule},  // CALIB/CABLELENGTH
    {227, 12, T::kBytes, R::kCalibInfo},       // CALIB/USER/INFO
    {224, 7, T::kBool, R::kSingleModule},      // CALIB/USER/ENABLE
    {228, 8, T::kBool, R::kSingleModule},      // CALIB/USER/STORE
    {229, 9, T::kBytes, R::kCalibData},        // CALIB/USER/DATA
    {226, 10, T::kBool, R::kCalibStatus},      // CALIB/USER/ACTIVE
    {225, 11, T::kBool, R::kCalibStatus},      // CALIB/USER/VALID
    {235, 18, T::kBytes, R::kCalibInfo},       // CALIB/INTERNAL/INFO
    {231, 13, T::kBool, R::kSingleModule},     // CALIB/INTERNAL/ENABLE
    {233, 14, T::kBool, R::kSingleModule},     // CALIB/INTERNAL/STORE
    {234, 15, T::kBytes, R::kCalibData},       // CALIB/INTERNAL/DATA
    {236, 16, T::kBool, R::kCalibStatus},      // CALIB/INTERNAL/ACTIVE
    {232, 17, T::kBool, R::kCalibStatus},      // CALIB/INTERNAL/VALID
    {239, 32, T::kBool, R::kSingleModule},     // CONFIDENCE/SUPPRESSION/ENABLE
    {240, 31, T::kDouble, R::kSingleModule},   // CONFIDENCE/SUPPRESSION/RATIO
    {242, 34, T::kBool, R::kSingleModule},     // CONFIDENCE/OPENDETECT/ENABLE
    {243, 33, T::kDouble, R::kSingleModule},   // CONFIDENCE/OPENDETECT/RATIO
    {248, 36, T::kBool, R::kSingleModule},     // CONFIDENCE/COMPENSATION/ENABLE
    {249, 35, T::kDouble, R::kSingleModule},   // CONFIDENCE/COMPENSATION/RATIO
    {245, 38, T::kBool, R::kSingleModule},     // CONFIDENCE/UNDERFLOW/ENABLE
    {246, 37, T::kDouble, R::kSingleModule},   // CONFIDENCE/UNDERFLOW/RATIO
    {250, 3, T::kInteger, R::kSingleModule},   // MODE
    {252, 42, T::kBool, R::kSingleModule},     // OUTPUT/ON
    {253, 41, T::kDouble, R::kSingleModule},   // OUTPUT/RANGE
    {254, 60, T::kInteger, R::kCurrentValue},  // OUTPUT/DEMOD
    {257, 40, T::kDouble, R::kSingleModule},   // OUTPUT/AMPLITUDE
    {255, 39, T::kInteger, R::kCurrentValue},  // OUTPUT/SELECT
    {258, 0, T::kSample, R::kSample},          // SAMPLE
};

std::uint64_t moduleInstance(const DeviceStateEPNode& node) {
    // The endpoint's instance widened with its sign, as the module keys its parameters.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(node.instance));
}

// The node's one module, or null after logging why there is none.
ServerModuleBase* singleModule(const DeviceStateEPNode& node, const char* operation, int kind) {
    try {
        return &getSingleModule(node.modules);
    } catch (...) {
        logModuleFailure(nullptr, operation, kind, std::current_exception());
        return nullptr;
    }
}

void storeDouble(DeviceStateEPNode& node, double value) {
    if (node.bytes.size() >= 8) {
        writeLE<double>(node.bytes.data(), value);
    }
}

// Keeps a Boolean or integer answer and echoes it whole.
QXResult_enum keepInteger(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                          std::uint16_t tagA, std::uint16_t tagB, std::int64_t value) {
    storeWord(*node, static_cast<std::uint32_t>(value));
    return echoInteger(device, node, tagA, tagB, value);
}

QXResult_enum keepDouble(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                         std::uint16_t tagA, std::uint16_t tagB, double value) {
    storeDouble(*node, value);
    return echoDouble(device, node, tagA, tagB, value);
}

template <class Answer, class Set>
QXResult_enum setAllImpedanceModules(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     const char* operation, int param, Answer& answer, Set set) {
    answer = Answer{};
    const std::uint64_t instance = moduleInstance(*node);
    QXResult_enum result = QX_SUCCESS;
    for (const std::shared_ptr<DeviceModule>& module : device.modules) {
        if (!module || module->getModuleType() != "impedance") {
            continue;
        }
        Answer got{};
        if (callModule(serverModule(*module), operation, param,
                       [&](ServerModuleBase& m) { got = set(m, instance); }) != QX_SUCCESS) {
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

std::span<const ImpBinding> impsBindings() {
    return kBindings;
}

const ImpBinding* impsBindingOf(NodeKind_enum node) {
    const auto found = std::find_if(std::begin(kBindings), std::end(kBindings),
                                    [node](const ImpBinding& b) { return b.node == node; });
    return found == std::end(kBindings) ? nullptr : &*found;
}

QXResult_enum ImpSetModuleParamBool(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    int param, bool value, ModuleBool& answer) {
    return setAllImpedanceModules(device, node, "setParamBool", param, answer,
                                  [&](ServerModuleBase& m, std::uint64_t instance) {
                                      return m.setParamBool(param, instance, 0, value);
                                  });
}

QXResult_enum ImpSetModuleParamInt64(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     int param, std::int64_t value, ModuleInt64& answer) {
    return setAllImpedanceModules(device, node, "setParamInt64", param, answer,
                                  [&](ServerModuleBase& m, std::uint64_t instance) {
                                      return m.setParamInt64(param, instance, 0, value);
                                  });
}

QXResult_enum ImpNumberWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB, double value,
                                 std::int64_t integer, const ImpBinding& binding) {
    const int param = binding.param;
    const std::uint64_t instance = moduleInstance(*node);
    if (binding.route == ImpRoute::kAllModules) {
        if (binding.type == ImpValueType::kBool) {
            ModuleBool answer;
            if (ImpSetModuleParamBool(device, node, param, integer != 0, answer) != QX_SUCCESS) {
                return QX_WARNING_NOT_HANDLED;
            }
            return keepInteger(device, node, tagA, tagB, answer.second ? 1 : 0);
        }
        ModuleInt64 answer;
        if (ImpSetModuleParamInt64(device, node, param, integer, answer) != QX_SUCCESS) {
            return QX_WARNING_NOT_HANDLED;
        }
        return keepInteger(device, node, tagA, tagB, answer.second);
    }
    ServerModuleBase* module = singleModule(*node, "IMPS write", param);
    if (module == nullptr) {
        return QX_WARNING_NOT_HANDLED;
    }
    if (binding.route == ImpRoute::kCurrentValue) {
        std::int64_t current = 0;
        if (callModule(*module, "getParamInt64", param, [&](ServerModuleBase& m) {
                current = m.getParamInt64(param, 0).second;
            }) != QX_SUCCESS) {
            return QX_WARNING_NOT_HANDLED;
        }
        return keepInteger(device, node, tagA, tagB, current);
    }
    switch (binding.type) {
        case ImpValueType::kBool: {
            bool answer = false;
            if (callModule(*module, "setParamBool", param, [&](ServerModuleBase& m) {
                    answer = m.setParamBool(param, instance, 0, integer != 0).second;
                }) != QX_SUCCESS) {
                return QX_WARNING_NOT_HANDLED;
            }
            return keepInteger(device, node, tagA, tagB, answer ? 1 : 0);
        }
        case ImpValueType::kInteger: {
            std::int64_t answer = 0;
            if (callModule(*module, "setParamInt64", param, [&](ServerModuleBase& m) {
                    answer = m.setParamInt64(param, instance, 0, integer).second;
                }) != QX_SUCCESS) {
                return QX_WARNING_NOT_HANDLED;
            }
            return keepInteger(device, node, tagA, tagB, answer);
        }
        case ImpValueType::kDouble: {
            double answer = 0.0;
            if (callModule(*module, "setParamDouble", param, [&](ServerModuleBase& m) {
                    answer = m.setParamDouble(param, instance, 0, value).second;
                }) != QX_SUCCESS) {
                return QX_WARNING_NOT_HANDLED;
            }
            return keepDouble(device, node, tagA, tagB, answer);
        }
        default:
            return QX_WARNING_NOT_HANDLED;
    }
}

QXResult_enum ImpCalibStatusSetData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB, double /*value*/,
                                    std::int64_t integer) {
    return keepInteger(device, node, tagA, tagB, integer != 0 ? 1 : 0);
}

QXResult_enum ImpCalibDataWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB,
                                    const std::uint8_t* data, std::uint32_t length, int param) {
    std::vector<std::uint8_t> bytes;
    if (data != nullptr && length > 0) {
        bytes.assign(data, data + length);
    }
    ServerModuleBase* module = singleModule(*node, "setParamVector", param);
    if (module == nullptr) {
        return QX_WARNING_NOT_HANDLED;
    }
    const std::uint64_t instance = moduleInstance(*node);
    auto* impedance = dynamic_cast<ServerModuleImpedance*>(module);
    bool tooLarge = false;
    if (callModule(*module, "setParamVector", param, [&](ServerModuleBase& m) {
            if (impedance != nullptr) {
                // A set whose text would not fit one answer could never be read back.
                tooLarge = impedance->writeCalibJson(param, bytes) ==
                           ServerModuleImpedance::CalibWrite::TooLarge;
            } else {
                m.setParamVector(param, instance, 0, bytes);
            }
        }) != QX_SUCCESS) {
        return QX_WARNING_NOT_HANDLED;
    }
    if (tooLarge) {
        return QX_ERROR_LENGTH;
    }
    return answerInteger(device, node, tagA, tagB, static_cast<std::int64_t>(length));
}

QXResult_enum ImpVectorDataReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB, int param) {
    ServerModuleBase* module = singleModule(*node, "getVectorData", param);
    if (module == nullptr) {
        return QX_WARNING_NOT_HANDLED;
    }
    auto* impedance = dynamic_cast<ServerModuleImpedance*>(module);
    if (impedance == nullptr) {
        logModuleFailure(module, "getVectorData", param,
                         std::make_exception_ptr(std::runtime_error("Illegal impedance module type.")));
        return QX_WARNING_NOT_HANDLED;
    }
    std::vector<std::uint8_t> bytes;
    if (callModule(*module, "getVectorData", param, [&](ServerModuleBase&) {
            impedance->getVectorData(bytes, param);
        }) != QX_SUCCESS) {
        return QX_WARNING_NOT_HANDLED;
    }
    return ReturnParamValueByteArray(device.outputFifo, tagA, tagB, epIdOf(node),
                                     QX_REPLY_TO_REQUESTER, bytes.data(),
                                     static_cast<std::uint32_t>(bytes.size()));
}

QXResult_enum ImpIntegerReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB) {
    const auto word = static_cast<std::int32_t>(shadowWord(*node));
    return answerInteger(device, node, tagA, tagB, word);
}

void ImpInstallCallbacks(const DeviceStateEPNodePtr& node, const ImpBinding& binding) {
    const ImpBinding* b = &binding;  // a static table row: outlives every node
    switch (binding.route) {
        case ImpRoute::kSingleModule:
        case ImpRoute::kAllModules:
        case ImpRoute::kCurrentValue:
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
            node->setNumber = ImpCalibStatusSetData;
            break;
        case ImpRoute::kCalibData:
            node->writeByteArray = [param = binding.param](
                                       impl::DeviceCore& device, const DeviceStateEPNodePtr& n,
                                       std::uint16_t tagA, std::uint16_t tagB,
                                       const std::uint8_t* data, std::uint32_t length) {
                return ImpCalibDataWriteData(device, n, tagA, tagB, data, length, param);
            };
            [[fallthrough]];
        case ImpRoute::kCalibInfo:
            node->readData = [param = binding.param](impl::DeviceCore& device,
                                                     const DeviceStateEPNodePtr& n,
                                                     std::uint16_t tagA, std::uint16_t tagB) {
                return ImpVectorDataReadData(device, n, tagA, tagB, param);
            };
            break;
        case ImpRoute::kSample:
            break;
    }
}

void ImpSeedShadow(const DeviceStateEPNodePtr& node, const ImpBinding& binding,
                   ServerModuleBase& module) {
    if (binding.node == kImpEnableNode) {
        return;  // the stream starts off whatever the module holds
    }
    switch (binding.type) {
        case ImpValueType::kBool:
            storeWord(*node, module.getParamBool(binding.param, 0).second ? 1 : 0);
            break;
        case ImpValueType::kInteger:
            storeWord(*node, static_cast<std::uint32_t>(module.getParamInt64(binding.param, 0).second));
            break;
        case ImpValueType::kDouble:
            storeDouble(*node, module.getParamDouble(binding.param, 0).second);
            break;
        default:
            break;
    }
}

}  // namespace trlab
