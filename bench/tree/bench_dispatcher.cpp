// Dispatcher stream throughput: 64-byte records from one endpoint's stream buffer to 1, 10
// and 50 subscribers, for binary and ASCII sessions. Each subscriber's write function copies
// the block, as a session copies it into its write FIFO. Producing the records is not timed.
//
// A session that leaves: how long its subscriber record's removal holds the trees lock, which
// the dispatcher's pass waits for, with three instruments of 700 endpoints each and the
// session subscribed to one stream; as often as clients come and go.
//
// Subscription churn: one whole instrument of `endpoints` endpoints subscribed and unsubscribed
// again by `churners` sessions in turn, beside `others` sessions that stay subscribed; the
// changes are applied as the dispatcher applies them in its passes (the time per endpoint
// change is what every pass that applies changes spends before it routes records).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../support/copying_session.h"
#include "foundations/buffer_fifo.h"
#include "foundations/exception_carrier.h"
#include "tree/dispatch_state.h"
#include "tree/dispatcher.h"
#include "tree/dispatcher_tree.h"
#include "tree/subscriptions.h"

namespace {

using namespace trlab;

constexpr std::uint32_t kRecordSize = 64;
constexpr std::uint32_t kRecordsPerBlock = 8192;  // 512 KiB forwarded per pass

void BM_DispatcherStream(benchmark::State& state) {
    const auto subscriberCount = static_cast<int>(state.range(0));
    const auto interfaceType = static_cast<std::int32_t>(state.range(1));

    exception::ExceptionCarrier carrier;
    auto now = DispatcherTiming::Clock::time_point{};
    DispatcherTiming timing;
    timing.now = [&] { return now; };
    timing.sleep = [](std::chrono::microseconds) {};
    auto dispatcher = std::make_shared<impl::DispatcherImpl>("Dispatcher", carrier, timing);

    auto output = std::make_shared<BufferFifo<128, 65536>>();
    auto input = std::make_shared<BufferFifo<128, 65536>>();
    DispatcherTreePtr tree;
    std::shared_ptr<BufferFifoBase> stream;
    std::shared_ptr<TreeNode> sample;
    {
        DispatcherTreeCreator creator(4242, output, input);
        tree = creator.getTree();
        sample = std::make_shared<TreeNode>();
        sample->setName("SAMPLE");
        TreeNode::addChild(creator.getNode(), sample);
        std::int32_t id = -1;
        DispatcherTreeAddEndpoint(tree, sample, 0, &id);
        stream = DispatcherTreeBufferEndpoint(tree, id, QX_VALUE_TYPE_DEMOD_SAMPLE);
    }

    std::vector<std::unique_ptr<CopyingSession>> sessions;
    for (int i = 0; i < subscriberCount; ++i) {
        auto session = std::make_unique<CopyingSession>();
        session->subscriber.id = static_cast<std::uint16_t>(i + 1);
        session->subscriber.interfaceType = interfaceType;
        session->subscriber.context = session.get();
        session->subscriber.writeFunc = &copyWrite;
        session->subscriber.writePiece = &copyPiece;
        DispatcherAddSubscriber(&session->subscriber);
        DispatcherSubscribe(&session->subscriber, NodeSet{sample}, 1);
        sessions.push_back(std::move(session));
    }

    std::uint8_t record[kRecordSize] = {};
    std::uint64_t records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::uint32_t i = 0; i < kRecordsPerBlock; ++i) {
            QXFifo::DataAccessor<QXFifo::WriterPolicy> writer(stream.get(), kRecordSize);
            std::memcpy(record, &records, sizeof records);
            writer.commit(record, kRecordSize);
            ++records;
        }
        now += std::chrono::milliseconds(4);
        state.ResumeTiming();
        dispatcher->run();
    }
    if (stream->size() != 0) {
        state.SkipWithError("stream data left behind");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(records));
    state.SetBytesProcessed(static_cast<std::int64_t>(records * kRecordSize));

    for (auto& session : sessions) {
        DispatcherRemoveSubscriber(&session->subscriber);
    }
    DispatcherTreeRemover remover(tree);
}

BENCHMARK(BM_DispatcherStream)
    ->ArgNames({"subscribers", "interface"})
    ->Args({1, QX_INTERFACE_BINARY})
    ->Args({10, QX_INTERFACE_BINARY})
    ->Args({50, QX_INTERFACE_BINARY})
    ->Args({1, QX_INTERFACE_ASCII})
    ->Args({10, QX_INTERFACE_ASCII})
    ->Args({50, QX_INTERFACE_ASCII})
    ->Unit(benchmark::kMicrosecond);

void BM_SessionLeaves(benchmark::State& state) {
    const auto instruments = static_cast<int>(state.range(0));
    const auto endpointsEach = static_cast<int>(state.range(1));
    exception::ExceptionCarrier carrier;
    DispatcherTiming timing;
    timing.sleep = [](std::chrono::microseconds) {};
    auto dispatcher = std::make_shared<impl::DispatcherImpl>("Dispatcher", carrier, timing);

    std::vector<DispatcherTreePtr> trees;
    std::shared_ptr<TreeNode> stream;
    for (int i = 0; i < instruments; ++i) {
        DispatcherTreeCreator creator(5000 + i, std::make_shared<BufferFifo<128, 65536>>(),
                                      std::make_shared<BufferFifo<128, 65536>>());
        trees.push_back(creator.getTree());
        for (int e = 0; e < endpointsEach; ++e) {
            auto node = std::make_shared<TreeNode>();
            node->setName("NODE" + std::to_string(e));
            TreeNode::addChild(creator.getNode(), node);
            DispatcherTreeAddEndpoint(creator.getTree(), node, 0, nullptr);
            if (!stream) {
                stream = node;
            }
        }
    }
    CopyingSession session;
    session.subscriber.id = 1;
    session.subscriber.context = &session;
    session.subscriber.writeFunc = &copyWrite;
    for (auto _ : state) {
        state.PauseTiming();
        DispatcherAddSubscriber(&session.subscriber);
        DispatcherSubscribe(&session.subscriber, NodeSet{stream}, 1);
        state.ResumeTiming();
        DispatcherRemoveSubscriber(&session.subscriber);
    }
    if (!stream->endpoint()->subscribers.empty()) {
        state.SkipWithError("the record stayed");
    }
    for (const auto& tree : trees) {
        DispatcherTreeRemover remover(tree);
    }
}

BENCHMARK(BM_SessionLeaves)
    ->ArgNames({"instruments", "endpoints"})
    ->Args({3, 700})
    ->Unit(benchmark::kMicrosecond);

void BM_SubscriptionChurn(benchmark::State& state) {
    const auto endpoints = static_cast<int>(state.range(0));
    const auto churners = static_cast<int>(state.range(1));
    const auto others = static_cast<int>(state.range(2));
    exception::ExceptionCarrier carrier;
    DispatcherTiming timing;
    timing.sleep = [](std::chrono::microseconds) {};
    auto dispatcher = std::make_shared<impl::DispatcherImpl>("Dispatcher", carrier, timing);
    DispatcherTreePtr tree;
    {
        // The creator holds the trees lock until it is done.
        DispatcherTreeCreator creator(5100, std::make_shared<BufferFifo<128, 65536>>(),
                                      std::make_shared<BufferFifo<128, 65536>>());
        tree = creator.getTree();
        for (int e = 0; e < endpoints; ++e) {
            auto node = std::make_shared<TreeNode>();
            node->setName("NODE" + std::to_string(e));
            TreeNode::addChild(creator.getNode(), node);
            DispatcherTreeAddEndpoint(tree, node, 0, nullptr);
        }
    }
    std::vector<EndpointPtr> all;
    for (const auto& [id, endpoint] : tree->endpoints) {
        all.push_back(endpoint);
    }
    std::vector<std::unique_ptr<CopyingSession>> sessions;
    for (int i = 0; i < churners + others; ++i) {
        sessions.push_back(std::make_unique<CopyingSession>());
        Subscriber& s = sessions.back()->subscriber;
        s.id = static_cast<std::uint16_t>(i + 1);
        s.context = sessions.back().get();
        s.writeFunc = &copyWrite;
    }
    // No dispatcher thread runs: the poster applies its change under the trees lock, the
    // same work a pass does for it.
    bool failed = false;
    const auto change = [&](int i, std::int32_t flag) {
        failed = failed || DispatcherSubscribeEndpoints(&sessions[i]->subscriber, all, flag) != 0;
    };
    for (int i = churners; i < churners + others; ++i) {
        change(i, 1);
    }
    for (auto _ : state) {
        for (int i = 0; i < churners; ++i) {
            change(i, 1);
        }
        for (int i = 0; i < churners; ++i) {
            change(i, 0);
        }
    }
    state.counters["per_endpoint_change"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 2.0 * churners * endpoints,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    for (int i = churners; i < churners + others; ++i) {
        change(i, 0);
    }
    if (failed) {
        state.SkipWithError("a change was not applied");
    }
    DispatcherTreeRemover remover(tree);
}

BENCHMARK(BM_SubscriptionChurn)
    ->ArgNames({"endpoints", "churners", "others"})
    ->Args({3000, 1, 0})
    ->Args({3000, 10, 2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
