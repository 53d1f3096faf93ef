/*
 * Keeps a vector of nodes sorted by place in the tree and free of nulls and repeats. The
 * constructors, insert and merge put nodes in as they come and leave the order to normalize, which
 * computes a position for each node, sorts by it and drops neighbours that are equal. Positions
 * are not stored, so the order reflects the tree as it was at the last normalize.
 */
#include "tree/node_set.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace trlab {

namespace {

// The node's position in the tree: the topmost ancestor, then the child index at each level.
struct TreePosition {
    const TreeNode* top = nullptr;
    std::vector<std::size_t> indices;
};

TreePosition positionOf(const std::shared_ptr<TreeNode>& node) {
    TreePosition position;
    std::shared_ptr<TreeNode> current = node;
    for (auto parent = current->parent(); parent; parent = current->parent()) {
        const auto& siblings = parent->children();
        const auto it = std::find(siblings.begin(), siblings.end(), current);
        // A node that its parent no longer lists sorts after the listed ones.
        position.indices.push_back(
            it == siblings.end() ? SIZE_MAX : static_cast<std::size_t>(it - siblings.begin()));
        current = parent;
    }
    // The climb collected indices from the node upwards; root first, a lexicographic compare gives
    // tree order: {0} < {0, 2} < {1}, an ancestor being a prefix of its descendants.
    std::reverse(position.indices.begin(), position.indices.end());
    position.top = current.get();
    return position;
}

}  // namespace

NodeSet::NodeSet(std::initializer_list<std::shared_ptr<TreeNode>> nodes) : nodes_(nodes) {
    normalize();
}

NodeSet::NodeSet(std::vector<std::shared_ptr<TreeNode>> nodes) : nodes_(std::move(nodes)) {
    normalize();
}

void NodeSet::insert(const std::shared_ptr<TreeNode>& node) {
    if (!node || contains(node)) {
        return;
    }
    nodes_.push_back(node);
    normalize();
}

void NodeSet::merge(const NodeSet& other) {
    if (other.empty()) {
        return;
    }
    nodes_.insert(nodes_.end(), other.nodes_.begin(), other.nodes_.end());
    normalize();
}

bool NodeSet::contains(const std::shared_ptr<TreeNode>& node) const {
    return std::find(nodes_.begin(), nodes_.end(), node) != nodes_.end();
}

void NodeSet::normalize() {
    // Must come first: positionOf dereferences each node.
    std::erase(nodes_, nullptr);
    std::vector<std::pair<TreePosition, std::shared_ptr<TreeNode>>> keyed;
    keyed.reserve(nodes_.size());
    for (auto& node : nodes_) {
        // The move is only a cast here, so positionOf still reads an intact node; the pointer is
        // taken over inside emplace_back.
        keyed.emplace_back(positionOf(node), std::move(node));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first.top != b.first.top) {
            return std::less<const TreeNode*>()(a.first.top, b.first.top);
        }
        if (a.first.indices != b.first.indices) {
            return a.first.indices < b.first.indices;
        }
        // Unlisted siblings share the index SIZE_MAX; ordering them by address keeps copies of one
        // node adjacent, which the loop below relies on.
        return std::less<const TreeNode*>()(a.second.get(), b.second.get());
    });
    nodes_.clear();
    for (auto& entry : keyed) {
        if (nodes_.empty() || nodes_.back() != entry.second) {
            nodes_.push_back(std::move(entry.second));
        }
    }
}

}  // namespace trlab
