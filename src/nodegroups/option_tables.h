// Option tables of node descriptions: the "values" property that pairs each choice of an
// integer (or double) setting with its label. A table is a function-local static of the
// describing function, built on the first description of its node kind and shared by every
// node of that kind on every device; the property holds only a count and a pointer into it.
//
//   static const NodeOptionTable table{{"Internal clock", 0}, {"External clock", 1}};
//   setOptions(node, table);
//
// Ownership: the table owns its entries and lives until the process ends; the property is
//   a view that never owns them.
// Thread-safety: a function-local static is built exactly once, also when several device
//   threads describe their first node of a kind at the same time (the others wait); a build
//   that throws is retried by the next description. Built tables are read-only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "tree/tree_node.h"

namespace trlab {

// One entry as written in a describing function: label, value and, for bit-coded tables,
// the bit's key ("b0", "b1", ...; empty in plain enumerations).
struct NodeOptionEntry {
    std::string text;
    std::int64_t value = 0;
    std::string key;
};

// A bit-coded entry: key "b" + bit, value 2^bit.
NodeOptionEntry bitOption(std::string text, unsigned bit);

struct NodeOptionSpec;

class NodeOptionTable {
  public:
    NodeOptionTable(std::initializer_list<NodeOptionEntry> entries);
    // From the constexpr options of a node table (nodegroups/node_table.h).
    explicit NodeOptionTable(std::span<const NodeOptionSpec> specs);
    NodeOptionTable(const NodeOptionTable&) = delete;
    NodeOptionTable& operator=(const NodeOptionTable&) = delete;

    NodeOptionList list() const;
    const std::vector<NodeOption>& entries() const { return entries_; }

  private:
    std::vector<NodeOption> entries_;
};

struct NodeDoubleOptionEntry {
    std::string text;
    double value = 0.0;
    std::string key;
};

class NodeDoubleOptionTable {
  public:
    NodeDoubleOptionTable(std::initializer_list<NodeDoubleOptionEntry> entries);
    NodeDoubleOptionTable(const NodeDoubleOptionTable&) = delete;
    NodeDoubleOptionTable& operator=(const NodeDoubleOptionTable&) = delete;

    NodeDoubleOptionList list() const;
    const std::vector<NodeDoubleOption>& entries() const { return entries_; }

  private:
    std::vector<NodeDoubleOption> entries_;
};

// Stores the table's view under "values", replacing an earlier value of that key.
void setOptions(TreeNode& node, const NodeOptionTable& table);
void setOptions(TreeNode& node, const NodeDoubleOptionTable& table);

}  // namespace trlab
