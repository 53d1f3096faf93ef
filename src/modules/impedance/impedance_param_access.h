// Small helpers the impedance module's operations share for its parameters: setting a
// parameter the way the module does (only a real change is stored, marked for the device
// node and handed to the change operation), and reaching the records of per-instance lists
// without ever indexing past them.
//
// Ownership: none; the helpers work on parameters the module owns.
// Thread-safety: none; used on the module's device loop thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "modules/local_params_repo.h"

namespace trlab::impedance {

// Doubles count as changed beyond single precision, as from a node.
inline constexpr double kParamChange = 1.1920928955078125e-7;

template <class T>
bool assignParam(SLocalParam<T>& param, const T& value) {
    bool differs;
    if constexpr (std::is_same_v<T, double>) {
        differs = std::fabs(param.value - value) > kParamChange ||
                  std::isnan(param.value) != std::isnan(value);
    } else {
        differs = param.value != value;
    }
    if (differs) {
        param.setFromModule(value);
    }
    return differs;
}

// The record at `index` of a per-instance list, or null when the list has none there.
template <class T>
SLocalParam<T>* recordAt(SLocalParamOwner& owner, std::int64_t index) {
    if (index < 0 || static_cast<std::uint64_t>(index) >= owner.size()) {
        return nullptr;
    }
    return static_cast<SLocalParam<T>*>(owner[static_cast<std::size_t>(index)].get());
}

}  // namespace trlab::impedance
