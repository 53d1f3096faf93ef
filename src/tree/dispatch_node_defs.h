// Node definitions that belong to the dispatch layer itself: the process-wide root, the
// device root that every dispatcher tree creator builds, and the debug nodes LEVEL and OUT.
//
// Thread-safety: the describing functions touch only the node they are given.
#pragma once

#include <cstdint>

#include "tree/node_definition.h"

namespace trlab::NodeDefs {

// The outermost node; its name never appears in a path.
VERODOVE_NODE_DEFINITION(Root, kPlain, "", 3, kNodeKindRoot);

namespace Debug {

VERODOVE_NODE_DEFINITION(Level, kPlain, "LEVEL", 1, kNodeKindDebugLevel);

VERODOVE_NODE_DEFINITION(Out, kPlain, "OUT", 2, kNodeKindDebugOut);

}  // namespace Debug

namespace KT5 {

// "DEV" followed by the serial number; the tree creator replaces the order index by the
// number, so device nodes stand in ascending order of their serial numbers.
VERODOVE_NODE_DEFINITION(DeviceRoot, kNumbered, "DEV", 2, kNodeKindDevice);

}  // namespace KT5

}  // namespace trlab::NodeDefs
