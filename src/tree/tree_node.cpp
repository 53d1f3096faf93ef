/*
 * Keeps a node's visible name in step with its base, its numbered flag and its number, and
 * maintains the child list and the property map. The setters change those fields and then rebuild
 * the cached name through updateName(). Linking a child can renumber it, so addChild() can change
 * a name as well.
 */
#include "tree/tree_node.h"

#include <algorithm>

#include "foundations/qx_exception.h"

namespace trlab {

void TreeNode::updateName() {
    if (!base_.empty() && !numbered_) {
        name_ = base_;
    } else if (!base_.empty()) {
        name_ = base_ + std::to_string(number_);
    } else {
        // An empty base gives the bare number whatever numbered_ says, so number 3 yields "3".
        name_ = std::to_string(number_);
    }
}

void TreeNode::setName(const std::string& base) {
    if (base != base_ || numbered_) {
        base_ = base;
        numbered_ = false;
        updateName();
    }
}

void TreeNode::setNamePrefix(const std::string& base) {
    if (base != base_ || !numbered_) {
        base_ = base;
        numbered_ = true;
        updateName();
    }
}

void TreeNode::setNumber(std::uint32_t number) {
    if (number != number_) {
        // The number is kept even while the name does not show it; a later setNamePrefix() picks
        // it up.
        number_ = number;
        updateName();
    }
}

std::shared_ptr<TreeNode> TreeNode::addChild(const std::shared_ptr<TreeNode>& parent,
                                             const std::shared_ptr<TreeNode>& child) {
    child->parent_ = parent;
    const auto position = static_cast<std::uint32_t>(parent->children_.size());
    // Position overrides any number set earlier: a "DEV" node numbered 1234 and linked as the
    // first child becomes DEV0. Call setNumber() after linking to keep a number of your own.
    if (child->number_ != position) {
        child->number_ = position;
        child->updateName();
    }
    parent->children_.push_back(child);
    return child;
}

std::shared_ptr<TreeNode> TreeNode::childAt(unsigned index) const {
    if (index >= children_.size()) {
        QX_THROW(QXOutOfRangeException());
    }
    return children_[index];
}

void TreeNode::removeChild(const std::shared_ptr<TreeNode>& child) {
    auto it = std::find(children_.begin(), children_.end(), child);
    if (it == children_.end()) {
        QX_THROW(QXNotFoundException());
    }
    children_.erase(it);
}

void TreeNode::removeChildren() {
    // removeChild() erases from children_, which would invalidate a loop running over that vector
    // directly.
    const auto copy = children_;
    for (const auto& child : copy) {
        removeChild(child);
    }
}

void TreeNode::sortChildren() {
    std::stable_sort(children_.begin(), children_.end(),
                     [](const std::shared_ptr<TreeNode>& a, const std::shared_ptr<TreeNode>& b) {
                         // Nodes whose index was never set hold -1 and so come before index 0.
                         // Numbers and names do not follow the new order.
                         return a->orderIndex_ < b->orderIndex_;
                     });
}

void TreeNode::setProperty(const std::string& key, NodeProperty value) {
    properties_[key] = std::move(value);
}

const NodeProperty* TreeNode::property(const std::string& key) const {
    auto it = properties_.find(key);
    return it == properties_.end() ? nullptr : &it->second;
}

}  // namespace trlab
