// The callbacks of a modulator's settings endpoints (ENABLE, OUTPUT, MODE, FREQDEVENABLE,
// FREQDEV, INDEX, every CARRIER and SIDEBANDS/m setting) and of its SAMPLE endpoint. The
// values live in the modulator's handler: a client's write is handed to it, and its answer,
// not the client's value, is kept in the shadow and echoed; the handler drives the
// instrument through its own writes of device nodes.
//
// Ownership: the callbacks hold nothing; the handler is the endpoint's single module.
// Lifetime: installed on the endpoints by the MODS builder, as long as the group.
// Thread-safety: none; runs on the device's loop thread.
#pragma once

#include <cstdint>

#include "device/device_core.h"
#include "device/state/ep_node.h"
#include "foundations/qx_result.h"

namespace trlab {

// How a settings endpoint's value travels.
struct ModsSettingBinding {
    enum Type : std::uint8_t { kDouble, kInteger, kBool };
    // What follows the handler's answer.
    enum After : std::uint8_t {
        kNothing,
        kRepublishBeforeEcho,      // FREQDEV, INDEX: the other of the two follows
        kRepublishAfterEcho,       // sideband settings: the other sideband follows
        kRepublishRecomputeAfter,  // MODE, sideband ENABLE: also the mode register
    };
    int kind = 0;  // the module parameter id handed to the handler
    Type type = kInteger;
    bool sideband = false;  // the endpoint's instance is the sideband index, not the modulator
    After after = kNothing;
};

// Installs the get and set callbacks of a module-backed setting (the shadow answers gets).
void bindModsSetting(const DeviceStateEPNodePtr& node, const ModsSettingBinding& binding);

// MODS/n/ENABLE: a set goes to every module of the device (the demodulator-frequency handlers
// follow the modulator's state); the modulator's own handler's answer is echoed and the mode
// register rebuilt. A get asks the handler.
QXResult_enum ModsEnableReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB);
QXResult_enum ModsEnableWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                  std::uint16_t tagA, std::uint16_t tagB, double value,
                                  std::int64_t integer);

// MODS/n/SIDEBANDS/m/MODE: to every module as ENABLE; the handler's answer is kept, the
// sideband settings republished and the mode register rebuilt before the echo.
QXResult_enum ModsSidebandModeWriteData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                        std::uint16_t tagA, std::uint16_t tagB, double value,
                                        std::int64_t integer);

// MODS/n/SAMPLE: answers the latest modulation result kept in the first 64 shadow bytes.
QXResult_enum ModsSampleReadData(impl::DeviceCore& device, const DeviceStateEPNodePtr& node,
                                 std::uint16_t tagA, std::uint16_t tagB);

}  // namespace trlab
