/*
 * Exercises how endpoints are added to, buffered in and removed from a device's tree, and how
 * whole device nodes come and go under the tree root. The fixture builds each device, and the
 * tests then look at the state the calls share: the tree's endpoints, buffEps and nextEPId, and
 * the nodes' own endpoint pointers. Endpoint calls are made while a DispatcherTreeLocker is held,
 * except in the test that expects them to be refused without one.
 */
#include "tree/dispatcher_tree.h"

#include <gtest/gtest.h>

#include <future>

#include "foundations/qx_exception.h"
#include "tree/dispatch_state.h"
#include "tree_fixture.h"

namespace trlab::test {
namespace {

using DispatcherTreeTest = TreeFixture;

TEST_F(DispatcherTreeTest, EndpointIdsGrowAndAreNeverReused) {
    TestDevice& device = makeDevice(1234, 0);
    DispatcherTreeLocker locker(device.tree);
    auto a = addPlainNode(locker.getNode(), "A");
    auto b = addPlainNode(locker.getNode(), "B");
    auto c = addPlainNode(locker.getNode(), "C");
    std::int32_t idA = -1;
    std::int32_t idB = -1;
    std::int32_t idC = -1;
    // Read from the tree instead of assumed to be 0, because makeDevice has already registered an
    // endpoint for SIGINS/0/RANGE.
    const std::int32_t base = device.tree->nextEPId;
    DispatcherTreeAddEndpoint(device.tree, a, 3, &idA);
    DispatcherTreeAddEndpoint(device.tree, b, 0, &idB);
    EXPECT_EQ(idA, base);
    EXPECT_EQ(idB, base + 1);
    EXPECT_EQ(a->endpoint()->path, "/DEV1234/A");
    EXPECT_EQ(a->endpoint()->precision, 3);
    EXPECT_EQ(a->endpoint()->tree.lock(), device.tree);
    DispatcherTreeRemoveNodeChildren(device.tree, a);  // removes a's own endpoint
    EXPECT_EQ(a->endpoint(), nullptr);
    // With A's endpoint gone, its id stays retired: C gets base + 2, not the freed base.
    DispatcherTreeAddEndpoint(device.tree, c, 0, &idC);
    EXPECT_EQ(idC, base + 2);
    DispatcherTreeAddEndpoint(device.tree, a, 0, nullptr);  // a null outEPId reports nothing
    // B, C and the second endpoint of A are the other three; A's first one no longer counts.
    EXPECT_EQ(device.tree->endpoints.size(), 4u);           // with SIGINS/0/RANGE
}

TEST_F(DispatcherTreeTest, BufferingIsOncePerEndpointAndUnbufferingIsSafe) {
    TestDevice& device = makeDevice(1234, 0);
    DispatcherTreeLocker locker(device.tree);
    auto node = addPlainNode(locker.getNode(), "STREAM");
    std::int32_t id = -1;
    DispatcherTreeAddEndpoint(device.tree, node, 0, &id);
    auto first = DispatcherTreeBufferEndpoint(device.tree, id, QX_VALUE_TYPE_DOUBLE);
    // A second request hands back the same stream but still changes the value type, so the last
    // caller's type is the one kept.
    auto second = DispatcherTreeBufferEndpoint(device.tree, id, QX_VALUE_TYPE_DIO_SAMPLE);
    EXPECT_EQ(first, second);
    EXPECT_EQ(node->endpoint()->valueType, QX_VALUE_TYPE_DIO_SAMPLE);
    EXPECT_EQ(device.tree->buffEps.count(node->endpoint()), 1u);
    try {
        // nextEPId is the first id not yet handed out, which makes it the smallest value beyond
        // the range.
        DispatcherTreeBufferEndpoint(device.tree, device.tree->nextEPId, QX_VALUE_TYPE_DOUBLE);
        FAIL() << "no exception";
    } catch (const QXException& e) {
        EXPECT_STREQ(e.what(), "EndpointId out of range.");
        EXPECT_EQ(e.status(), 0x8000);
    }
    // A removed endpoint cannot be buffered; an inconsistent buffered set is reported.
    auto gone = addPlainNode(locker.getNode(), "GONE");
    std::int32_t goneId = -1;
    DispatcherTreeAddEndpoint(device.tree, gone, 0, &goneId);
    DispatcherTreeRemoveNodeChildren(device.tree, gone);
    // goneId lies below nextEPId, so it passes the range check and fails as not found instead.
    EXPECT_THROW(DispatcherTreeBufferEndpoint(device.tree, goneId, QX_VALUE_TYPE_DOUBLE),
                 QXNotFoundException);
    auto stray = std::make_shared<Endpoint>();
    stray->id = 999;
    // The flag claims buffering although the endpoint was never put in buffEps; that disagreement
    // is what raises the error.
    stray->buffered = true;
    try {
        DispatcherTreeUnbufferEndpoint(device.tree, stray);
        FAIL() << "no exception";
    } catch (const QXException& e) {
        EXPECT_STREQ(e.what(), "Tree not found in buffEps.");
    }

    auto plain = addPlainNode(locker.getNode(), "PLAIN");
    DispatcherTreeAddEndpoint(device.tree, plain, 0, nullptr);
    // An endpoint that was never buffered gives success, unlike the stray one above.
    EXPECT_EQ(DispatcherTreeUnbufferEndpoint(device.tree, plain->endpoint()), QX_SUCCESS);
    EXPECT_EQ(DispatcherTreeUnbufferEndpoint(device.tree, node->endpoint()), QX_SUCCESS);
    // Unbuffering has to undo three things together: the flag, the stream pointer and the
    // membership in buffEps.
    EXPECT_FALSE(node->endpoint()->buffered);
    EXPECT_EQ(node->endpoint()->stream, nullptr);
    EXPECT_EQ(device.tree->buffEps.count(node->endpoint()), 0u);
}

TEST_F(DispatcherTreeTest, RemoveNodeChildrenKeepsTheGroupNode) {
    TestDevice& device = makeDevice(1234, 2);
    auto demods = device.node("DEMODS");
    Subscriber subscriber;
    addSubscriber(&subscriber);
    DispatcherSubscribe(&subscriber, NodeSet{demods}, 1);
    DispatcherTreeLocker locker(device.tree);
    // Gives the group node an endpoint of its own, so the removal has to clear that one as well as
    // those of its descendants.
    DispatcherTreeAddEndpoint(device.tree, demods, 0, nullptr);
    // The copied shared pointer keeps the endpoint alive after its node is removed, so its
    // subscriber list can still be checked.
    const auto sample = device.node("DEMODS/0/SAMPLE")->endpoint();
    EXPECT_EQ(DispatcherTreeRemoveNodeChildren(device.tree, demods), QX_SUCCESS);
    EXPECT_EQ(demods->endpoint(), nullptr);
    EXPECT_EQ(demods->childCount(), 0u);
    EXPECT_EQ(demods->parent(), device.tree->node);
    EXPECT_TRUE(sample->subscribers.empty());
    EXPECT_EQ(device.tree->buffEps.size(), 0u);
    EXPECT_EQ(device.tree->endpoints.size(), 1u);  // SIGINS/0/RANGE
}

TEST_F(DispatcherTreeTest, DeviceNodesStandInSerialOrder) {
    // Serials are created as 4321, 0, 1234, so simply appending each new device would fail the
    // comparison below.
    makeDevice(4321, 0);
    makeDevice(0, 0);
    makeDevice(1234, 0);
    std::vector<std::string> names;
    for (const auto& child : treeRoot()->children()) {
        names.push_back(child->name());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"DEV0", "DEV1234", "DEV4321"}));
}

TEST_F(DispatcherTreeTest, RemoverDropsSubscriptionsAndTheDeviceNode) {
    TestDevice& device = makeDevice(1234, 1);
    Subscriber subscriber;
    addSubscriber(&subscriber);
    DispatcherSubscribe(&subscriber, NodeSet{device.tree->node}, 1);
    // Fetched before the removal, while the path can still be looked up; the subscription on the
    // device node must have reached this leaf.
    const auto rate = device.node("DEMODS/0/RATE")->endpoint();
    ASSERT_EQ(rate->subscribers.size(), 1u);
    { DispatcherTreeRemover remover(device.tree); }
    // The remover's scope has closed by now, so whatever its constructor and destructor do is
    // complete.
    EXPECT_TRUE(rate->subscribers.empty());
    EXPECT_TRUE(device.tree->endpoints.empty());
    EXPECT_EQ(dispatchState().dispatcherTrees.count(device.tree), 0u);
    for (const auto& child : treeRoot()->children()) {
        EXPECT_NE(child, device.tree->node);
    }
    devices_.clear();  // already removed
}

TEST_F(DispatcherTreeTest, EndpointOperationsWithoutALockThrow) {
    TestDevice& device = makeDevice(1234, 0);
    // Without a locker there is no locker.getNode() to add a child to, so a detached node is
    // passed; the lock error must win over anything else.
    auto node = std::make_shared<TreeNode>();
    try {
        DispatcherTreeAddEndpoint(device.tree, node, 0, nullptr);
        FAIL() << "no exception";
    } catch (const QXException& e) {
        EXPECT_STREQ(e.what(), "Not locked.");
    }
    EXPECT_THROW(DispatcherTreeBufferEndpoint(device.tree, 0, QX_VALUE_TYPE_DOUBLE), QXException);
    EXPECT_THROW(DispatcherTreeRemoveNodeChildren(device.tree, node), QXException);
}

TEST_F(DispatcherTreeTest, DebugNodesRegisterLevelAndBufferedOut) {
    TestDevice& device = makeDevice(0, 0);
    DispatcherTreeLocker locker(device.tree);
    auto debug = addPlainNode(locker.getNode(), "DEBUG");
    EXPECT_EQ(registerDebugNodes(device.tree, debug), 0);
    const auto& state = dispatchState();
    // Position matters here: child 0 is the level and child 1 the output. The output must already
    // carry the dispatch state's own stream, though the test itself never asks for buffering.
    EXPECT_EQ(debug->childAt(0)->endpoint()->id, state.debugLevelEPId);
    EXPECT_EQ(debug->childAt(1)->endpoint()->id, state.debugOutEPId);
    EXPECT_EQ(debug->childAt(1)->endpoint()->valueType, QX_VALUE_TYPE_BYTE_ARRAY);
    EXPECT_EQ(debug->childAt(1)->endpoint()->stream, state.debugOutStream);
}

}  // namespace
}  // namespace trlab::test
