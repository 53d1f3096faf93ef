// Small node definitions for the device engine's tests.
#pragma once

#include "tree/node_definition.h"
#include "tree/tree_node.h"

namespace trlab::testing {

struct TestGroupDef {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "TESTGROUP";
    static constexpr std::int32_t orderIndex = 30;
    static constexpr NodeKind_enum kind = 9001;
    static void describe(TreeNode& node) { node.setProperty("short", "Test group."); }
};

struct TestInstanceDef {
    static constexpr NodeNaming naming = NodeNaming::kInstance;
    static constexpr const char* base = "";
    static constexpr std::int32_t orderIndex = 0;
    static constexpr NodeKind_enum kind = 9002;
    static void describe(TreeNode&) {}
};

struct TestValueDef {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "VALUE";
    static constexpr std::int32_t orderIndex = 1;
    static constexpr NodeKind_enum kind = 9003;
    static void describe(TreeNode& node) {
        node.setProperty("short", "A value.");
        node.setProperty("precision", NodeProperty(std::int64_t{0x10006}));
    }
};

struct TestOtherDef {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "OTHER";
    static constexpr std::int32_t orderIndex = 2;
    static constexpr NodeKind_enum kind = 9004;
    static void describe(TreeNode& node) { node.setProperty("short", "Another value."); }
};

}  // namespace trlab::testing
