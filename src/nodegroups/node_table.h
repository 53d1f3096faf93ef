// nodegroups/: what every node group shares (node tables, option tables, the refresh of groups with
// nothing to refresh, encoded-word callbacks, sibling links); each subsystem's groups lie in a
// folder below.
//
// Node groups written as data: one constexpr row per node, giving its name, order index,
// NodeKind id, description properties and (for endpoints) its place in the register map, and
// the walker that makes tree nodes and endpoints from the rows. A group's file lists its whole
// tree as one table, e.g.
//
//   constexpr NodeOptionSpec kSwitchOptions[] = {{"Off", 0}, {"On", 1}};
//   constexpr NodeRow kFooRows[] = {
//       {.level = 0, .naming = NodeNaming::kInstance, .order = 1, .kind = 400,
//        .shortText = "One foo."},
//       {.level = 1, .name = "ENABLE", .order = 1, .kind = 401, .setting = true,
//        .read = "integer", .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
//        .options = &optionTable<kSwitchOptions>,
//        .shortText = "Enables the foo.", .bytes = 4, .range = 0, .offset = 0, .size = 4},
//   };
//
// and its builder walks it (buildNodeRows) and then installs the callbacks on the endpoints
// it gets back. Levels form the tree: a row hangs below the nearest row above it of one level
// less (level 0 rows below the parent the walk starts at).
//
// Ownership: rows and option specs are static constants; the option tables made from them are
//   function-local statics that live until the process ends (see option_tables.h); the walker's
//   nodes belong to the tree they are added to, the endpoint nodes to the device state.
// Lifetime: rows are compile-time data; built nodes live with the device's tree.
// Thread-safety: describing touches only the node described; the walk runs on the device's
//   loop thread under the device tree's lock, as every endpoint creation must.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "device/device_core.h"
#include "device/state/device_state.h"
#include "device/state/ep_node.h"
#include "device/state/feature_map.h"
#include "nodegroups/option_tables.h"
#include "tree/node_definition.h"
#include "tree/tree_node.h"

namespace trlab {

// A "precision", "default", "from" or "to" entry: absent, an integer or a double.
struct NodeNumber {
    enum Type : std::uint8_t { kAbsent, kInteger, kDouble };
    Type type = kAbsent;
    std::int64_t integer = 0;
    double real = 0.0;
};

constexpr NodeNumber intValue(std::int64_t value) {
    return NodeNumber{NodeNumber::kInteger, value, 0.0};
}
constexpr NodeNumber doubleValue(double value) {
    return NodeNumber{NodeNumber::kDouble, 0, value};
}

// One option as written in a table: label, value and, for bit-coded tables, the bit's key.
struct NodeOptionSpec {
    const char* text = "";
    std::int64_t value = 0;
    const char* key = "";
};

// The process-wide option table of a constexpr option array, built on its first use and shared by
// every node whose row names it.
template <const auto& Specs>
const NodeOptionTable& optionTable() {
    static const NodeOptionTable table{std::span<const NodeOptionSpec>(Specs)};
    return table;
}

// Where no row's endpoint lies in the register map.
inline constexpr int kNoRange = -1;

// One node of a group's table. Pointers left null and numbers left absent set no property.
struct NodeRow {
    int level = 0;
    const char* name = nullptr;  // plain name; kInstance nodes leave it null
    NodeNaming naming = NodeNaming::kPlain;
    std::int32_t order = 0;
    NodeKind_enum kind = kNodeKindUnset;

    // Description properties.
    bool setting = false;  // "setting" = true when set; absent otherwise
    const char* read = nullptr;
    const char* write = nullptr;
    const char* stream = nullptr;
    const char* unit = nullptr;
    NodeNumber precision{};
    NodeNumber defaultValue{};
    NodeNumber from{};
    NodeNumber to{};
    const NodeOptionTable& (*options)() = nullptr;
    const char* shortText = nullptr;
    const char* detailed = nullptr;
    // A key no column above has (rare); runs after the columns.
    void (*describeMore)(TreeNode& node) = nullptr;

    // Endpoint: a row with `endpoint` set becomes an endpoint with a register shadow of `bytes`
    // bytes, fed from `size` bytes at `offset` of instance `instance` x `instancesPerUnit` of
    // range `range` (kNoRange: not register-mapped), where `instance` is the unit the walk
    // builds.
    bool endpoint = false;
    std::uint32_t bytes = 0;
    int range = kNoRange;
    int offset = 0;
    int size = 0;
    int instancesPerUnit = 1;
};

// Writes the row's description properties into the node.
void describeNodeRow(TreeNode& node, const NodeRow& row);

// Makes the row's node (name, order index, NodeKind id, description) and appends it to parent.
std::shared_ptr<TreeNode> addNodeRow(const std::shared_ptr<TreeNode>& parent, const NodeRow& row);

// Makes the row's node under parent with an endpoint and its endpoint node, placed at
// `instance` x the row's instancesPerUnit of the row's range among `items` (`itemCount` of
// them), and named by `number` instead of its position when that is 0 or more. Throws as
// DeviceStateCreateEP ("Can't add subfeature.", "Can't register epnode.") and QXException
// "Node row has no such register range." for a range index not below itemCount.
DeviceStateEPNodePtr createNodeRowEP(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                     const std::shared_ptr<TreeNode>& parent, const NodeRow& row,
                                     FeatureItem* const* items, std::uint32_t itemCount,
                                     int instance, int number = -1);

// What the walk made of one row.
struct BuiltNodeRow {
    std::shared_ptr<TreeNode> node;
    DeviceStateEPNodePtr ep;  // empty for rows without endpoint
};

// Walks rows in order under parent: each row hangs below the last built row of one level less
// (level 0 below parent); endpoint rows are placed at `instance`. Returns one entry per row,
// in row order. Rows whose level skips one are a programming fault: QXException
// "Node row level skips a level.".
std::vector<BuiltNodeRow> buildNodeRows(impl::DeviceCore& device, DeviceStateNodeGroup* group,
                                        const std::shared_ptr<TreeNode>& parent,
                                        std::span<const NodeRow> rows, FeatureItem* const* items,
                                        std::uint32_t itemCount, int instance);

}  // namespace trlab
