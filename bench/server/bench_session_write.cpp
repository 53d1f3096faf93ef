// The session's write path: what queuing a block costs for a session whose client keeps up
// (the reader drains in step), and what a dropped stream block costs when it does not.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "server/session_write_queue.h"

namespace {

using trlab::QXFifo;
using trlab::SessionWriteQueue;

class AlwaysRunning : public trlab::SessionWriteEnvironment {
  public:
    bool queuesForClient() override { return true; }
    void requestStop() override {}
    Clock::time_point now() override { return Clock::now(); }
    int socketValue() override { return 0; }
};

// As the session's thread does once the socket has taken everything: what may be sent, then
// the pages behind the reader (and their charge) given back.
void drainAll(SessionWriteQueue& queue) {
    std::uint64_t sent = 0;
    while (const std::uint32_t length = queue.sendable()) {
        QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(queue.fifo().get(), length);
        if (!block) {
            break;
        }
        sent += block.length();
        block.commit();
    }
    queue.afterRead(sent);
}

// Write and drain one block per iteration; blocks of 64 B (a value line) to 64 KiB (a
// stream block). Wrapped blocks are copied in two pieces; the pages behind the reader go back
// to the system as it passes them, and come back at the writer's next lap.
void BM_WriteAndDrain(benchmark::State& state) {
    AlwaysRunning session;
    SessionWriteQueue queue(session);
    std::vector<std::uint8_t> block(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        queue.write(block.data(), static_cast<std::uint32_t>(block.size()), trlab::kWriteStream);
        drainAll(queue);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteAndDrain)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1000003);

// A client that does not read: every stream block is dropped.
void BM_DropWhenFull(benchmark::State& state) {
    AlwaysRunning session;
    SessionWriteQueue queue(session);
    std::vector<std::uint8_t> fill(trlab::kSessionWriteFifoSize, 0);
    queue.write(fill.data(), static_cast<std::uint32_t>(fill.size()), trlab::kWriteReply);
    std::vector<std::uint8_t> block(4096, 0x5A);
    for (auto _ : state) {
        queue.write(block.data(), static_cast<std::uint32_t>(block.size()), trlab::kWriteStream);
    }
}
BENCHMARK(BM_DropWhenFull);

}  // namespace

BENCHMARK_MAIN();
