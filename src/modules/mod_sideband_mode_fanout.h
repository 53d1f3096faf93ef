// How a modulator's sideband modes reach every module of its device. The demodulator-frequency
// handlers put a sideband demodulator at carrier + f or carrier - f by the sideband mode they
// are told; the modulation handler decides which mode holds (AM and FM keep sideband 0 above
// and sideband 1 below the carrier, and a MODE change back to AM or FM resets them). So the
// other modules get the mode the modulation handler holds, never a client's value it refused,
// and DEMODS/n/FREQ shows the sideband where the modulator's register block puts it.
//
// Ownership: borrows the module list for the call. Lifetime: n/a.
// Thread-safety: none; call on the device's loop thread, like every module operation.
#pragma once

#include <cstdint>

#include "modules/module_list.h"

namespace trlab {

// A client's write of MODS/<modulator>/SIDEBANDS/<sideband>/MODE: hands it to the modulator's
// own handler ("KT5mod" with that instance index) first, then hands the mode that handler
// holds afterwards to every other module, in list order. Answers the own handler's answer,
// (false, 0) when the device has none (the others then get the client's value).
ModuleInt64 setModSidebandModeOnModules(const ModuleList& modules, std::uint64_t modulator,
                                        std::uint64_t sideband, std::int64_t value);

// Hands both sideband modes that the modulator's handler holds to every other module; for
// writes that change them without a sideband-mode write (MODS/<modulator>/MODE). Does nothing
// when the device has no handler for the modulator.
void shareModSidebandModes(const ModuleList& modules, std::uint64_t modulator);

}  // namespace trlab
