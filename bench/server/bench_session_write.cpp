// The session's write path: what queuing a block costs for a session whose client keeps up
// (the reader drains in step), and what a stream piece costs when its clients do not.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "server/memory/chunk_pool.h"
#include "server/memory/session_memory_budget.h"
#include "server/memory/session_stream_pieces.h"
#include "server/session/session_write_queue.h"

namespace {

using trlab::SessionWriteQueue;

class AlwaysRunning : public trlab::SessionWriteEnvironment {
  public:
    bool queuesForClient() override { return true; }
    void requestStop() override {}
    Clock::time_point now() override { return Clock::now(); }
    int socketValue() override { return 0; }
    void awaitRoom() override {}  // nothing here writes an answer
};

// As the session's thread does once the socket has taken everything: one gathered send
// after another, each consumed, which gives back the pages behind the reader (and their
// charge).
void drainAll(SessionWriteQueue& queue) {
    for (;;) {
        trlab::RingPiece pieces[17];
        const unsigned count = queue.sendablePieces(pieces, 17, 1u << 20);
        if (count == 0) {
            break;
        }
        std::uint64_t sent = 0;
        for (unsigned i = 0; i < count; ++i) {
            sent += pieces[i].length;
        }
        queue.consume(sent);
    }
}

// Write and drain one block per iteration; blocks of 64 B (a value line) to 64 KiB (a
// stream block). Wrapped blocks are copied in two pieces; the pages behind the reader go back
// to the system as it passes them, and come back at the writer's next lap.
void BM_WriteAndDrain(benchmark::State& state) {
    AlwaysRunning session;
    SessionWriteQueue queue(session);
    std::vector<std::uint8_t> block(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        queue.write(block.data(), static_cast<std::uint32_t>(block.size()), trlab::kWriteValue);
        drainAll(queue);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteAndDrain)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1000003);

// Clients that do not read, `subscribers` of one stream at the smallest budget: every new
// stream piece (made as the dispatcher makes it, charged to the budget) takes the budget past
// its limit, and the sessions' oldest give way; time per new piece for all of them.
void BM_StreamPieceWhenTheBudgetIsFull(benchmark::State& state) {
    trlab::SessionMemoryBudget budget(16u << 20);
    trlab::ChunkPool pool(16u << 20, 1u << 20);
    trlab::SessionStreamPieceMemory memory(pool, budget);
    trlab::SetStreamPieceMemory(&memory);
    {
        AlwaysRunning session;
        std::vector<std::unique_ptr<SessionWriteQueue>> queues;
        for (int i = 0; i < state.range(0); ++i) {
            queues.push_back(std::make_unique<SessionWriteQueue>(session, budget, pool));
        }
        const auto next = [&] {
            trlab::StreamPieceRef piece = trlab::StreamPiece::make(trlab::StreamPiece::kMostBytes);
            piece->setLength(trlab::StreamPiece::kMostBytes);
            for (auto& queue : queues) {
                queue->writePiece(piece);
            }
        };
        for (int i = 0; i < 512; ++i) {  // twice what the budget holds
            next();
        }
        for (auto _ : state) {
            next();
        }
        state.counters["held_MiB"] = static_cast<double>(budget.streamHeld()) / (1u << 20);
    }
    trlab::SetStreamPieceMemory(nullptr);
}
BENCHMARK(BM_StreamPieceWhenTheBudgetIsFull)->Arg(1)->Arg(16)->Arg(300);

}  // namespace

BENCHMARK_MAIN();
