/*
 * Turns constant rows into tree nodes and, for endpoint rows, into endpoints tied to the register
 * map. buildNodeRows walks the rows and tracks the current branch; addNodeRow names, describes and
 * attaches a node, and addNodeRowEP wraps it with the range lookup before and the endpoint
 * creation after. Failures are thrown and end the walk, with the nodes attached so far still under
 * their parent.
 */
#include "nodegroups/node_table.h"

#include <string>

#include "device/bringup/create_ep.h"
#include "foundations/qx_exception.h"

namespace trlab {
namespace {

// The type, not the number, tells whether there is an entry: intValue(0) sets a property of 0,
// while kAbsent sets none.
void setNumber(TreeNode& node, const char* key, const NodeNumber& number) {
    switch (number.type) {
        case NodeNumber::kInteger:
            node.setProperty(key, NodeProperty(number.integer));
            break;
        case NodeNumber::kDouble:
            node.setProperty(key, NodeProperty(number.real));
            break;
        case NodeNumber::kAbsent:
            break;
    }
}

void setText(TreeNode& node, const char* key, const char* text) {
    // The null test must come first, since building a std::string from a null pointer is
    // undefined.
    if (text != nullptr) {
        node.setProperty(key, NodeProperty(std::string(text)));
    }
}

}  // namespace

void describeNodeRow(TreeNode& node, const NodeRow& row) {
    if (row.setting) {
        node.setProperty("setting", NodeProperty(true));
    }
    setNumber(node, "precision", row.precision);
    setText(node, "short", row.shortText);
    setText(node, "detailed", row.detailed);
    setText(node, "read", row.read);
    setText(node, "write", row.write);
    setText(node, "stream", row.stream);
    setText(node, "unit", row.unit);
    setNumber(node, "default", row.defaultValue);
    setNumber(node, "from", row.from);
    setNumber(node, "to", row.to);
    // The row holds a function rather than a table, because the table owns heap memory and cannot
    // be part of a constexpr row; calling it here builds the table if this is its first use.
    if (row.options != nullptr) {
        setOptions(node, row.options());
    }
    // Running last lets the hook replace a value that a column has already set.
    if (row.describeMore != nullptr) {
        row.describeMore(node);
    }
}

std::shared_ptr<TreeNode> addNodeRow(const std::shared_ptr<TreeNode>& parent, const NodeRow& row) {
    auto node = std::make_shared<TreeNode>();
    // A kInstance row matches neither branch and gets no name here.
    if (row.naming == NodeNaming::kPlain) {
        node->setName(row.name != nullptr ? row.name : "");
    } else if (row.naming == NodeNaming::kNumbered) {
        node->setNamePrefix(row.name != nullptr ? row.name : "");
    }
    node->setOrderIndex(row.order);
    node->setKind(row.kind);
    describeNodeRow(*node, row);
    // Attached last, so the node already has its name, order, kind and description when it appears
    // under the parent.
    return TreeNode::addChild(parent, node);
}

namespace {

BuiltNodeRow addNodeRowEP(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                          const std::shared_ptr<TreeNode>& parent, const NodeRow& row,
                          FeatureItem* const* items, std::uint32_t itemCount, int instance,
                          int number = -1) {
    int mapRow = -1;
    if (row.range != kNoRange) {
        // Checked before the node is made, so a bad range leaves the tree unchanged. The negative
        // test guards the cast, and kNoRange itself has already been let through with mapRow at
        // -1.
        if (row.range < 0 || static_cast<std::uint32_t>(row.range) >= itemCount ||
            items == nullptr) {
            QX_THROW(QXException("Node row has no such register range."));
        }
        mapRow = FeatureMapItemIndex(&device.deviceState->featureMap, items[row.range]);
    }
    BuiltNodeRow built;
    built.node = addNodeRow(parent, row);
    // 0 is a valid number, so a negative value stands for none given.
    if (number >= 0) {
        built.node->setNumber(static_cast<std::uint32_t>(number));
    }
    QXResult_enum subfeatureResult = QX_SUCCESS;
    QXResult_enum registerResult = QX_SUCCESS;
    // The instance counts in the range's own units: unit 3 of a row with instancesPerUnit 2 lands
    // on instance 6.
    built.ep = DeviceStateAttachEPNode(device, group, built.node, row.bytes, row.size, mapRow,
                                       instance * row.instancesPerUnit, row.offset,
                                       &subfeatureResult, &registerResult);
    if (subfeatureResult != QX_SUCCESS) {
        QX_THROW(QXException("Can't add subfeature."));
    }
    if (registerResult != QX_SUCCESS) {
        QX_THROW(QXException("Can't register epnode."));
    }
    return built;
}

}  // namespace

DeviceStateEPNodePtr createNodeRowEP(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                     const std::shared_ptr<TreeNode>& parent, const NodeRow& row,
                                     FeatureItem* const* items, std::uint32_t itemCount,
                                     int instance, int number) {
    return addNodeRowEP(device, group, parent, row, items, itemCount, instance, number).ep;
}

std::vector<BuiltNodeRow> buildNodeRows(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                        const std::shared_ptr<TreeNode>& parent,
                                        std::span<const NodeRow> rows, FeatureItem* const* items,
                                        std::uint32_t itemCount, int instance) {
    std::vector<BuiltNodeRow> built;
    built.reserve(rows.size());
    // parents[k] is the node that rows of level k hang below.
    std::vector<std::shared_ptr<TreeNode>> parents{parent};
    for (const NodeRow& row : rows) {
        // A row may go at most one level deeper than the row before it; the first row must be
        // level 0, as parents then holds only the parent.
        if (row.level < 0 || static_cast<std::size_t>(row.level) >= parents.size()) {
            QX_THROW(QXException("Node row level skips a level."));
        }
        // Cutting the list back closes the deeper branches. For levels 0, 1, 1, 0 the third row
        // drops the second and hangs below the first, and the fourth hangs below the parent again.
        parents.resize(static_cast<std::size_t>(row.level) + 1);
        const std::shared_ptr<TreeNode>& under = parents.back();
        BuiltNodeRow entry;
        if (row.endpoint) {
            entry = addNodeRowEP(device, group, under, row, items, itemCount, instance);
        } else {
            entry.node = addNodeRow(under, row);
        }
        // Endpoint rows are pushed too, so they can have children. This must follow the last use
        // of `under`, a reference into parents that a push may invalidate.
        parents.push_back(entry.node);
        built.push_back(std::move(entry));
    }
    return built;
}

}  // namespace trlab
