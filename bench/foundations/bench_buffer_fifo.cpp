// Single-producer/single-consumer throughput of the message FIFO: the benchmark thread
// writes whole records, a second thread reads and consumes them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "foundations/buffer_fifo.h"

namespace {

using trlab::QXFifo;
using Writer = QXFifo::DataAccessor<QXFifo::WriterPolicy>;
using Reader = QXFifo::DataAccessor<QXFifo::ReaderPolicy>;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

template <class Fifo>
void spscThroughput(benchmark::State& state) {
    const auto messageSize = static_cast<unsigned>(state.range(0));
    auto fifo = std::make_shared<Fifo>();
    std::atomic<bool> producerDone{false};
    std::uint64_t checksum = 0;

    std::thread consumer([&] {
        std::uint64_t sum = 0;
        for (;;) {
            Reader reader(fifo.get(), 0);
            if (reader) {
                const unsigned char* data = reader.data();
                sum += data[0] + data[reader.length() - 1];
                reader.commit();
                continue;
            }
            if (producerDone.load(std::memory_order_acquire) && fifo->size() == 0) {
                break;
            }
            cpuRelax();
        }
        checksum = sum;
    });

    std::uint64_t produced = 0;
    for (auto _ : state) {
        for (;;) {
            Writer writer(fifo.get(), messageSize);
            if (writer) {
                std::memset(writer.data(), static_cast<int>(produced), messageSize);
                writer.commit();
                break;
            }
            cpuRelax();
        }
        ++produced;
    }
    producerDone.store(true, std::memory_order_release);
    consumer.join();
    benchmark::DoNotOptimize(checksum);

    state.SetItemsProcessed(static_cast<std::int64_t>(produced));
    state.SetBytesProcessed(static_cast<std::int64_t>(produced * messageSize));
}

// The device's output FIFO and its input FIFO.
BENCHMARK_TEMPLATE(spscThroughput, trlab::BufferFifo<65536, 1048576>)
    ->Arg(64)
    ->Arg(4096)
    ->UseRealTime();
BENCHMARK_TEMPLATE(spscThroughput, trlab::BufferFifo<524288, 8388608>)
    ->Arg(64)
    ->Arg(4096)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
