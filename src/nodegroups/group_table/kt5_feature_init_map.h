// nodegroups/group_table/: above every node group, the one place that knows them all.
//
// The feature-to-group table of this family's instruments: which node group each feature code
// builds and with which builders, in the fixed order in which records are built and groups
// refreshed. The program hands it to the device group, which hands it to every device object
// (device/bringup/feature_init_map.h says how a device builds its groups from it).
//
// Ownership: the table owns its entries; it is made on first use and never changes.
// Lifetime: the program's.
// Thread-safety: read without a lock from any thread.
#pragma once

#include "device/bringup/feature_init_map.h"

namespace trlab {

const FeatureInitMap& kt5FeatureInitMap();

}  // namespace trlab
