// How a modulator's sideband modes reach every module of its device. The demodulator-frequency
// handlers put a sideband demodulator at carrier + f or carrier - f by the sideband mode they
// are told; the modulation handler decides which mode holds (AM and FM keep sideband 0 above
// and sideband 1 below the carrier, and a MODE change back to AM or FM resets them). So after
// a write that may change them, the other modules get the modes the modulation handler holds,
// never a client's value it refused, and DEMODS/n/FREQ shows the sideband where the
// modulator's register block puts it.
//
// Ownership: borrows the module list for the call. Lifetime: n/a.
// Thread-safety: none; call on the device's loop thread, like every module operation.
#pragma once

#include <cstdint>

#include "foundations/qx_result.h"
#include "modules/module_list.h"

namespace trlab {

// Hands both sideband modes that the handler of `modulator` ("KT5mod" with that instance
// index) holds to every other module of the list, in list order; for the writes of
// SIDEBANDS/m/MODE and MODE. Nothing happens when the list has no such handler. A module that
// throws is logged, the others are still told, and the result is QX_WARNING_NOT_HANDLED.
QXResult_enum shareModSidebandModes(const ModuleList& modules, std::uint64_t modulator);

}  // namespace trlab
