// An ordered set of tree nodes, the result of path resolution: each node at most once, in
// tree order (a node before its descendants, siblings in child order), so listings, gets
// and subscriptions over a set are deterministic.
//
// Ownership: holds shared references to its nodes.
// Thread-safety: not thread-safe. Building and reading a set that spans treeRoot() needs
//   commandLock() held (shared suffices), so that the tree does not change shape.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "tree/tree_node.h"

namespace trlab {

class NodeSet {
  public:
    using const_iterator = std::vector<std::shared_ptr<TreeNode>>::const_iterator;

    NodeSet() = default;
    NodeSet(std::initializer_list<std::shared_ptr<TreeNode>> nodes);
    // Takes any sequence of nodes; duplicates and null references are dropped.
    explicit NodeSet(std::vector<std::shared_ptr<TreeNode>> nodes);

    // Adds a node (no effect when it is already there).
    void insert(const std::shared_ptr<TreeNode>& node);
    // Adds every node of other.
    void merge(const NodeSet& other);
    bool contains(const std::shared_ptr<TreeNode>& node) const;

    std::size_t size() const { return nodes_.size(); }
    bool empty() const { return nodes_.empty(); }
    const std::shared_ptr<TreeNode>& operator[](std::size_t i) const { return nodes_[i]; }
    const_iterator begin() const { return nodes_.begin(); }
    const_iterator end() const { return nodes_.end(); }
    const std::vector<std::shared_ptr<TreeNode>>& nodes() const { return nodes_; }

  private:
    void normalize();

    std::vector<std::shared_ptr<TreeNode>> nodes_;
};

}  // namespace trlab
