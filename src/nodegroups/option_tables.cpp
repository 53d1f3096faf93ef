/*
 * Builds the label tables behind the "values" property and attaches them to nodes. The
 * constructors copy the entries in the order written, list() exposes them as a count and a
 * pointer, and setOptions stores that view, so a table must outlive the nodes that use it.
 */
#include "nodegroups/option_tables.h"

#include <utility>

#include "nodegroups/node_table.h"

namespace trlab {

NodeOptionEntry bitOption(std::string text, unsigned bit) {
    // Bit 3 gives value 8 and key "b3". The shifted 1 is 64 bits wide, so bits above 31 work too;
    // bit must stay below 64.
    return NodeOptionEntry{std::move(text), std::int64_t{1} << bit, "b" + std::to_string(bit)};
}

NodeOptionTable::NodeOptionTable(std::initializer_list<NodeOptionEntry> entries) {
    entries_.reserve(entries.size());
    for (const NodeOptionEntry& entry : entries) {
        entries_.push_back(NodeOption{entry.text, entry.value, entry.key});
    }
}

NodeOptionTable::NodeOptionTable(std::span<const NodeOptionSpec> specs) {
    entries_.reserve(specs.size());
    for (const NodeOptionSpec& spec : specs) {
        entries_.push_back(NodeOption{spec.text, spec.value, spec.key});
    }
}

NodeOptionList NodeOptionTable::list() const {
    // An empty table yields count 0 with a null pointer.
    return NodeOptionList{entries_.size(), entries_.empty() ? nullptr : entries_.data()};
}

NodeDoubleOptionTable::NodeDoubleOptionTable(std::initializer_list<NodeDoubleOptionEntry> entries) {
    entries_.reserve(entries.size());
    for (const NodeDoubleOptionEntry& entry : entries) {
        entries_.push_back(NodeDoubleOption{entry.text, entry.value, entry.key});
    }
}

NodeDoubleOptionList NodeDoubleOptionTable::list() const {
    return NodeDoubleOptionList{entries_.size(), entries_.empty() ? nullptr : entries_.data()};
}

void setOptions(TreeNode& node, const NodeOptionTable& table) {
    node.setProperty("values", NodeProperty(table.list()));
}

void setOptions(TreeNode& node, const NodeDoubleOptionTable& table) {
    node.setProperty("values", NodeProperty(table.list()));
}

}  // namespace trlab
