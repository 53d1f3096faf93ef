// How many instances of a unit the server modules follow: the count the device's feature list
// announces, but no more than the node groups build of any kind. A list announcing millions
// of oscillators must not make a module register millions of parameters or node paths.
//
// Ownership, lifetime: none; a pure function of the list it is given.
// Thread-safety: reads the list only.
#pragma once

#include <cstdint>

namespace trlab {

class FeatureList;

inline constexpr std::uint32_t kModuleInstancesFollowed = 8;

// min(instances of `name` in `list`, kModuleInstancesFollowed); 0 without a list.
std::uint32_t followedInstanceCount(const FeatureList* list, const char* name);

}  // namespace trlab
