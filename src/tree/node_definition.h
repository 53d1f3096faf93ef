// The scheme by which every node of the program is built from a node definition.
//
// A node definition is a type with these static members:
//   static constexpr NodeNaming naming;        // kPlain, kNumbered or kInstance
//   static constexpr const char* base;         // name base (ignored for kInstance)
//   static constexpr std::int32_t orderIndex;  // sort key among siblings
//   static constexpr NodeKind_enum kind;       // identifier of the definition
//   static void describe(TreeNode& node);      // writes the node's properties
// and is built only through the four operations below, e.g.
//   auto level = addTreeNode<NodeDefs::Debug::Level>(parent);
//
// Thread-safety: the operations touch only the node they build (and, for addTreeNode, the
//   parent's child list, which the caller guards with a dispatcher tree lock).
#pragma once

#include <cstdint>
#include <memory>

#include "tree/tree_node.h"

// Declares a node definition whose describe is written out of line, e.g.
//   VERODOVE_NODE_DEFINITION(Workload, kPlain, "WORKLOAD", 1, 313);
//   void Workload::describe(TreeNode& node) { ... }
// `Naming` is a NodeNaming enumerator; kInstance nodes pass "" as their base.
#define VERODOVE_NODE_DEFINITION(Name, Naming, Base, Order, Kind)                  \
    struct Name {                                                                  \
        static constexpr ::trlab::NodeNaming naming = ::trlab::NodeNaming::Naming; \
        static constexpr const char* base = Base;                                  \
        static constexpr std::int32_t orderIndex = Order;                          \
        static constexpr ::trlab::NodeKind_enum kind = Kind;                       \
        static void describe(::trlab::TreeNode& node);                             \
    }

namespace trlab {

enum class NodeNaming {
    kPlain,     // the name is the base
    kNumbered,  // the name is the base followed by the node's number
    kInstance,  // no base: the name is the number ("0", "1", ...)
};

template <class Def>
void describeTreeNode(TreeNode& node) {
    Def::describe(node);
}

template <class Def>
void initTreeNode(TreeNode& node) {
    if constexpr (Def::naming == NodeNaming::kPlain) {
        node.setName(Def::base);
    } else if constexpr (Def::naming == NodeNaming::kNumbered) {
        node.setNamePrefix(Def::base);
    }
    node.setOrderIndex(Def::orderIndex);
    node.setKind(Def::kind);
    describeTreeNode<Def>(node);
}

template <class Def>
std::shared_ptr<TreeNode> makeTreeNode() {
    auto node = std::make_shared<TreeNode>();
    initTreeNode<Def>(*node);
    return node;
}

template <class Def>
std::shared_ptr<TreeNode> addTreeNode(const std::shared_ptr<TreeNode>& parent) {
    return TreeNode::addChild(parent, makeTreeNode<Def>());
}

}  // namespace trlab
