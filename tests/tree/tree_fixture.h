// A small device tree for the dispatch tests:
//   DEV<serial>/DEMODS/{0,1}/{RATE (precision 2), ORDER, SAMPLE (stream, value type 3)}
//   DEV<serial>/SIGINS/0/RANGE
// with small input and output FIFOs, and helpers for a sender that meets a full input FIFO. Trees
// made here are removed when the test ends, so the process-wide dispatch state is left as it was
// found.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundations/buffer_fifo.h"
#include "tree/command_messages.h"
#include "tree/dispatch_state.h"
#include "tree/dispatcher_tree.h"
#include "tree/subscriptions.h"
#include "tree/tree_node.h"
#include "tree/value_record.h"

namespace trlab::test {

using SmallFifo = BufferFifo<128, 65536>;

struct TestDevice {
    std::shared_ptr<SmallFifo> output = std::make_shared<SmallFifo>();
    std::shared_ptr<SmallFifo> input = std::make_shared<SmallFifo>();
    DispatcherTreePtr tree;
    std::map<std::string, std::shared_ptr<TreeNode>> nodes;  // by path below the device node

    const std::shared_ptr<TreeNode>& node(const std::string& path) const { return nodes.at(path); }
    std::int32_t epId(const std::string& path) const { return node(path)->endpoint()->id; }
};

// Fills the device's input FIFO to its last descriptor with gets that no session sent.
inline void fillInput(TestDevice& device) {
    std::uint8_t get[kNodeActionHeaderSize] = {};
    writeLE<std::uint32_t>(get, NODE_ACTION_GET_VALUE);
    writeLE<std::uint16_t>(get + 6, kNoRequester);
    for (;;) {
        QXFifo::DataAccessor<QXFifo::WriterPolicy> writer(device.input.get(), sizeof get);
        if (!writer.isValid()) {
            return;
        }
        writer.commit(get, sizeof get);
    }
}

// True once a sender waits at `tree` for room; false when none does within 30 s (the test
// then fails instead of hanging).
inline bool aSenderWaits(const DispatcherTree& tree) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (tree.inputRoomWaiters.load() == 0) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

inline std::shared_ptr<TreeNode> addPlainNode(const std::shared_ptr<TreeNode>& parent,
                                              const std::string& base, std::int32_t order = 0) {
    auto node = std::make_shared<TreeNode>();
    node->setName(base);
    node->setOrderIndex(order);
    return TreeNode::addChild(parent, node);
}

inline std::shared_ptr<TreeNode> addInstanceNode(const std::shared_ptr<TreeNode>& parent) {
    return TreeNode::addChild(parent, std::make_shared<TreeNode>());
}

class TreeFixture : public ::testing::Test {
  protected:
    TestDevice& makeDevice(std::int32_t serial, int demods = 2) {
        devices_.push_back(std::make_unique<TestDevice>());
        TestDevice& device = *devices_.back();
        DispatcherTreeCreator creator(serial, device.output, device.input);
        device.tree = creator.getTree();
        auto root = creator.getNode();
        auto demodsNode = addPlainNode(root, "DEMODS", 1);
        device.nodes["DEMODS"] = demodsNode;
        for (int i = 0; i < demods; ++i) {
            auto instance = addInstanceNode(demodsNode);
            const std::string prefix = "DEMODS/" + std::to_string(i) + "/";
            device.nodes[prefix.substr(0, prefix.size() - 1)] = instance;
            auto rate = addPlainNode(instance, "RATE");
            DispatcherTreeAddEndpoint(device.tree, rate, 2, nullptr);
            device.nodes[prefix + "RATE"] = rate;
            auto order = addPlainNode(instance, "ORDER");
            DispatcherTreeAddEndpoint(device.tree, order, 0, nullptr);
            device.nodes[prefix + "ORDER"] = order;
            auto sample = addPlainNode(instance, "SAMPLE");
            std::int32_t id = -1;
            DispatcherTreeAddEndpoint(device.tree, sample, 0, &id);
            DispatcherTreeBufferEndpoint(device.tree, id, QX_VALUE_TYPE_DEMOD_SAMPLE);
            device.nodes[prefix + "SAMPLE"] = sample;
        }
        auto sigins = addPlainNode(root, "SIGINS", 2);
        device.nodes["SIGINS"] = sigins;
        auto sigin = addInstanceNode(sigins);
        device.nodes["SIGINS/0"] = sigin;
        auto range = addPlainNode(sigin, "RANGE");
        DispatcherTreeAddEndpoint(device.tree, range, 0, nullptr);
        device.nodes["SIGINS/0/RANGE"] = range;
        return device;
    }

    void TearDown() override {
        // A test that had changes posted to a dispatcher it plays applies what is left.
        DispatcherStopTakingSubscriptionChanges();
        // The records themselves may have gone with the test's body: they are taken off by
        // address, as DispatcherRemoveSubscriber would, without being looked at.
        {
            std::lock_guard trees(treesLock());
            auto& subscribed = dispatchState().subscribedEndpoints;
            for (Subscriber* subscriber : subscribers_) {
                const auto tracked = subscribed.find(subscriber);
                if (tracked == subscribed.end()) {
                    continue;
                }
                for (const auto& [address, endpoint] : tracked->second) {
                    if (EndpointPtr held = endpoint.lock()) {
                        held->subscribers.remove(subscriber);
                    }
                }
                subscribed.erase(tracked);
            }
        }
        {
            std::lock_guard list(dispatchState().subscriberListLock);
            for (Subscriber* subscriber : subscribers_) {
                DispatcherUnlistSubscriber(subscriber);
            }
        }
        subscribers_.clear();
        for (auto& device : devices_) {
            DispatcherTreeRemover remover(device->tree);
        }
        devices_.clear();
        dispatchState().subscriptionTimeout = treeLockTimeout;
        dispatchState().subscriptionClock = [] { return std::chrono::steady_clock::now(); };
    }

    // Lists the subscriber and takes it off every endpoint and list at the end of the test.
    void addSubscriber(Subscriber* subscriber) {
        DispatcherAddSubscriber(subscriber);
        subscribers_.push_back(subscriber);
    }

    // The dispatcher's side of posted subscription changes, as its thread does: takes them
    // from now on; runs one pass's worth of them (true while some are left); waits until
    // `count` are posted (false after 30 s: the test then fails, not hangs).
    static void takeChanges() { DispatcherTakeSubscriptionChanges(); }
    static bool applyChanges() {
        std::vector<SubscriptionChangePtr> letGo;
        bool left = false;
        {
            treesLock().lockForPass();
            const std::lock_guard trees(treesLock(), std::adopt_lock);
            left = DispatcherApplySubscriptionChanges(letGo);
        }
        return left;
    }
    static std::size_t postedChanges() {
        auto& queue = dispatchState().subscriptionChanges;
        std::lock_guard guard(queue.lock);
        return queue.pending.size();
    }
    // Waits until `holds` is true (false after 30 s: the test then fails, not hangs).
    template <typename Condition>
    static bool until(Condition holds) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!holds()) {
            if (std::chrono::steady_clock::now() > limit) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }
    static bool untilPosted(std::size_t count) {
        return until([count] { return postedChanges() == count; });
    }

    // Makes the subscriptions' clock one the test steps (before anything is posted).
    void stepSubscriptionClockByHand() {
        dispatchState().subscriptionClock = [time = subscriptionTime_] {
            return std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(time->load()));
        };
    }
    // Steps that clock past the deadline of every change posted so far and wakes their
    // posters.
    void passSubscriptionDeadlines() {
        const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            dispatchState().subscriptionTimeout + std::chrono::seconds(1));
        subscriptionTime_->fetch_add(step.count());
        auto& queue = dispatchState().subscriptionChanges;
        std::lock_guard guard(queue.lock);
        for (const auto& change : queue.pending) {
            change->settled.notify_all();
        }
    }
    // Waits until the poster of every posted change has given it up.
    static bool untilGivenUp() {
        return until([] {
            auto& queue = dispatchState().subscriptionChanges;
            std::lock_guard guard(queue.lock);
            return std::all_of(queue.pending.begin(), queue.pending.end(),
                               [](const auto& change) { return change->cancelled; });
        });
    }

    std::vector<std::unique_ptr<TestDevice>> devices_;
    std::vector<Subscriber*> subscribers_;
    std::shared_ptr<std::atomic<std::int64_t>> subscriptionTime_ =
        std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace trlab::test
