// What the listings of both client languages share: which nodes a listing leaves out, and the
// walk over the nodes below a node.
//
// Thread-safety: reads the tree; the caller holds commandLock() shared.
#pragma once

#include <cstddef>
#include <memory>
#include <variant>

#include "tree/tree_node.h"

namespace trlab {

// Whether the node's property `key` is the boolean true ("nolist", "setting").
inline bool NodePropertyIsTrue(const TreeNode& node, const char* key) {
    const NodeProperty* p = node.property(key);
    return p && std::holds_alternative<bool>(*p) && std::get<bool>(*p);
}

// Whether listings leave the node out (its own line; the nodes below it are still walked).
inline bool NodeIsUnlisted(const TreeNode& node) {
    return NodePropertyIsTrue(node, "nolist");
}

// Calls visit(child, depth) for each child of `node` in stored order (depth 0) and, when
// `recursive`, for the nodes below each child right after it (depth 1, 2, ...). Returns the
// number of children of `node` itself.
template <class Visit>
std::size_t ForEachNodeBelow(const std::shared_ptr<TreeNode>& node, bool recursive, Visit&& visit,
                             int depth = 0) {
    std::size_t children = 0;
    for (const auto& child : node->children()) {
        ++children;
        visit(child, depth);
        if (recursive) {
            ForEachNodeBelow(child, recursive, visit, depth + 1);
        }
    }
    return children;
}

}  // namespace trlab
