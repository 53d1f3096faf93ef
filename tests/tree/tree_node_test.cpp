/*
 * Pins down how tree nodes get their names, keep their children in order, store typed properties
 * and are built from definition types. A name is derived from a base and an optional number, and
 * the setters decide which of the two is used; adding an unnamed child to a parent numbers it by
 * position. Removal works on the parent's list alone, so numbers and parent links of nodes outlive
 * it.
 */
#include "tree/tree_node.h"

#include <gtest/gtest.h>

#include "foundations/qx_exception.h"
#include "tree/dispatch_node_defs.h"
#include "tree/node_definition.h"

namespace trlab {
namespace {

TEST(TreeNode, NameIsRebuiltFromBaseNumberAndNumbering) {
    TreeNode node;
    EXPECT_EQ(node.name(), "");  // a fresh node stays unnamed until a setter runs
    node.setName("");
    EXPECT_EQ(node.name(), "");  // same base, not numbered: nothing rebuilt
    // Setting a number switches numbering on, and the prefix setter keeps it, giving DEV1234.
    // setName switches it off again, so the same base then stands alone.
    node.setNumber(1234);
    EXPECT_EQ(node.name(), "1234");
    node.setNamePrefix("DEV");
    EXPECT_EQ(node.name(), "DEV1234");
    node.setName("DEV");
    EXPECT_EQ(node.name(), "DEV");
    EXPECT_FALSE(node.numbered());
    TreeNode unset;
    // Unlike setName with an empty string, the prefix setter rebuilds the name even for an empty
    // base. The number was never set and prints as the largest 32-bit unsigned value.
    unset.setNamePrefix("");
    EXPECT_EQ(unset.name(), "4294967295");
}

TEST(TreeNode, AddChildNumbersByPositionAndSetNumberRenames) {
    auto parent = std::make_shared<TreeNode>();
    TreeNode::addChild(parent, std::make_shared<TreeNode>());
    TreeNode::addChild(parent, std::make_shared<TreeNode>());
    // Two children are already there, so the third gets number 2.
    auto third = TreeNode::addChild(parent, std::make_shared<TreeNode>());
    EXPECT_EQ(third->name(), "2");
    EXPECT_EQ(third->parent(), parent);
    third->setNumber(7);
    EXPECT_EQ(third->name(), "7");
    // Numbers stay when siblings go.
    parent->removeChild(parent->childAt(0));
    // The node moved from position 2 to 1 but keeps its 7; position counts only at the time of
    // adding.
    EXPECT_EQ(parent->childAt(1)->name(), "7");
}

TEST(TreeNode, StableSortByOrderIndex) {
    auto parent = std::make_shared<TreeNode>();
    // Sorted, these give -1, 0, 2, 2. The two nodes with 2 must keep the order in which they were
    // added, so added[0] comes before added[2].
    const int orders[] = {2, -1, 2, 0};
    std::vector<std::shared_ptr<TreeNode>> added;
    for (int order : orders) {
        auto child = std::make_shared<TreeNode>();
        child->setOrderIndex(order);
        added.push_back(TreeNode::addChild(parent, child));
    }
    parent->sortChildren();
    EXPECT_EQ(parent->childAt(0), added[1]);
    EXPECT_EQ(parent->childAt(1), added[3]);
    EXPECT_EQ(parent->childAt(2), added[0]);
    EXPECT_EQ(parent->childAt(3), added[2]);
}

TEST(TreeNode, ChildAccessErrors) {
    auto parent = std::make_shared<TreeNode>();
    auto child = TreeNode::addChild(parent, std::make_shared<TreeNode>());
    EXPECT_THROW(parent->childAt(1), QXOutOfRangeException);
    EXPECT_THROW(parent->removeChild(std::make_shared<TreeNode>()), QXNotFoundException);
    child->removeChildren();  // a leaf: nothing happens
    parent->removeChildren();
    EXPECT_EQ(parent->childCount(), 0u);
    // A non-null parent therefore does not prove that the node is still among that parent's
    // children.
    EXPECT_EQ(child->parent(), parent);  // the removed node itself is not touched
}

TEST(TreeNode, PropertiesReplaceAndLookUp) {
    TreeNode node;
    node.setProperty("precision", std::int64_t{8});
    node.setProperty("precision", 2.5);
    ASSERT_NE(node.property("precision"), nullptr);
    // Index 1 is the double alternative: the second call replaced both the value and the type of
    // the integer stored first.
    EXPECT_EQ(node.property("precision")->index(), 1u);
    node.setProperty("short", "text");
    // A string literal has to be stored as a string; std::get throws if the property holds another
    // alternative, such as bool.
    EXPECT_EQ(std::get<std::string>(*node.property("short")), "text");
    EXPECT_EQ(node.property("absent"), nullptr);
}

TEST(NodeDefinition, DebugNodesAndDeviceRootAreBuiltFromTheirDefinitions) {
    auto parent = std::make_shared<TreeNode>();
    auto level = addTreeNode<NodeDefs::Debug::Level>(parent);
    auto out = addTreeNode<NodeDefs::Debug::Out>(parent);
    EXPECT_EQ(level->name(), "LEVEL");
    EXPECT_EQ(level->kind(), 14);
    EXPECT_EQ(level->orderIndex(), 1);
    EXPECT_EQ(std::get<bool>(*level->property("nolist")), true);
    EXPECT_EQ(std::get<std::int64_t>(*level->property("to")), 3);
    EXPECT_EQ(out->name(), "OUT");
    EXPECT_EQ(std::get<std::string>(*out->property("stream")), "byte array");

    auto device = makeTreeNode<NodeDefs::KT5::DeviceRoot>();
    // The definition supplies only the DEV prefix; the name is complete once the number is set.
    device->setNumber(1234);
    EXPECT_EQ(device->name(), "DEV1234");
    EXPECT_EQ(device->kind(), 17);

    auto root = makeTreeNode<NodeDefs::Root>();
    EXPECT_EQ(root->name(), "");
    EXPECT_EQ(root->kind(), 1);
}

}  // namespace
}  // namespace trlab
