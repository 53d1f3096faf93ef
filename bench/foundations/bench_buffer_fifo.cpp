// Throughput of the message FIFO. spscThroughput: the benchmark thread writes whole records,
// a second thread reads and consumes them as fast as it can. drainedStream: an endpoint's
// stream buffer as the device loop and the dispatcher use it, on one thread: 64-byte records
// written one by one, then merged and taken whole every `perDrain` records (4 ms at
// 28.8 kSa/s and at the full 1.84 MSa/s): the work per record of both ends; with a second
// argument of 1 the writer tells the FIFO a clock that steps 4 ms a drain (followRate), so
// that it goes round the lap of that rate, else the whole ring. Each FIFO has
// gone once round its rings before the timing starts, so that the figures are those of the
// steady state, not of the pages' first touches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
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
struct Rings;
template <unsigned Slots, unsigned Bytes>
struct Rings<trlab::BufferFifo<Slots, Bytes>> {
    static constexpr unsigned kSlots = Slots;
    static constexpr unsigned kBytes = Bytes;
};

// A FIFO that has once been full: as many messages as it has descriptors, that together
// nearly fill the byte ring, written and then read.
template <class Fifo>
std::shared_ptr<Fifo> wornFifo() {
    auto fifo = std::make_shared<Fifo>();
    constexpr unsigned kLength = std::max(1u, Rings<Fifo>::kBytes / Rings<Fifo>::kSlots - 1);
    unsigned char* data = nullptr;
    for (unsigned i = 0; i < Rings<Fifo>::kSlots && fifo->beginWrite(&data, kLength); ++i) {
        std::memset(data, 1, kLength);
        fifo->endWrite();
    }
    for (unsigned length = 0; fifo->beginRead(&data, &length); length = 0) {
        fifo->endRead();
    }
    return fifo;
}

template <class Fifo>
void spscThroughput(benchmark::State& state) {
    const auto messageSize = static_cast<unsigned>(state.range(0));
    auto fifo = wornFifo<Fifo>();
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

template <class Fifo>
void drainedStream(benchmark::State& state) {
    constexpr unsigned kRecord = 64;
    const auto perDrain = static_cast<std::uint64_t>(state.range(0));
    const bool followsRate = state.range(1) != 0;
    auto fifo = wornFifo<Fifo>();
    std::uint64_t written = 0;
    std::uint64_t sum = 0;
    std::uint64_t nowUs = 0;
    for (auto _ : state) {
        if (followsRate) {
            fifo->followRate(nowUs += 4000);
        }
        for (std::uint64_t i = 0; i < perDrain; ++i, ++written) {
            unsigned char* data = nullptr;
            if (!fifo->beginWrite(&data, kRecord)) {
                state.SkipWithError("the FIFO refused a record");
                return;
            }
            std::memcpy(data, &written, sizeof written);
            fifo->endWrite();
        }
        fifo->coalesce(0x200000);
        unsigned char* data = nullptr;
        unsigned length = 0;
        while (fifo->beginRead(&data, &length)) {
            sum += data[0] + data[length - 1];
            fifo->endRead();
            fifo->coalesce(0x200000);
            length = 0;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<std::int64_t>(written));
}

// An endpoint's stream buffer.
BENCHMARK_TEMPLATE(drainedStream, trlab::BufferFifo<524288, 33554432>)
    ->Args({115, 0})
    ->Args({115, 1})
    ->Args({7373, 0})
    ->Args({7373, 1});
BENCHMARK_TEMPLATE(spscThroughput, trlab::BufferFifo<524288, 33554432>)->Arg(64)->UseRealTime();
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
