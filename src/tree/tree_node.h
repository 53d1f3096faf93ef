// A named node of the server's tree, with its description properties.
//
// Ownership: always owned through std::shared_ptr; a parent owns its children, a child
//   refers to its parent weakly, so dropping a subtree's top frees the subtree.
// Lifetime: lives while any shared reference holds it (parent, dispatcher tree, node set).
// Thread-safety: none of its own. The shape of the tree below treeRoot() changes only
//   while commandLock() is held exclusively; readers hold it shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace trlab {

class Endpoint;

// One named value of an integer enumeration.
struct NodeOption {
    std::string text;
    std::int64_t value = 0;
    std::string key;
};

// One named value of a double enumeration.
struct NodeDoubleOption {
    std::string text;
    double value = 0.0;
    std::string key;
};

// A view into a static option table owned by the describing function; never owns it.
struct NodeOptionList {
    std::uint64_t count = 0;
    const NodeOption* first = nullptr;
};

struct NodeDoubleOptionList {
    std::uint64_t count = 0;
    const NodeDoubleOption* first = nullptr;
};

// The alternatives' order is their index: 0 int64, 1 double, 2 bool, 3 string,
// 4 option list, 5 double option list.
using NodeProperty =
    std::variant<std::int64_t, double, bool, std::string, NodeOptionList, NodeDoubleOptionList>;

// Identifier of the node definition a node was built from; code that looks for a node of a
// given definition compares this, not the name.
using NodeKind_enum = std::int32_t;

inline constexpr NodeKind_enum kNodeKindUnset = -1;
inline constexpr NodeKind_enum kNodeKindRoot = 1;
inline constexpr NodeKind_enum kNodeKindDebugLevel = 14;
inline constexpr NodeKind_enum kNodeKindDebugOut = 15;
inline constexpr NodeKind_enum kNodeKindDevice = 17;

class TreeNode {
  public:
    static constexpr std::uint32_t kNoNumber = 0xFFFFFFFFu;

    TreeNode() = default;
    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;

    // Unnumbered name with this base.
    void setName(const std::string& base);
    // Numbered name: the base followed by the number in decimal ("DEV" + 1234 = DEV1234).
    void setNamePrefix(const std::string& base);
    void setNumber(std::uint32_t number);

    // Links child below parent: the child's number becomes its position when it differs.
    static std::shared_ptr<TreeNode> addChild(const std::shared_ptr<TreeNode>& parent,
                                              const std::shared_ptr<TreeNode>& child);
    // Throws QXOutOfRangeException for an index not below childCount().
    std::shared_ptr<TreeNode> childAt(unsigned index) const;
    // Removes the child by identity; throws QXNotFoundException when it is not a child.
    void removeChild(const std::shared_ptr<TreeNode>& child);
    void removeChildren();
    // Stable sort of the children by orderIndex, ascending.
    void sortChildren();
    std::shared_ptr<TreeNode> parent() const { return parent_.lock(); }

    void setProperty(const std::string& key, NodeProperty value);
    // String literals are strings (never bool, never a null pointer).
    template <std::size_t N>
    void setProperty(const std::string& key, const char (&text)[N]) {
        setProperty(key, NodeProperty(std::string(text)));
    }
    // The value of key, or null when the node has no such entry.
    const NodeProperty* property(const std::string& key) const;
    const std::map<std::string, NodeProperty>& properties() const { return properties_; }

    const std::string& name() const { return name_; }
    const std::string& base() const { return base_; }
    bool numbered() const { return numbered_; }
    std::uint32_t number() const { return number_; }
    std::int32_t orderIndex() const { return orderIndex_; }
    void setOrderIndex(std::int32_t orderIndex) { orderIndex_ = orderIndex; }
    NodeKind_enum kind() const { return kind_; }
    void setKind(NodeKind_enum kind) { kind_ = kind; }
    std::size_t childCount() const { return children_.size(); }
    const std::vector<std::shared_ptr<TreeNode>>& children() const { return children_; }
    const std::shared_ptr<Endpoint>& endpoint() const { return endpoint_; }
    void setEndpoint(std::shared_ptr<Endpoint> endpoint) { endpoint_ = std::move(endpoint); }

  private:
    void updateName();

    std::shared_ptr<Endpoint> endpoint_;
    std::string name_;
    std::string base_;
    bool numbered_ = false;
    std::vector<std::shared_ptr<TreeNode>> children_;
    std::weak_ptr<TreeNode> parent_;
    std::uint32_t number_ = kNoNumber;
    std::int32_t orderIndex_ = -1;
    NodeKind_enum kind_ = kNodeKindUnset;
    std::map<std::string, NodeProperty> properties_;
};

using TreeNodePtr = std::shared_ptr<TreeNode>;

}  // namespace trlab
