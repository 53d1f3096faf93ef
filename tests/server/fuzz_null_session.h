// A session for the fuzz targets that takes every write and switch request and drops them,
// and a small tree for the inputs to name.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "foundations/buffer_fifo.h"
#include "server/session/client_interface.h"
#include "tree/dispatcher_tree.h"
#include "tree/subscriber.h"
#include "tree/subscriptions.h"
#include "tree/tree_node.h"

namespace trlab::fuzz {

// A small device tree the inputs can name (DEV7/A/{0,1}/{X,Y} and DEV7/B, all leaves with
// endpoints), built once per process; drain() empties its input FIFO after each input.
class FuzzTree {
  public:
    static FuzzTree& instance() {
        static FuzzTree tree;
        return tree;
    }
    void drain() {
        for (;;) {
            QXFifo::DataAccessor<QXFifo::ReaderPolicy> m(input_.get(), 0);
            if (!m.isValid()) {
                return;
            }
            m.commit();
        }
    }

  private:
    FuzzTree() {
        DispatcherTreeCreator creator(7, output_, input_);
        const auto tree = creator.getTree();
        auto add = [&](const std::shared_ptr<TreeNode>& parent, const char* name) {
            auto node = std::make_shared<TreeNode>();
            if (name != nullptr) {
                node->setName(name);
            }
            return TreeNode::addChild(parent, node);
        };
        auto a = add(creator.getNode(), "A");
        for (int i = 0; i < 2; ++i) {
            auto instance = add(a, nullptr);
            for (const char* leaf : {"X", "Y"}) {
                DispatcherTreeAddEndpoint(tree, add(instance, leaf), 0, nullptr);
            }
        }
        auto b = add(creator.getNode(), "B");
        b->setProperty("setting", true);
        DispatcherTreeAddEndpoint(tree, b, 0, nullptr);
    }

    std::shared_ptr<BufferFifo<128, 65536>> output_ = std::make_shared<BufferFifo<128, 65536>>();
    std::shared_ptr<BufferFifo<128, 65536>> input_ = std::make_shared<BufferFifo<128, 65536>>();
};

class NullSession : public SessionActionsInterface {
  public:
    int getInterfaceType() override { return 1; }
    void setInterface(int, bool) override {}
    void stop() override {}
    void write(const std::uint8_t*, std::uint32_t length, int) override { written += length; }
    bool tryWrite(const std::uint8_t*, std::uint32_t length, int) override {
        written += length;
        return true;
    }
    Subscriber* getSubscriber() override { return &subscriber; }

    Subscriber subscriber;
    std::size_t written = 0;
};

// Cuts the input into receive blocks: the first byte chooses the block size (1..256), so
// the fuzzer explores lines and messages split at every place.
template <class Feed>
void feedInBlocks(const std::uint8_t* data, std::size_t size, Feed feed) {
    if (size == 0) {
        return;
    }
    const std::size_t block = static_cast<std::size_t>(data[0]) + 1;
    for (std::size_t pos = 1; pos < size; pos += block) {
        feed(data + pos, std::min(block, size - pos));
    }
}

}  // namespace trlab::fuzz
