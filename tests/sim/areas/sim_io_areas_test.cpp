// The instrument's STATUS block (10 Hz push, echo pair and its faults) and the aux-input and
// DIO sample streams, driven in process with the instrument's clock set by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <numbers>
#include <vector>

#include "sim/areas/sim_auxin_area.h"
#include "sim/areas/sim_auxout_area.h"
#include "sim/areas/sim_demod_sample_area.h"
#include "sim/areas/sim_dio_area.h"
#include "sim/areas/sim_status_area.h"
#include "sim/in_stream_decoder.h"
#include "sim/models/sim_io_model.h"
#include "sim/sim_standard_areas.h"

namespace trlab {
namespace {

using std::chrono::milliseconds;
using test::InBlock;
using test::le;

class SimIoAreas : public ::testing::Test {
  protected:
    void SetUp() override {
        sim->tick(t0);
        received();
    }

    void write(uint32_t address, uint32_t word) {
        std::vector<uint8_t> out;
        for (uint32_t v : {0x00005A47u, 4u | 1u, address, word}) {
            for (int i = 0; i < 4; ++i) {
                out.push_back(static_cast<uint8_t>(v >> (8 * i)));
            }
        }
        sim->outData(out);
    }
    std::vector<InBlock> received() {
        std::vector<test::InPacket> packets;
        for (const auto& t : sim->takeInTransfers()) {
            EXPECT_EQ(test::decodeTransfer(t, packets), "");
        }
        return test::joinBlocks(packets);
    }
    std::vector<InBlock> at(uint32_t address) {
        std::vector<InBlock> found;
        for (InBlock& b : received()) {
            if (b.address == address) {
                found.push_back(std::move(b));
            }
        }
        return found;
    }
    std::vector<uint32_t> echoes() {
        std::vector<uint32_t> words;
        for (const InBlock& b : at(status.base + SimStatusArea::kEchoReadOffset)) {
            words.push_back(le(b.data, 0, 4));
        }
        return words;
    }
    void armEcho(SimEchoFault fault) {
        sim->withArea("status", [&](SimArea& a, SimAreaContext&) {
            static_cast<SimStatusArea&>(a).armEchoFault(fault);
        });
    }

    const std::chrono::steady_clock::time_point t0 =
        std::chrono::steady_clock::now() + std::chrono::hours(1);
    std::shared_ptr<SimInstrument> sim = SimMakeInstrument({});
    SimFeatureLayout layout = SimFeatureLayout::make(SimFeatureProfile::kDefault);
    SimFeatureRange status = *layout.range(kSimFeatureStatus, 0);
};

TEST_F(SimIoAreas, StatusBlockGoesOutEvery100msWithTheClockAndTheStoredWords) {
    // The flag word and FIFO level stand as pushed; the converters' extremes are the
    // instrument's own: 0 with nothing at the inputs (output 0, looped to input 0, is off).
    sim->withArea("demod-samples", [](SimArea& a, SimAreaContext&) {
        static_cast<SimDemodSampleArea&>(a).setSignal({.amplitude = 0.0});
    });
    std::vector<uint8_t> words = {0, 0, 0,   0, 0, 0, 0,    0,    3, 2,
                                  0, 0, 128, 0, 0, 0, 0x81, 0x7F, 0, 0xFF};
    sim->pushBlock(status.base, words);
    std::fill(words.begin() + 16, words.end(), 0);
    received();
    sim->tick(t0 + milliseconds(99));
    EXPECT_TRUE(at(status.base).empty());
    sim->tick(t0 + milliseconds(100));
    auto first = at(status.base);
    sim->tick(t0 + milliseconds(250));
    auto blocks = at(status.base);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(blocks[0].data.size(), SimStatusArea::kPushLength);
    // A tick that comes late sends the push at its own time, 100 ms after the one before.
    EXPECT_EQ(le(blocks[0].data, 0, 4) - le(first[0].data, 0, 4),
              SimTimestamp(0, milliseconds(100)));
    EXPECT_EQ(std::vector<uint8_t>(blocks[0].data.begin() + 8, blocks[0].data.end()),
              std::vector<uint8_t>(words.begin() + 8, words.end()));
    // One that comes later still sends every push it owes, each at its own time.
    sim->tick(t0 + milliseconds(480));
    blocks = at(status.base);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(le(blocks[1].data, 0, 4) - le(blocks[0].data, 0, 4),
              SimTimestamp(0, milliseconds(100)));
}

TEST_F(SimIoAreas, StatusBlocksReportWhatTheInputSawDuringThemNotOverASlowWavesPeriod) {
    // A 1 Hz, 1 V square wave on input 0, AC-coupled on the 1.2 V range: beyond the range
    // only for about 50 ms after each edge (where its sine crosses 0: at 0.27 s and 0.77 s of
    // each second).
    SimInstrumentOptions options;
    options.inputSource = SimInputSource::kSignal;
    sim = SimMakeInstrument(options);
    sim->tick(t0);
    const SimFeatureRange inputs = *layout.range(kSimFeatureSigIns, 0);
    sim->withArea("demod-samples", [&](SimArea& a, SimAreaContext& ctx) {
        ctx.store().setWord(inputs.base + 4, 1);
        static_cast<SimDemodSampleArea&>(a).setSignal(
            {.amplitude = 1.0, .frequency = 1.0, .phase = 0.46 * std::numbers::pi, .square = true});
    });
    received();
    int clipped = 0, blocks = 0;
    for (int ms = 10; ms <= 2000; ms += 10) {
        sim->tick(t0 + milliseconds(ms));
        for (const InBlock& b : at(status.base)) {
            ++blocks;
            const bool clip = (le(b.data, 8, 4) & 0x40u) != 0;
            const auto lowest = static_cast<int8_t>(b.data[16]);
            const auto highest = static_cast<int8_t>(b.data[17]);
            // The block holds an edge or starts within 50 ms after one.
            const int since = (ms + 230) % 500;  // ms from the last edge to the block's end
            const bool edge = since < 100 + 50;
            EXPECT_EQ(clip, edge) << ms;
            EXPECT_EQ(clip, lowest == -127 || highest == 127) << ms;
            if (!edge) {
                EXPECT_EQ(lowest < 0, highest < 0) << ms << ": one side of 0 between edges";
            }
            clipped += clip ? 1 : 0;
        }
    }
    EXPECT_EQ(blocks, 20);
    EXPECT_EQ(clipped, 8);
}

// A range stepped up within a period: the push reports the clipping the input saw before the
// step, and the next one none.
TEST_F(SimIoAreas, AStatusBlockKeepsTheClippingBeforeARangeStepWithinItsPeriod) {
    SimInstrumentOptions options;
    options.inputSource = SimInputSource::kSignal;
    sim = SimMakeInstrument(options);
    sim->tick(t0);
    const SimFeatureRange inputs = *layout.range(kSimFeatureSigIns, 0);
    sim->withArea("demod-samples", [&](SimArea& a, SimAreaContext& ctx) {
        ctx.store().setWord(inputs.base, 14);  // 0.5 V: a 1 V sine clips
        static_cast<SimDemodSampleArea&>(a).setSignal({.amplitude = 1.0, .frequency = 1000.0});
    });
    received();
    std::vector<bool> clipped;
    for (int ms = 10; ms <= 200; ms += 10) {
        if (ms == 70) {
            sim->withArea("demod-samples", [&](SimArea&, SimAreaContext& ctx) {
                ctx.store().setWord(inputs.base, 29);  // 2 V from the tick at 60 ms on
            });
        }
        sim->tick(t0 + milliseconds(ms));
        for (const InBlock& b : at(status.base)) {
            clipped.push_back((le(b.data, 8, 4) & 0x40u) != 0);
            EXPECT_EQ(clipped.back(), static_cast<int8_t>(b.data[17]) == 127) << ms;
        }
    }
    EXPECT_EQ(clipped, (std::vector<bool>{true, false}));
}

// One counter for the whole instrument: however late the first tick comes after power-on
// (here an hour), a status block and the demodulator, aux-input and DIO samples of its time
// carry the same count, which starts at that tick.
TEST_F(SimIoAreas, StatusBlocksAndSamplesOfOneTimeCarryOneCountHoweverLateTheFirstTick) {
    const SimFeatureRange demods = *layout.range(kSimFeatureDemods, 0);
    sim->withArea("demod-samples", [&](SimArea&, SimAreaContext& ctx) {
        ctx.store().setWord(demods.base + demods.stride + 12, 1024);  // 114 x 1024 ticks
    });
    sim->withArea("auxins", [](SimArea& a, SimAreaContext& ctx) {
        static_cast<SimAuxInArea&>(a).setRate(ctx, 100.0);
    });
    sim->withArea("dios", [](SimArea& a, SimAreaContext& ctx) {
        static_cast<SimDioArea&>(a).setRate(ctx, 100.0);
    });
    sim->tick(t0 + milliseconds(100));
    struct Stream {
        const char* name;
        SimFeatureRange samples;
        uint64_t period;
        uint64_t newest = 0;
    };
    std::vector<Stream> streams = {
        {"demodulator", *layout.range(kSimFeatureDemods, 1), 114 * 1024},
        {"aux input", *layout.range(kSimFeatureAuxIns, 1), 2'100'000},
        {"DIO", *layout.range(kSimFeatureDios, 1), 2'100'000},
    };
    std::vector<uint64_t> pushed;
    for (const InBlock& b : received()) {
        const uint64_t count = le(b.data, 0, 4) | uint64_t{le(b.data, 4, 2)} << 32;
        if (b.address == status.base) {
            pushed.push_back(count);
        }
        for (Stream& s : streams) {
            if (b.address >= s.samples.base && b.address < s.samples.end()) {
                s.newest = std::max(s.newest, count);
            }
        }
    }
    const uint64_t at100ms = SimTimestamp(0, milliseconds(100));
    EXPECT_EQ(pushed, std::vector<uint64_t>{at100ms});
    for (const Stream& s : streams) {
        EXPECT_LE(s.newest, at100ms) << s.name;
        EXPECT_GT(s.newest + s.period, at100ms) << s.name;
    }
}

TEST_F(SimIoAreas, EchoAnswersAtItsOffsetAndItsFaultsLoseOrReorderIt) {
    const uint32_t echoWrite = status.base + SimStatusArea::kEchoWriteOffset;
    write(echoWrite, 5);
    EXPECT_EQ(echoes(), std::vector<uint32_t>{5});

    armEcho(SimEchoFault::kDrop);
    write(echoWrite, 6);
    EXPECT_TRUE(echoes().empty());
    write(echoWrite, 7);
    EXPECT_EQ(echoes(), std::vector<uint32_t>{7});

    armEcho(SimEchoFault::kReorder);
    write(echoWrite, 8);
    EXPECT_EQ(echoes(), std::vector<uint32_t>{7}) << "the previous echo in its place";
    write(echoWrite, 9);
    EXPECT_EQ(echoes(), (std::vector<uint32_t>{8, 9}));

    std::vector<uint8_t> request;
    for (uint32_t v : {0x00005A47u, 4u, status.base + SimStatusArea::kEchoReadOffset}) {
        for (int i = 0; i < 4; ++i) {
            request.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    sim->outData(request);
    EXPECT_EQ(echoes(), std::vector<uint32_t>{9}) << "a read answers the last echo";
}

TEST_F(SimIoAreas, AuxInputsStreamTheirLevelsThroughAlternatingWindows) {
    const SimFeatureRange samples = *layout.range(kSimFeatureAuxIns, 1);
    sim->withArea("auxins", [&](SimArea& a, SimAreaContext& ctx) {
        auto& aux = static_cast<SimAuxInArea&>(a);
        EXPECT_TRUE(aux.setLevel(0, 1, -2.5));
        EXPECT_FALSE(aux.setLevel(1, 0, 1.0));
        aux.setRate(ctx, 100.0);
    });
    sim->tick(t0 + milliseconds(25));
    auto w0 = at(samples.base);
    sim->tick(t0 + milliseconds(25));
    ASSERT_EQ(w0.size(), 2u);
    EXPECT_EQ(static_cast<int16_t>(le(w0[0].data, 10, 2)), SimAuxInRaw(-2.5));
    EXPECT_EQ(le(w0[0].data, 8, 2), 0u);
    EXPECT_LT(le(w0[0].data, 0, 4), le(w0[1].data, 0, 4));
}

// With the loop cable aux input 0 streams from the start, without a rate set, and its
// channels carry aux outputs 0 and 1 (manual mode: their offsets); without it the input
// stays silent until a rate is set.
TEST_F(SimIoAreas, TheLoopCablesAuxInputStreamsTheOutputsFromTheStart) {
    const SimFeatureRange samples = *layout.range(kSimFeatureAuxIns, 1);
    const SimFeatureRange outputs = *layout.range(kSimFeatureAuxOuts, 0);
    sim->tick(t0 + milliseconds(50));
    EXPECT_TRUE(at(samples.base).empty()) << "no cable, no rate: silent";

    SimInstrumentOptions looped;
    looped.auxLoop = true;
    sim = SimMakeInstrument(looped);
    sim->tick(t0);
    received();
    write(outputs.base + 12, 4915);                   // aux output 0 at about 1.5 V
    write(outputs.base + outputs.stride + 12, 8192);  // aux output 1 at 2.5 V
    sim->tick(t0 + milliseconds(45));
    const std::vector<InBlock> blocks = at(samples.base);
    ASSERT_GE(blocks.size(), 2u);  // every other sample through window 0
    double given[2] = {};
    sim->withArea("auxouts", [&](SimArea& a, SimAreaContext& ctx) {
        for (uint32_t output = 0; output < 2; ++output) {
            given[output] = static_cast<SimAuxOutArea&>(a).volts(ctx.store(), output);
        }
    });
    EXPECT_NEAR(given[0], 1.5, 1e-3);
    EXPECT_NEAR(given[1], 2.5, 1e-3);
    EXPECT_EQ(static_cast<int16_t>(le(blocks.back().data, 8, 2)), SimAuxInRaw(given[0]));
    EXPECT_EQ(static_cast<int16_t>(le(blocks.back().data, 10, 2)), SimAuxInRaw(given[1]));
}

TEST_F(SimIoAreas, DioSamplesCarryTheModelsInputWord) {
    const SimFeatureRange registers = *layout.range(kSimFeatureDios, 0);
    const SimFeatureRange samples = *layout.range(kSimFeatureDios, 1);
    write(registers.base + SimDioArea::kOutputOffset, 0x1234);
    write(registers.base + SimDioArea::kDriveOffset, 1);
    sim->withArea("dios", [&](SimArea& a, SimAreaContext& ctx) {
        auto& dio = static_cast<SimDioArea&>(a);
        EXPECT_TRUE(dio.setApplied(0, 0xFF00FF));
        dio.setRate(ctx, 10.0);
    });
    sim->tick(t0 + milliseconds(150));
    std::vector<InBlock> blocks = received();
    std::vector<uint32_t> bits;
    for (const InBlock& b : blocks) {
        if (b.address == samples.base || b.address == samples.base + samples.stride) {
            bits.push_back(le(b.data, 8, 4));
        }
    }
    EXPECT_EQ(bits, (std::vector<uint32_t>{0xFF12FF, 0xFF12FF}));
}

}  // namespace
}  // namespace trlab
