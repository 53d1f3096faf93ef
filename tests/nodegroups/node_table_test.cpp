// Node tables: rows become described nodes and endpoints in the register map, levels nest.
#include "nodegroups/node_table.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "device/bringup/group_roots.h"
#include "foundations/qx_exception.h"
#include "nodegroups/group_fixture.h"

namespace trlab::testing {
namespace {

// Walks a small table of rows through buildNodeRows and checks the tree, the properties and the
// register placement that come out. The fixture's walk puts one feature item into the feature map,
// opens the group under the tree lock and builds kRows at a chosen register instance. The tests
// then follow the result two ways: through the returned BuiltNodeRow list, which has the order of
// the table, and by path through findNode. The last test feeds tables that break a rule and
// expects an exception.
constexpr std::uint32_t kBase = 0x4000;
// clang-format off
constexpr NodeOptionSpec kSwitch[] = {{"Off", 0}, {"On", 1, "b0"}};

// The rows are picked to differ in what they leave out: a unit without an endpoint, ENABLE with an
// option table and a register range, LEVEL with an endpoint but no range, SUB with neither text
// nor endpoint, and LEAF one level deeper. Order numbers differ from the row order on purpose of
// comparison: ENABLE comes first but has order 2, LEVEL follows with order 1.
constexpr NodeRow kRows[] = {
    {.level = 0, .naming = NodeNaming::kInstance, .order = 1, .kind = 900,
     .shortText = "One unit."},
    {.level = 1, .name = "ENABLE", .order = 2, .kind = 901, .setting = true, .read = "integer",
     .write = "integer", .unit = "Boolean", .defaultValue = intValue(0),
     .options = &optionTable<kSwitch>, .shortText = "Enables it.", .endpoint = true,
     .bytes = 4, .range = 0, .offset = 4, .size = 4},
    {.level = 1, .name = "LEVEL", .order = 1, .kind = 902, .read = "double", .unit = "V",
     .precision = intValue(6), .defaultValue = doubleValue(1.5), .from = intValue(-1),
     .to = doubleValue(2.0), .shortText = "Level.", .detailed = "In volts.", .endpoint = true,
     .bytes = 8},
    {.level = 1, .name = "SUB", .order = 3, .kind = 903},
    {.level = 2, .name = "LEAF", .order = 1, .kind = 904, .endpoint = true, .bytes = 4,
     .range = 0, .offset = 8, .size = 4},
};
// clang-format on

class NodeTableTest : public GroupFixture {
  protected:
    // Instance selects the register instance that endpoint rows are placed at, and itemCount is
    // how many feature items the rows may refer to by their range index. The tree lock is held
    // until the function returns, so a caller can take it again afterwards.
    std::vector<BuiltNodeRow> walk(std::span<const NodeRow> rows, int instance,
                                   std::uint32_t itemCount = 1) {
        // The item is kept in the fixture, so a test that walks several tables enters the feature
        // into the map once.
        if (item == nullptr) {
            EXPECT_EQ(FeatureMapInsert(&device.deviceState->featureMap, kBase, 2, 16, 16,
                                       "UNITS   ", &item),
                      QX_SUCCESS);
        }
        DispatcherTreeLocker locker(device.deviceState->tree);
        DeviceStateNodeGroup* group =
            DeviceStateGetNodeGroup<NodeDefs::KT5::Demods>(device, locker.getTree()->node);
        groupRoot = group->root;
        return buildNodeRows(device, group, group->root, rows, &item, itemCount, instance);
    }

    FeatureItem* item = nullptr;
};

TEST_F(NodeTableTest, RowsBecomeDescribedNodesNestedByLevel) {
    const std::vector<BuiltNodeRow> built = walk(kRows, 1);
    ASSERT_EQ(built.size(), 5u);
    // The rows are walked for register instance 1, yet the node is named 0: the name does not
    // follow the instance argument.
    EXPECT_EQ(built[0].node->name(), "0");
    EXPECT_EQ(built[0].node->kind(), 900);
    EXPECT_FALSE(built[0].ep);
    EXPECT_EQ(built[0].node->properties().size(), 1u);
    // LEAF at level 2 hangs under SUB, the nearest row above it at level 1, while SUB itself goes
    // back up to the unit at level 0.
    EXPECT_EQ(built[4].node->parent(), built[3].node);
    EXPECT_EQ(built[3].node->parent(), built[0].node);

    const TreeNode& enable = *findNode(device, "DEMODS/0/ENABLE");
    EXPECT_EQ(enable.orderIndex(), 2);
    EXPECT_EQ(enable.kind(), 901);
    EXPECT_EQ(std::get<bool>(*enable.property("setting")), true);
    EXPECT_EQ(std::get<std::int64_t>(*enable.property("default")), 0);
    // Fields a row leaves out give no property at all, rather than one with an empty or zero
    // value.
    EXPECT_EQ(enable.property("precision"), nullptr);
    EXPECT_EQ(enable.property("detailed"), nullptr);
    const auto options = std::get<NodeOptionList>(*enable.property("values"));
    ASSERT_EQ(options.count, 2u);
    EXPECT_EQ(options.first[1].text, "On");
    EXPECT_EQ(options.first[1].key, "b0");

    const TreeNode& level = *findNode(device, "DEMODS/0/LEVEL");
    EXPECT_EQ(level.property("setting"), nullptr);
    EXPECT_EQ(level.property("write"), nullptr);
    EXPECT_EQ(std::get<double>(*level.property("default")), 1.5);
    // The number's type survives the table: from was written with intValue and to with
    // doubleValue, and std::get throws if the property holds the other alternative.
    EXPECT_EQ(std::get<std::int64_t>(*level.property("from")), -1);
    EXPECT_EQ(std::get<double>(*level.property("to")), 2.0);
    EXPECT_EQ(std::get<std::string>(*level.property("detailed")), "In volts.");
    EXPECT_EQ(level.endpoint()->precision, 6);
}

TEST_F(NodeTableTest, EndpointRowsArePlacedAtTheInstanceOfTheirRange) {
    const std::vector<BuiltNodeRow> built = walk(kRows, 1);
    EXPECT_EQ(built[1].ep->bytes.size(), 4u);
    EXPECT_EQ(built[1].ep->instance, 1);
    EXPECT_EQ(built[1].ep->offset, 4);
    EXPECT_GE(built[1].ep->row, 0);
    // LEVEL names no range, so it has no row in the register map, but it still gets its 8 bytes of
    // storage.
    EXPECT_EQ(built[2].ep->row, -1);
    EXPECT_EQ(built[2].ep->bytes.size(), 8u);

    std::vector<std::uint8_t> seen;
    // Replacing the handler shows which endpoint a delivery reaches. The lambda refers to the
    // local vector, so it must not be called after the test body ends.
    built[4].ep->updateData = [&seen](impl::DeviceCore&, const DeviceStateEPNodePtr&,
                                      const std::uint8_t* data, std::uint32_t length) {
        seen.assign(data, data + length);
        return QX_SUCCESS;
    };
    const std::uint8_t word[4] = {1, 2, 3, 4};
    // Instance 1 starts 16 bytes after the base and LEAF lies at offset 8, so the address is
    // 0x4000 + 16 + 8 = 0x4018.
    ASSERT_EQ(DeviceStateUpdateRegisters(device, kBase + 16 + 8, 4, word), QX_SUCCESS);
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST_F(NodeTableTest, TwoWalksShareOneOptionTable) {
    walk(kRows, 0);
    DispatcherTreeLocker locker(device.deviceState->tree);
    const NodeRow* enableRow = &kRows[1];
    auto second = std::make_shared<TreeNode>();
    describeNodeRow(*second, *enableRow);
    // Comparing the first pointers, not the entries, proves that both nodes refer to the same
    // table in memory.
    EXPECT_EQ(
        std::get<NodeOptionList>(*second->property("values")).first,
        std::get<NodeOptionList>(*findNode(device, "DEMODS/0/ENABLE")->property("values")).first);
}

TEST_F(NodeTableTest, FaultyTablesThrow) {
    // The first row is already at level 1, so there is no level 0 node to hang it under.
    constexpr NodeRow skipping[] = {{.level = 1, .name = "X", .kind = 905}};
    EXPECT_THROW(walk(skipping, 0), QXException);
    // Range 1 asks for a second feature item, but walk passes one, so index 0 is the last valid
    // range.
    constexpr NodeRow noRange[] = {
        {.level = 0, .name = "Y", .kind = 906, .endpoint = true, .bytes = 4, .range = 1}};
    EXPECT_THROW(walk(noRange, 0), QXException);
    // The table itself is in order here; the instance is at fault, since the item was inserted
    // with 2 instances and 5 is asked for.
    constexpr NodeRow badInstance[] = {
        {.level = 0, .name = "Z", .kind = 907, .endpoint = true, .bytes = 4, .range = 0}};
    EXPECT_THROW(walk(badInstance, 5), QXException);
}

}  // namespace
}  // namespace trlab::testing
