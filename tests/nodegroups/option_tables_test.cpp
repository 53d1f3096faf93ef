// Option tables: built once per process, shared by every node of a kind.
#include "nodegroups/option_tables.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace trlab {
namespace {

// Checks that option tables are shared between nodes and outlive them. describeFlags builds its
// table in a function-local static and hands it to setOptions; the node's "values" property then
// holds a pointer and a count into that table. The counter rises inside the initializer, so it
// tells how often the table was built in the process, whichever test calls describeFlags first.
std::atomic<int> builds{0};

// A describing function as the node groups write them.
void describeFlags(TreeNode& node) {
    // The language runs this initializer once even when several threads arrive together; the
    // others wait for it. Static storage also matters because nodes keep pointers into the table.
    static const NodeOptionTable table = [] {
        builds.fetch_add(1);
        return NodeOptionTable{bitOption("first", 0), bitOption("second", 1), bitOption("far", 12),
                               bitOption("farther", 20)};
    }();
    setOptions(node, table);
}

TEST(OptionTablesTest, BitCodedEntriesKeepTheirOrderAndGaps) {
    TreeNode node;
    describeFlags(node);
    auto list = std::get<NodeOptionList>(*node.property("values"));
    ASSERT_EQ(list.count, 4u);
    EXPECT_EQ(list.first[0].key, "b0");
    EXPECT_EQ(list.first[0].value, 1);
    EXPECT_EQ(list.first[1].value, 2);
    EXPECT_EQ(list.first[2].key, "b12");
    EXPECT_EQ(list.first[3].key, "b20");
    // Value and key both come from the bit number: bit 20 gives key b20 and value 1 << 20 =
    // 1048576, with the skipped bits leaving no entries.
    EXPECT_EQ(list.first[3].value, 1 << 20);
}

TEST(OptionTablesTest, BuiltOnceWhenManyThreadsDescribeAtOnce) {
    std::vector<NodeOptionList> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&seen, i] {
            TreeNode node;
            describeFlags(node);
            // Each thread writes its own element of a vector sized beforehand, so no lock is
            // needed. The copied list stays valid after the thread's node is gone, as it points
            // into the static table.
            seen[i] = std::get<NodeOptionList>(*node.property("values"));
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(builds.load(), 1);
    for (const NodeOptionList& list : seen) {
        EXPECT_EQ(list.first, seen[0].first);
        EXPECT_EQ(list.count, 4u);
    }
}

TEST(OptionTablesTest, OverwritingOrDroppingANodeLeavesTheTableUsable) {
    auto a = std::make_shared<TreeNode>();
    auto b = std::make_shared<TreeNode>();
    describeFlags(*a);
    describeFlags(*b);
    // Replacing the property on one node and then destroying that node must not touch the table
    // the other node still points to.
    a->setProperty("values", NodeProperty(std::int64_t{1}));
    a.reset();
    auto list = std::get<NodeOptionList>(*b->property("values"));
    EXPECT_EQ(list.first[1].text, "second");
}

TEST(OptionTablesTest, DoubleTablesHoldRealValues) {
    static const NodeDoubleOptionTable table{{"1.5 V", 1.5}, {"10 V", 10.0}};
    TreeNode node;
    setOptions(node, table);
    auto list = std::get<NodeDoubleOptionList>(*node.property("values"));
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(list.first[1].value, 10.0);
    EXPECT_TRUE(list.first[1].key.empty());
}

}  // namespace
}  // namespace trlab
