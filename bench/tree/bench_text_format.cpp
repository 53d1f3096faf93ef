// ASCII stream text of demodulator samples: a 32768-sample block, as the dispatcher hands it
// to an ASCII session, through formatSampleBlockTextPiece into a buffer that holds it whole.
// The oscillator frequency is constant (arg 0) or sweeping (arg 1); the other values move as
// a demodulated signal does. Producing the block is not timed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tree/text_format.h"
#include "tree/value_record.h"

namespace {

using namespace trlab;

constexpr std::uint32_t kSamples = 32768;
constexpr double kClockHz = 210e6;
constexpr double kSampleRate = 1.84e6;

// Copies bytewise because `at` points into a byte buffer, where storing through a double pointer
// would break the aliasing rules.
void putDouble(std::uint8_t* at, double value) {
    std::memcpy(at, &value, sizeof value);
}

// The fixed seed and two noise draws per sample give the constant and the sweeping block the same
// noise, so they differ only through the frequency and the phase it drives.
std::vector<std::uint8_t> demodBlock(bool sweeping) {
    std::vector<std::uint8_t> block(static_cast<std::size_t>(kSamples) * kDemodSampleSize);
    std::mt19937_64 random(42);
    std::normal_distribution<double> noise(0.0, 2e-6);
    const std::uint64_t start = std::uint64_t{1} << 40;  // some 87 minutes after power-up
    const double clocksPerSample = kClockHz / kSampleRate;
    double phase = 0.0;
    for (std::uint32_t i = 0; i < kSamples; ++i) {
        std::uint8_t* record = block.data() + static_cast<std::size_t>(i) * kDemodSampleSize;
        // Multiplied out from `i`, not summed, so the truncation never builds up: at about 114.13
        // clocks a sample the steps are 114 or 115.
        const auto timestamp = start + static_cast<std::uint64_t>(i * clocksPerSample);
        std::memcpy(record, &timestamp, sizeof timestamp);
        // The sweep is geometric: 1 kHz at sample 0, about 31.6 kHz at sample 16384, just under 1
        // MHz at the last.
        const double frequency = sweeping ? 1e3 * std::pow(1e3, double(i) / kSamples) : 1234567.0;
        phase += 2e-3 * frequency / kSampleRate;
        const double amplitude = 3.2e-4;
        putDouble(record + 8, amplitude * std::cos(phase) + noise(random));
        putDouble(record + 16, amplitude * std::sin(phase) + noise(random));
        putDouble(record + 24, frequency);
        // `phase` grows without wrapping (some 44 radians over a constant block), so it is folded
        // into -180 to 180 degrees here.
        putDouble(record + 32, std::remainder(phase * 180.0 / M_PI, 360.0));
    }
    return block;
}

void BM_DemodBlockText(benchmark::State& state) {
    const bool sweeping = state.range(0) != 0;
    const std::vector<std::uint8_t> block = demodBlock(sweeping);
    const std::string path = "/dev1234/demods/0/sample";
    // 256 bytes of text per sample, 8 MiB in all.
    std::vector<std::uint8_t> text(static_cast<std::size_t>(kSamples) * 256);
    // Declared outside the loop because the last iteration's length gives the bytes/line counter.
    std::uint32_t length = 0;
    for (auto _ : state) {
        length = 0;
        std::uint32_t consumed = 0;
        formatSampleBlockTextPiece(path, nullptr, QX_VALUE_TYPE_DEMOD_SAMPLE, text.data(),
                                   static_cast<std::uint32_t>(text.size()), &length, block.data(),
                                   static_cast<std::uint32_t>(block.size()), &consumed);
        // A partly formatted block would make the time per sample look too short, so the run ends
        // as an error.
        if (consumed != block.size()) {
            state.SkipWithError("the block did not fit the buffer");
            break;
        }
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    // The library multiplies kSamples by the iteration count before dividing by the time.
    state.counters["samples/s"] =
        benchmark::Counter(kSamples, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/line"] = static_cast<double>(length) / kSamples;
    state.SetLabel(sweeping ? "F sweeping" : "F constant");
}
BENCHMARK(BM_DemodBlockText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
