// Throughput of the IN-packet decoder on the device loop's diet: 128 KiB transfer buffers
// full of 4 KiB packets (packets straddle the buffer ends), payload copied into a 512 KiB
// destination. The USB link itself carries about 40 MB/s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "usb/in_packet_decoder.h"

namespace {

// Measures how fast one decoder turns a continuous byte stream into payload in a destination. The
// stream is built once, before timing, and cut into equal buffers without regard to packet limits:
// 131072 bytes hold 31 packets of 4112 bytes and 3600 bytes of the next. The buffers are then fed
// in order, as a ring, to the same decoder, which has to carry a half-read packet over from one
// buffer to the next.
constexpr size_t kBufferSize = 128 * 1024;
constexpr size_t kPacketData = 4096;
constexpr size_t kPacketSize = kPacketData + 16;
// 257 buffers hold exactly 8192 packets, so the stream repeats seamlessly.
constexpr size_t kBuffers = 257;

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v));
    put16(out, static_cast<uint16_t>(v >> 16));
}

std::vector<std::unique_ptr<trlab::ReadBufferData>> makeBuffers() {
    std::vector<uint8_t> stream;
    stream.reserve(kBuffers * kBufferSize);
    // A packet is 12 bytes of header, 4096 of payload and 4 of trailer. The size is tested only
    // between packets, yet 8192 * 4112 equals 257 * 131072, so the last packet ends exactly at the
    // limit.
    for (uint32_t counter = 0; stream.size() < kBuffers * kBufferSize; ++counter) {
        put16(stream, 0x5A47);
        put16(stream, 0);
        put32(stream, kPacketData);
        put32(stream, 0x10000000 + (counter % 64) * 0x1000);
        for (size_t i = 0; i < kPacketData; ++i) {
            stream.push_back(static_cast<uint8_t>(i * 13 + counter));
        }
        put16(stream, 0);
        put16(stream, static_cast<uint16_t>(counter));
    }
    std::vector<std::unique_ptr<trlab::ReadBufferData>> buffers;
    for (size_t b = 0; b < kBuffers; ++b) {
        auto buffer = std::make_unique<trlab::ReadBufferData>();
        buffer->assign(std::span<const uint8_t>(stream.data() + b * kBufferSize, kBufferSize));
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

void BM_DecodeTransferBuffers(benchmark::State& state) {
    auto buffers = makeBuffers();
    std::vector<uint8_t> dest(512 * 1024);
    trlab::StateEngineRD_USB decoder;
    size_t next = 0;
    uint64_t packets = 0;
    for (auto _ : state) {
        trlab::ReadBufferData& buffer = *buffers[next];
        // Decoding uses up the fill level, so it is set again on each pass; the bytes stay as
        // built.
        buffer.setFilled(kBufferSize);
        do {
            // One call may return before the buffer is used up, so completed packets are summed as
            // a difference per call.
            const uint64_t before = decoder.packetsCompleted();
            decoder.process(buffer, dest.data(), static_cast<uint32_t>(dest.size()), 0);
            packets += decoder.packetsCompleted() - before;
        } while (!buffer.empty());
        benchmark::DoNotOptimize(dest.data());
        if (++next == kBuffers) {
            next = 0;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
    state.counters["packets"] =
        benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["skipped"] = static_cast<double>(decoder.messagesSkipped());
}
BENCHMARK(BM_DecodeTransferBuffers);

}  // namespace

BENCHMARK_MAIN();
