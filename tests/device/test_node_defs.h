// Small node definitions for the device engine's tests.
#pragma once

#include "tree/node_definition.h"
#include "tree/tree_node.h"

namespace trlab::testing {

VERODOVE_NODE_DEFINITION(TestGroupDef, kPlain, "TESTGROUP", 30, 9001);
// Defined in a header, so it has to be inline: without that, two test sources including this
// header would clash at link time.
inline void TestGroupDef::describe(TreeNode& node) {
    node.setProperty("short", "Test group.");
}

VERODOVE_NODE_DEFINITION(TestInstanceDef, kInstance, "", 0, 9002);
inline void TestInstanceDef::describe(TreeNode&) {}

VERODOVE_NODE_DEFINITION(TestValueDef, kPlain, "VALUE", 1, 9003);
inline void TestValueDef::describe(TreeNode& node) {
    node.setProperty("short", "A value.");
    // The explicit std::int64_t hands NodeProperty a 64-bit integer; the literal on its own would
    // be an int.
    node.setProperty("precision", NodeProperty(std::int64_t{0x10006}));
}

VERODOVE_NODE_DEFINITION(TestOtherDef, kPlain, "OTHER", 2, 9004);
inline void TestOtherDef::describe(TreeNode& node) {
    node.setProperty("short", "Another value.");
}

}  // namespace trlab::testing
