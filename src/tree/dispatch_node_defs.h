// Node definitions that belong to the dispatch layer itself: the process-wide root, the
// device root that every dispatcher tree creator builds, and the debug nodes LEVEL and OUT.
//
// Thread-safety: the describing functions touch only the node they are given.
#pragma once

#include <cstdint>

#include "tree/node_definition.h"

namespace trlab::NodeDefs {

// The outermost node; its name never appears in a path.
struct Root {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "";
    static constexpr std::int32_t orderIndex = 3;
    static constexpr NodeKind_enum kind = kNodeKindRoot;
    static void describe(TreeNode& node);
};

namespace Debug {

struct Level {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "LEVEL";
    static constexpr std::int32_t orderIndex = 1;
    static constexpr NodeKind_enum kind = kNodeKindDebugLevel;
    static void describe(TreeNode& node);
};

struct Out {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "OUT";
    static constexpr std::int32_t orderIndex = 2;
    static constexpr NodeKind_enum kind = kNodeKindDebugOut;
    static void describe(TreeNode& node);
};

}  // namespace Debug

namespace KT5 {

// "DEV" followed by the serial number; the tree creator replaces the order index by the
// number, so device nodes stand in ascending order of their serial numbers.
struct DeviceRoot {
    static constexpr NodeNaming naming = NodeNaming::kNumbered;
    static constexpr const char* base = "DEV";
    static constexpr std::int32_t orderIndex = 2;
    static constexpr NodeKind_enum kind = kNodeKindDevice;
    static void describe(TreeNode& node);
};

}  // namespace KT5

}  // namespace trlab::NodeDefs
