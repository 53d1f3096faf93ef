// The callbacks of the IMPS nodes. No IMPS node owns a device register: every setting is a
// parameter of the impedance module of its instance, so a client's write goes to the module
// and the module's answer is what the node keeps (Booleans as 0 or 1, integers as their low 32
// bits, read back sign-extended) and echoes to every subscriber. The calibration DATA and INFO
// nodes carry their bytes to and from the module. The same write callbacks take the values
// the module pushes to its own nodes.
//
// A module's exception, or a node without exactly one module where one is needed, never
// leaves a callback: it is logged and the command refused with 0x4003.
//
// Ownership: free functions; the bindings are static constants.
// Lifetime: installed on the endpoint nodes by the IMPS builder, gone with them.
// Thread-safety: runs on the device's loop thread, like every endpoint callback.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "device/device_core.h"
#include "device/state/ep_node.h"
#include "foundations/qx_result.h"
#include "modules/server_module_base.h"
#include "tree/tree_node.h"

namespace trlab {

enum class ImpValueType : std::uint8_t { kBool, kInteger, kDouble, kBytes, kSample };

// How a node's value reaches the modules.
enum class ImpRoute : std::uint8_t {
    kSingleModule,  // the node's one attached module
    kAllModules,    // every impedance module of the device; the own instance's answer counts
    kCurrentValue,  // a write changes nothing: the module's current value is echoed
    kCalibStatus,   // no client write; the module sets it (ACTIVE, VALID)
    kCalibData,     // bytes to the module, its JSON text back
    kCalibInfo,     // read-only text of the module
    kSample,        // the result stream
};

// One IMPS leaf: its node kind (imps_rows.h), the module parameter id behind it
// (modules/module_param_ids.h; 0 for SAMPLE), its value type and route.
struct ImpBinding {
    NodeKind_enum nodeKind;
    int paramId;
    ImpValueType type;
    ImpRoute route;
};

// Every IMPS leaf once; nullptr for a node kind that is no IMPS leaf.
std::span<const ImpBinding> impsBindings();
const ImpBinding* impsBindingOf(NodeKind_enum nodeKind);

// Sets the callbacks of `binding` on the endpoint node (the SAMPLE stream is set up by the
// builder).
void ImpInstallCallbacks(const DeviceStateEPNodePtr& node, const ImpBinding& binding);

// The node's starting value: the module's getter of the binding's type (0 for ids it does
// not answer), stored in the shadow as a write would store it. ENABLE and the byte nodes keep
// their zeroed shadow.
void ImpSeedShadow(const DeviceStateEPNodePtr& node, const ImpBinding& binding,
                   ServerModuleBase& module);

// Hand a Boolean or integer to every impedance module of the device for the node's instance;
// `answer` is the answer of the module serving that instance ((false, 0) when there is none).
// 0, or 0x4003 when a module threw (logged; the other modules were still told).
QXResult_enum ImpSetModuleParamBool(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    int paramId, bool value, ModuleBool& answer);
QXResult_enum ImpSetModuleParamInt64(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                     int paramId, std::int64_t value, ModuleInt64& answer);

// A client's write of a number to a setting node (write-number slot; also the route of the
// module's own pushes): 0, 0x4002 when the echo found no room (the value is kept), 0x4003
// when the module could not take it (nothing stored or echoed).
QXResult_enum ImpNumberWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB, double value,
                                 std::int64_t integer, const ImpBinding& binding);

// The module sets ACTIVE or VALID (set-number slot): stores (integer != 0) and announces it.
QXResult_enum ImpCalibStatusSetData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB, double value,
                                    std::int64_t integer);

// A client's bytes to CALIB/USER/DATA or CALIB/INTERNAL/DATA: handed to the module; the
// requester is answered with the number of bytes taken. A calibration whose text would be
// too long for one answer in the output FIFO is refused unanswered (QX_ERROR_LENGTH).
QXResult_enum ImpCalibDataWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB,
                                    const std::uint8_t* data, std::uint32_t length, int paramId);

// A get of a calibration DATA or INFO node: the module's bytes for `paramId`, to the requester.
QXResult_enum ImpVectorDataReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                    std::uint16_t tagA, std::uint16_t tagB, int paramId);

// A get of a Boolean or integer node: the shadow word sign-extended, to the requester.
QXResult_enum ImpIntegerReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB);

}  // namespace trlab
