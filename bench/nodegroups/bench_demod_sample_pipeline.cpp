// The demodulator sample path inside the server, end to end on one thread: IN transfer
// buffers full of 40-byte sample packets -> packet decoder -> register-update dispatch ->
// SAMPLE conversion into the endpoint's stream buffer -> dispatcher -> one binary
// subscriber's write function (which copies the block, as a session copies it into its write
// FIFO). BM_MemcpyBaseline copies the same IN bytes with memcpy in the same run; the samples/s
// of the two give the ratio. Args: server modules installed (0 none, 1 the demodulator-
// frequency handlers of six demodulators, as a real device has them). The AboveHarmonic511
// variant sends packets whose harmonic word is full (HARMONIC 600), so that each sample takes
// its harmonic from the demodulator's HARMONIC node.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "../support/copying_session.h"
#include "../support/silent_device.h"
#include "device/bringup/create_ep.h"
#include "device/device_core.h"
#include "device/state/command_handling.h"
#include "device/state/device_state.h"
#include "foundations/buffer_fifo.h"
#include "foundations/exception_carrier.h"
#include "modules/handlers/kt5_demod_freq_handler.h"
#include "modules/module_list.h"
#include "nodegroups/demodulators/demod_sample_stream.h"
#include "tree/dispatch_state.h"
#include "tree/dispatcher.h"
#include "tree/dispatcher_tree.h"
#include "tree/subscriptions.h"
#include "tree/value_record.h"
#include "usb/in_packet_decoder.h"

namespace {

using namespace trlab;

constexpr size_t kBufferSize = 128 * 1024;
constexpr size_t kPacketSize = kDemodSamplePacketSize + 16;
constexpr uint32_t kSampleBase = 0x08110000;
constexpr uint32_t kSampleStride = 0x40;

struct BenchGroupDef {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "DEMODS";
    static constexpr std::int32_t orderIndex = 30;
    static constexpr NodeKind_enum kind = 9201;
    static void describe(TreeNode&) {}
};

struct BenchSampleDef {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "SAMPLE";
    static constexpr std::int32_t orderIndex = 0;
    static constexpr NodeKind_enum kind = 9202;
    static void describe(TreeNode&) {}
};

struct BenchHarmonicDef {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "HARMONIC";
    static constexpr std::int32_t orderIndex = 1;
    static constexpr NodeKind_enum kind = 9203;
    static void describe(TreeNode&) {}
};

void put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// IN transfer buffers of demodulator 0's sample packets; the stream repeats seamlessly once
// the buffers hold a whole number of packets.
std::vector<std::unique_ptr<ReadBufferData>> makeBuffers(size_t& packets,
                                                         uint16_t harmonicWord = 128) {
    constexpr size_t kBuffers = kPacketSize;  // kBuffers * kBufferSize is a multiple of 56
    std::vector<uint8_t> stream;
    stream.reserve(kBuffers * kBufferSize);
    for (uint64_t n = 0; stream.size() < kBuffers * kBufferSize; ++n) {
        put(stream, 0x5A47, 2);
        put(stream, 0, 2);
        put(stream, kDemodSamplePacketSize, 4);
        put(stream, kSampleBase, 4);
        put(stream, n * 114, 6);  // time stamp
        put(stream, harmonicWord, 2);
        put(stream, n * 977, 8);
        put(stream, n * 331, 8);
        put(stream, 1340357031956ull, 6);
        put(stream, n, 2);
        put(stream, n & 3, 4);
        put(stream, 100, 2);
        put(stream, 200, 2);
        put(stream, 0, 2);
        put(stream, n, 2);  // packet counter
    }
    packets = stream.size() / kPacketSize;
    std::vector<std::unique_ptr<ReadBufferData>> buffers;
    for (size_t b = 0; b < kBuffers; ++b) {
        auto buffer = std::make_unique<ReadBufferData>();
        buffer->assign(std::span<const uint8_t>(stream.data() + b * kBufferSize, kBufferSize));
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

void runPipeline(benchmark::State& state, uint16_t harmonicWord) {
    exception::ExceptionCarrier carrier;
    auto now = DispatcherTiming::Clock::time_point{};
    DispatcherTiming timing;
    timing.now = [&] { return now; };
    timing.sleep = [](std::chrono::microseconds) {};
    auto dispatcher = std::make_shared<impl::DispatcherImpl>("Dispatcher", carrier, timing);

    SilentDevice device(77002);
    DeviceStateCreate(device);
    DeviceState& ds = *device.deviceState;
    ds.sigInCount = 2;
    ds.signalValues[0] = 1.0;  // signal input 0 with a known range
    if (state.range(0) != 0) {
        for (std::uint64_t n = 0; n < 6; ++n) {
            installDeviceModule<Kt5DemodFreqHandler>(device, n);
        }
    }
    FeatureItem* item = nullptr;
    FeatureMapInsert(&ds.featureMap, kSampleBase, 12, kSampleStride, 0, "DEMODS  ", &item);
    std::shared_ptr<TreeNode> sampleNode;
    {
        DispatcherTreeLocker lock(ds.tree);
        DeviceStateNodeGroup* group =
            DeviceStateGetNodeGroup<BenchGroupDef>(device, lock.getNode());
        auto node = DeviceStateCreateEP<BenchSampleDef>(
            device, group, group->root, kDemodSampleSize, kDemodSamplePacketSize, item, 0, 0, -1);
        DeviceStateEPNodeAddSubfeature(device, node, 1, 0);
        auto harmonic =
            DeviceStateCreateEP<BenchHarmonicDef>(device, group, group->root, 4, 0, -1, 0, 0, -1);
        writeLE<std::uint32_t>(harmonic->bytes.data(), 600 * 128);
        DemodSampleAttachStream(device, node, harmonic);
        sampleNode = group->root->children().front();
    }
    CopyingSession session;
    session.subscriber.id = 1;
    session.subscriber.interfaceType = QX_INTERFACE_BINARY;
    session.subscriber.context = &session;
    session.subscriber.writeFunc = &copyWrite;
    session.subscriber.writePiece = &copyPiece;
    DispatcherAddSubscriber(&session.subscriber);
    DispatcherSubscribe(&session.subscriber, NodeSet{sampleNode}, 1);

    size_t packetsInStream = 0;
    auto buffers = makeBuffers(packetsInStream, harmonicWord);
    std::vector<uint8_t> dest(4096);
    StateEngineRD_USB decoder;
    size_t next = 0;
    std::uint64_t samples = 0;
    for (auto _ : state) {
        ReadBufferData& buffer = *buffers[next];
        buffer.setFilled(kBufferSize);
        do {
            const uint64_t before = decoder.packetsCompleted();
            decoder.process(buffer, dest.data(), static_cast<uint32_t>(dest.size()), 0);
            if (decoder.packetsCompleted() != before) {
                const uint32_t length = decoder.lengthWord() & ~3u;
                DeviceStateUpdateRegisters(device, decoder.address(), length, dest.data());
            }
        } while (!buffer.empty());
        now += std::chrono::milliseconds(4);
        dispatcher->run();
        if (++next == buffers.size()) {
            next = 0;
        }
    }
    samples = session.bytes / kDemodSampleSize;
    if (samples + 2 * kBufferSize / kPacketSize < decoder.packetsCompleted()) {
        state.SkipWithError("samples lost on the way");
    }
    state.counters["samples"] =
        benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
    DispatcherRemoveSubscriber(&session.subscriber);
}
void BM_DemodSamplePipeline(benchmark::State& state) {
    runPipeline(state, 128);
}
BENCHMARK(BM_DemodSamplePipeline)->ArgName("modules")->Arg(0)->Arg(1);

void BM_DemodSamplePipelineAboveHarmonic511(benchmark::State& state) {
    runPipeline(state, 0xFFFF);
}
BENCHMARK(BM_DemodSamplePipelineAboveHarmonic511)->ArgName("modules")->Arg(0)->Arg(1);

// The same IN bytes, copied with memcpy: the yardstick of the ratio.
void BM_MemcpyBaseline(benchmark::State& state) {
    size_t packetsInStream = 0;
    auto buffers = makeBuffers(packetsInStream);
    std::vector<uint8_t> sink(kBufferSize);
    size_t next = 0;
    for (auto _ : state) {
        std::memcpy(sink.data(), buffers[next]->begin(), kBufferSize);
        benchmark::DoNotOptimize(sink.data());
        if (++next == buffers.size()) {
            next = 0;
        }
    }
    state.counters["samples"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBufferSize / kPacketSize,
                           benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
}
BENCHMARK(BM_MemcpyBaseline);

}  // namespace

BENCHMARK_MAIN();
