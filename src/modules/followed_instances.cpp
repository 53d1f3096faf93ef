/*
 * Looks a unit up in the feature list and caps its count: 20 announced instances give 8, 3 give 3.
 */
#include "modules/followed_instances.h"

#include <algorithm>

#include "device/bringup/feature_list.h"

namespace trlab {

std::uint32_t followedInstanceCount(const FeatureList* list, const char* name) {
    return list != nullptr
               ? std::min(list->getFeature(name).instanceCount(), kModuleInstancesFollowed)
               : 0;
}

}  // namespace trlab
