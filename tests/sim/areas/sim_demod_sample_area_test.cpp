// The simulated demodulators' sample streams: rate and grid of the shared counter, packets of
// several demodulators in time order, X, Y, frequency, phase, DIO and aux values as the
// model and the registers give them, the filter's transient after a change, the inputs'
// coupling and converter, and a new host starting without old samples.
#include "sim/areas/sim_demod_sample_area.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "foundations/log_capture.h"
#include "sim/areas/sim_auxin_area.h"
#include "sim/areas/sim_auxout_area.h"
#include "sim/areas/sim_demod_registers.h"
#include "sim/in_stream_decoder.h"
#include "sim/models/sim_converter_model.h"
#include "sim/layout/sim_register_store.h"
#include "sim/sim_standard_areas.h"

namespace trlab {
namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
    uint32_t address;
    uint64_t stamp;
    uint16_t harmonic;
    int64_t x, y;
    uint64_t frequencyWord;
    uint16_t phase;
    uint32_t dio;
    int16_t aux0, aux1;
};

template <class T>
T at(const std::vector<uint8_t>& d, size_t offset) {
    T v;
    std::memcpy(&v, d.data() + offset, sizeof v);
    return v;
}

class SimDemodSampleAreaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const SimFeatureLayout layout = SimFeatureLayout::make(SimFeatureProfile::kDefault);
        settings = *layout.range(kSimFeatureDemods, 0);
        samples = *layout.range(kSimFeatureDemods, 1);
        oscillators = *layout.range(kSimFeatureOscs, 0);
        sim->tick(t0);  // starts the counter
        sim->takeInTransfers();
    }

    void withArea(const std::function<void(SimDemodSampleArea&, SimRegisterStore&)>& fn) {
        ASSERT_TRUE(sim->withArea("demod-samples", [&](SimArea& a, SimAreaContext& ctx) {
            fn(static_cast<SimDemodSampleArea&>(a), ctx.store());
        }));
    }
    void setWord(uint32_t demod, uint32_t offset, uint32_t value) {
        withArea([&](SimDemodSampleArea&, SimRegisterStore& s) {
            s.setWord(settings.base + demod * settings.stride + offset, value);
        });
    }
    void setOscillator(uint32_t osc, uint64_t word) {
        withArea([&](SimDemodSampleArea&, SimRegisterStore& s) {
            s.setWord(oscillators.base + osc * oscillators.stride, static_cast<uint32_t>(word));
            s.setWord(oscillators.base + osc * oscillators.stride + 4,
                      static_cast<uint32_t>(word >> 32));
        });
    }

    // The sample packets sent up to `elapsed` after the counter started (the other packets
    // into `others` when given).
    std::vector<Sample> runUntil(std::chrono::nanoseconds elapsed,
                                 std::vector<test::InPacket>* others = nullptr) {
        sim->tick(t0 + elapsed);
        std::vector<Sample> out;
        for (const auto& transfer : sim->takeInTransfers()) {
            std::vector<test::InPacket> packets;
            EXPECT_EQ(test::decodeTransfer(transfer, packets), "");
            for (const test::InPacket& p : packets) {
                if (p.address < samples.base || p.address >= samples.end()) {
                    if (others != nullptr) {
                        others->push_back(p);
                    }
                    continue;
                }
                EXPECT_EQ(p.data.size(), 40u);
                out.push_back({p.address, at<uint64_t>(p.data, 0) & 0xFFFFFFFFFFFF,
                               at<uint16_t>(p.data, 6), at<int64_t>(p.data, 8),
                               at<int64_t>(p.data, 16), at<uint64_t>(p.data, 24) & 0x7FFFFFFFFFFF,
                               at<uint16_t>(p.data, 30), at<uint32_t>(p.data, 32),
                               at<int16_t>(p.data, 36), at<int16_t>(p.data, 38)});
            }
        }
        return out;
    }

    std::shared_ptr<SimInstrument> sim = SimMakeInstrument({});
    const Clock::time_point t0 = Clock::now();
    SimFeatureRange settings, samples, oscillators;
};

TEST_F(SimDemodSampleAreaTest, StreamsAtTheRateItsDividerAsksOnTheSharedCounterInTimeOrder) {
    EXPECT_TRUE(runUntil(std::chrono::milliseconds(5)).empty()) << "no stream after power-on";
    setWord(1, 12, 0x00000002);  // 210e6 / 228 samples/s
    setWord(4, 12, 0x10000000);  // divider 0 runs as 1: 210e6 / 114, trigger byte ignored
    const std::vector<Sample> got = runUntil(std::chrono::milliseconds(15));

    const uint64_t from = 210'000'000 / 200;  // 5 ms of ticks
    const uint64_t to = 210'000'000 / 1000 * 15;
    uint64_t count[6] = {};
    uint64_t last = 0;
    for (const Sample& s : got) {
        const uint32_t demod = (s.address - samples.base) / samples.stride / 2;
        ASSERT_EQ((s.address - samples.base) % (2 * samples.stride), 0u);
        ASSERT_TRUE(demod == 1 || demod == 4) << demod;
        const uint64_t period = demod == 1 ? 228 : 114;
        EXPECT_EQ(s.stamp % period, 0u);
        EXPECT_GT(s.stamp, from);
        EXPECT_LE(s.stamp, to);
        EXPECT_GE(s.stamp, last) << "out of time order";
        last = s.stamp;
        ++count[demod];
    }
    EXPECT_EQ(count[1], to / 228 - from / 228);
    EXPECT_EQ(count[4], to / 114 - from / 114);

    setWord(1, 12, 0x00FFFFFF);
    setWord(4, 12, 0xFFFFFFFF);
    EXPECT_TRUE(runUntil(std::chrono::milliseconds(20)).empty());
}

// A host that does not collect: the instrument's IN window stays full, the samples wait in
// the FIFO, and a full FIFO loses the oldest of them, whole. Once the host takes again it gets
// the newest FIFO's worth, in time order, with one gap in each stream's time stamps; the gaps
// are as large as the count says, and the log tells the same count. A stream stopped meanwhile
// loses what it queued, counted alike.
TEST_F(SimDemodSampleAreaTest, AFullFifoLosesTheOldestWholeSamplesAndCountsThem) {
    struct Stream {
        uint32_t demod;
        uint32_t divider;
    };
    struct Case {
        const char* name;
        std::vector<Stream> streams;
        bool stopBeforeTaking;
    };
    const Case cases[] = {
        {"one stream", {{2, 1000}}, false},
        {"two streams at different rates", {{1, 3000}, {4, 1000}}, false},
        {"a stream stopped while it holds samples", {{3, 1000}}, true},
    };
    constexpr uint64_t kFifo = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim = SimMakeInstrument({});
        sim->tick(t0);
        sim->takeInTransfers();
        SimDemodSampleArea* area = nullptr;
        withArea([&](SimDemodSampleArea& a, SimRegisterStore&) { area = &a; });
        area->setFifoSamples(kFifo);
        sim->setInWindow(4096);
        for (const Stream& st : c.streams) {
            setWord(st.demod, 12, st.divider);
        }
        testing::LogCapture log;
        // 1.2 s of 10 ms ticks with nothing taken: the first ticks fill the window, then the
        // FIFO fills (about 1842 and 614 samples a second at these dividers) and overflows.
        constexpr int kTicks = 120;
        for (int i = 1; i <= kTicks; ++i) {
            sim->tick(t0 + std::chrono::milliseconds(10 * i));
        }
        const uint64_t end = 210'000'000ull / 100 * kTicks;  // the counter at the last tick
        uint64_t made = 0;
        for (const Stream& st : c.streams) {
            made += end / (SimDemodSampleArea::kTicksPerDivider * st.divider);
        }
        const uint64_t queued = area->queuedSamples();
        EXPECT_LE(queued, kFifo);
        EXPECT_GE(queued, kFifo - 2 * c.streams.size() - 1) << "full, but for its edges";
        EXPECT_GT(area->droppedSamples(), 0u);
        EXPECT_EQ(area->samplesSent() + area->droppedSamples() + queued, made);
        if (c.stopBeforeTaking) {
            setWord(c.streams[0].demod, 12, SimDemodSampleArea::kNoStream);
            sim->tick(t0 + std::chrono::milliseconds(10 * kTicks + 1));
        }

        // The host takes everything now.
        std::vector<Sample> got;
        std::vector<uint8_t> transfer;
        while (sim->takeInTransfer(transfer)) {
            std::vector<test::InPacket> packets;
            ASSERT_EQ(test::decodeTransfer(transfer, packets), "");
            for (const test::InPacket& p : packets) {
                if (p.address < samples.base || p.address >= samples.end()) {
                    continue;
                }
                ASSERT_EQ(p.data.size(), 40u);
                Sample x{};
                x.address = p.address;
                x.stamp = at<uint64_t>(p.data, 0) & 0xFFFFFFFFFFFF;
                got.push_back(x);
            }
        }
        EXPECT_EQ(area->queuedSamples(), 0u);
        EXPECT_EQ(area->samplesSent() + area->droppedSamples(), made);
        // The next tick, without losses, logs the rest of the count.
        sim->tick(t0 + std::chrono::milliseconds(10 * kTicks + 2));
        const std::string lastLine = log.console().substr(log.console().rfind("Simulated"));
        EXPECT_NE(
            lastLine.find(" demodulator samples dropped, more than the device's FIFO keeps (" +
                          std::to_string(area->droppedSamples()) + " in all)."),
            std::string::npos)
            << log.console();
        if (c.stopBeforeTaking) {
            EXPECT_EQ(area->droppedSamples(), made - got.size());
            continue;
        }
        uint64_t lost = 0;
        uint64_t lastLost = 0;
        uint64_t firstAfterGap = std::numeric_limits<uint64_t>::max();
        for (const Stream& st : c.streams) {
            const uint64_t period = SimDemodSampleArea::kTicksPerDivider * st.divider;
            const uint32_t address = samples.base + 2 * st.demod * samples.stride;
            std::vector<uint64_t> stamps;
            for (const Sample& x : got) {
                if (x.address == address) {
                    stamps.push_back(x.stamp);
                }
            }
            ASSERT_FALSE(stamps.empty());
            EXPECT_EQ(stamps.back(), end / period * period) << "the newest samples stay";
            int gaps = 0;
            for (size_t k = 1; k < stamps.size(); ++k) {
                const uint64_t step = stamps[k] - stamps[k - 1];
                ASSERT_EQ(step % period, 0u);
                if (step > period) {
                    ++gaps;
                    lost += step / period - 1;
                    lastLost = std::max(lastLost, stamps[k] - period);
                    firstAfterGap = std::min(firstAfterGap, stamps[k]);
                }
            }
            EXPECT_EQ(gaps, 1);
        }
        EXPECT_EQ(lost, area->droppedSamples());
        EXPECT_LT(lastLost, firstAfterGap) << "the oldest are lost, of every stream alike";
        for (size_t k = 1; k < got.size(); ++k) {
            ASSERT_LE(got[k - 1].stamp, got[k].stamp) << "in time order";
        }
    }
}

TEST_F(SimDemodSampleAreaTest, PacketsCarryTheModelsOutputForTheRegisteredSettings) {
    const uint64_t word = 1340357032;  // about 1 kHz
    setOscillator(2, word);
    setWord(0, 0, 1);          // signal input 1
    setWord(0, 4, 2);          // order 3
    setWord(0, 8, 0x20002);    // about 71 ms
    setWord(0, 16, 2);         // oscillator 2
    setWord(0, 20, 3 * 128);   // harmonic 3
    setWord(0, 24, 0x3FFFFF);  // about 90 degrees
    setWord(0, 12, 1024);
    const double reference = static_cast<double>(word) * 210e6 / 281474976710656.0 * 3;
    withArea([&](SimDemodSampleArea& area, SimRegisterStore&) {
        area.setSignal({.amplitude = 0.5, .frequency = reference + 0.7, .phase = 1.0});
        area.setDioWord(0xA5);
    });
    // The samples' aux fields read aux input 0's two channels.
    ASSERT_TRUE(sim->withArea("auxins", [&](SimArea& a, SimAreaContext&) {
        static_cast<SimAuxInArea&>(a).setLevel(0, 0, 1.5);
        static_cast<SimAuxInArea&>(a).setLevel(0, 1, -20.0);
    }));
    const std::vector<Sample> got = runUntil(std::chrono::milliseconds(12));
    ASSERT_GT(got.size(), 10u);

    SimDemodSetup setup;
    withArea(
        [&](SimDemodSampleArea& area, SimRegisterStore& store) { setup = area.setup(store, 0); });
    EXPECT_EQ(setup.order, 3u);
    EXPECT_NEAR(setup.timeConstant, 0.0711531, 1e-6);
    EXPECT_NEAR(setup.phaseShift, std::numbers::pi / 2, 1e-6);
    EXPECT_DOUBLE_EQ(setup.referenceFrequency, reference);
    // Signal input 1 stands at its power-on range of 1.2 V: X and Y count in fractions of it.
    const double range = static_cast<double>(1.2f);
    // The test signal is a sine: the model takes its line.
    const SimDemodModel model(
        SimSineLine({.amplitude = 0.5 / range, .frequency = reference + 0.7, .phase = 1.0}), setup);
    const double full = 9223372036854775808.0 * 57.0 / 128.0;
    for (const Sample& s : got) {
        const double t = static_cast<double>(s.stamp) / 210e6;
        const std::complex<double> z = model.output(t);
        EXPECT_NEAR(static_cast<double>(s.x) / full, z.real(), 1e-12);
        EXPECT_NEAR(static_cast<double>(s.y) / full, z.imag(), 1e-12);
        EXPECT_EQ(s.frequencyWord, word);
        EXPECT_EQ(s.harmonic, 384);
        EXPECT_NEAR(s.phase / 65535.0, model.referencePhase(t), 1.0 / 65535);
        EXPECT_EQ(s.dio, 0xA5u);
        EXPECT_EQ(s.aux0, std::lround(1.5 * 65535 / 20));
        EXPECT_EQ(s.aux1, -32768);
    }
    // The detuned filter's roll-off: 0.7 Hz off, three stages.
    const double r =
        std::hypot(static_cast<double>(got[0].x), static_cast<double>(got[0].y)) / full;
    const double h =
        std::pow(1 + std::pow(2 * std::numbers::pi * 0.7 * setup.timeConstant, 2), -1.5);
    EXPECT_NEAR(r, 0.5 / range / std::numbers::sqrt2 * h, 1e-9);

    setWord(0, 0, 2);        // an aux input: no test signal
    setWord(0, 8, 0x3FFFF);  // the shortest time constant: the old input is soon forgotten
    const std::vector<Sample> quiet = runUntil(std::chrono::milliseconds(30));
    ASSERT_FALSE(quiet.empty());
    EXPECT_EQ(quiet.back().x, 0);
    EXPECT_EQ(quiet.back().y, 0);
}

// A sample's frequency word times its harmonic is the frequency the demodulator runs at, as
// the host shows it in DEMODS/n/FREQ: for the sidebands of a modulator that is on the carrier's
// plus or minus their own (their own at their harmonic), below 0 Hz its size; and from
// harmonic 512 up, where the packet's harmonic field is full and the host multiplies by the
// harmonic it holds, the demodulator's frequency as well.
TEST_F(SimDemodSampleAreaTest, SamplesCarryTheFrequencyTheDemodulatorRunsAt) {
    const SimFeatureRange mods =
        *SimFeatureLayout::make(SimFeatureProfile::kDefault).range(kSimFeatureMods, 0);
    constexpr double kStep = 210e6 / 281474976710656.0;
    const uint64_t carrier = 134035703195;  // about 100 kHz
    const uint64_t modulation = 1474392735;  // about 1.1 kHz
    setOscillator(0, carrier);
    setOscillator(1, modulation);
    setOscillator(2, 1340357032);  // about 1 kHz
    const double fc = static_cast<double>(carrier) * kStep;
    const double fm = static_cast<double>(modulation) * kStep;
    struct Case {
        uint32_t demod;
        uint32_t oscillator;
        uint32_t harmonic;
        double hz;  // what the host reads
    };
    const Case cases[] = {
        {0, 0, 1, fc},
        {1, 1, 2, fc + 2 * fm},  // sideband 0: C + M
        {2, 2, 150, std::fabs(fc - 150 * static_cast<double>(1340357032) * kStep)},  // C - M < 0
        {3, 2, 600, 600 * static_cast<double>(1340357032) * kStep},  // modulator 1 is off
    };
    for (const Case& c : cases) {
        setWord(c.demod, 16, c.oscillator);
        setWord(c.demod, 20, c.harmonic * 128);
        setWord(c.demod, 12, 1024);
    }
    withArea([&](SimDemodSampleArea&, SimRegisterStore& s) {
        // Modulator 0 on (mode word 8) with sideband 0 at C + M and sideband 1 at C - M.
        s.setWord(mods.base + 4 + 4, 1);
        s.setWord(mods.base + 4 + 8, 2);
        s.setWord(mods.base + 4 + 12, 8);
    });
    const std::vector<Sample> got = runUntil(std::chrono::milliseconds(12));
    int seen[4] = {};
    for (const Sample& s : got) {
        const uint32_t demod = (s.address - samples.base) / samples.stride / 2;
        ASSERT_LT(demod, 4u);
        const Case& c = cases[demod];
        // The host's harmonic: the packet's, or its own where the packet's field is full.
        const double harmonic = s.harmonic == 0xFFFF ? c.harmonic : s.harmonic / 128;
        EXPECT_NEAR(static_cast<double>(s.frequencyWord) * kStep * harmonic, c.hz,
                    harmonic * kStep)
            << demod;
        ++seen[demod];
    }
    for (int n = 0; n < 4; ++n) {
        EXPECT_GT(seen[n], 0) << n;
    }
    SimDemodSetup setup;
    withArea([&](SimDemodSampleArea& area, SimRegisterStore& store) { setup = area.setup(store, 1); });
    EXPECT_DOUBLE_EQ(setup.referenceFrequency, fc + 2 * fm);
}

TEST_F(SimDemodSampleAreaTest, ASignalInputGivesItsRangeAndClipsBeyondIt) {
    // Demodulator 0 on signal input 0, tuned to a 1 V test signal, streaming.
    SimInstrumentOptions external;
    external.inputSource = SimInputSource::kSignal;
    sim = SimMakeInstrument(external);
    sim->tick(t0);
    sim->takeInTransfers();
    setWord(0, 0, 0);
    setWord(0, 12, 1024);
    setWord(0, 8, 0x2008E);  // about 1 ms: settled on each range well within 50 ms
    const double reference = static_cast<double>(kSimOscFreqWord) * 210e6 / 281474976710656.0;
    withArea([&](SimDemodSampleArea& area, SimRegisterStore&) {
        area.setSignal({.amplitude = 1.0, .frequency = reference, .phase = 0.0});
    });
    const SimFeatureRange inputs = *SimFeatureLayout::make(SimFeatureProfile::kDefault)
                                        .range(kSimFeatureSigIns, 0);
    const double full = 9223372036854775808.0 * 57.0 / 128.0;
    auto rFor = [&](uint32_t rangeIndex, std::chrono::milliseconds at) {
        withArea([&](SimDemodSampleArea&, SimRegisterStore& s) {
            s.setWord(inputs.base, rangeIndex);  // the device code of the range
        });
        const std::vector<Sample> got = runUntil(at);
        EXPECT_FALSE(got.empty());
        return got.empty() ? 0.0
                           : std::hypot(static_cast<double>(got.back().x),
                                        static_cast<double>(got.back().y)) / full;
    };
    // R in fractions of the range: 1 V of 2 V; 1 V of 1.2 V; clipped at 0.5 V: the clipped
    // wave's fundamental, (2/pi)(asin(1/2) + (1/2) sqrt(3/4)) V peak.
    EXPECT_NEAR(rFor(29, std::chrono::milliseconds(50)), 0.5 / std::numbers::sqrt2, 1e-6);
    EXPECT_NEAR(rFor(21, std::chrono::milliseconds(100)), 1.0 / 1.2 / std::numbers::sqrt2, 1e-6);
    const double fundamental =
        2.0 / std::numbers::pi * (std::asin(0.5) + 0.5 * std::sqrt(0.75));
    EXPECT_NEAR(rFor(14, std::chrono::milliseconds(150)), fundamental / 0.5 / std::numbers::sqrt2,
                1e-6);
}

// A sine clipped at 0.6 of its peak (5/6 V on the 0.5 V range) as six demodulators on it read
// it at harmonics 1 to 11: each the clipped wave's sine-series coefficient, rms, to 1e-6 (the
// 5th, which lies near a zero of the series, as well as the 7th).
TEST_F(SimDemodSampleAreaTest, DemodulatorsReadAClippedSinesHarmonicsAsItsSeriesGivesThem) {
    SimInstrumentOptions external;
    external.inputSource = SimInputSource::kSignal;
    sim = SimMakeInstrument(external);
    sim->tick(t0);
    sim->takeInTransfers();
    const double amplitude = 0.5 / 0.6;
    const double reference = static_cast<double>(kSimOscFreqWord) * 210e6 / 281474976710656.0;
    withArea([&](SimDemodSampleArea& area, SimRegisterStore& s) {
        area.setSignal({.amplitude = amplitude, .frequency = reference, .phase = 0.4});
        const SimFeatureRange inputs =
            *SimFeatureLayout::make(SimFeatureProfile::kDefault).range(kSimFeatureSigIns, 0);
        s.setWord(inputs.base, 14);  // the 0.5 V range
    });
    for (uint32_t demod = 0; demod < 6; ++demod) {
        setWord(demod, 0, 0);
        setWord(demod, 16, 0);
        setWord(demod, 20, (2 * demod + 1) * 128);
        setWord(demod, 8, 0x2008E);  // about 1 ms
        setWord(demod, 12, 1024);
    }
    std::complex<double> last[6];
    for (const Sample& got : runUntil(std::chrono::milliseconds(60))) {
        last[(got.address - samples.base) / samples.stride / 2] = {static_cast<double>(got.x),
                                                                   static_cast<double>(got.y)};
    }
    const double full = 9223372036854775808.0 * 57.0 / 128.0;
    for (uint32_t demod = 0; demod < 6; ++demod) {
        const unsigned k = 2 * demod + 1;
        const double want =
            std::fabs(SimClippedSineHarmonic(amplitude, 0.5, k)) / std::numbers::sqrt2 / 0.5;
        EXPECT_NEAR(std::abs(last[demod]) / full, want, 1e-6 * want) << "harmonic " << k;
    }
}

TEST_F(SimDemodSampleAreaTest, ADeviceUnderTestIsDrivenBySignalOutput0) {
    // Demodulator 0 on signal input 0 (current), demodulator 3 on input 1 (voltage), both on
    // oscillator 0, which mixer channel 0 of output 0 plays: 0.25 V at 10 kHz on the 1 V range
    // (the test signal, 1 V at 1 MHz, drives nothing here).
    setWord(0, 0, 0);
    setWord(3, 0, 1);
    setWord(0, 12, 1024);
    setWord(3, 12, 1024);
    setWord(3, 16, 0);
    // Eight stages of about 100 us: short enough to settle within 5 ms, long enough to leave
    // nothing measurable of the mixer's 20 kHz product.
    for (const uint32_t demod : {0u, 3u}) {
        setWord(demod, 4, 7);
        setWord(demod, 8, 0x2058F);
    }
    const uint64_t word = kSimOscFreqWord / 100;
    setOscillator(0, word);
    const double f = static_cast<double>(word) * 210e6 / 281474976710656.0;
    std::string error;
    const auto dut = SimDeviceUnderTest::parse("R=1k+C=10n", error);
    ASSERT_TRUE(dut);
    const SimFeatureLayout layout = SimFeatureLayout::make(SimFeatureProfile::kDefault);
    const SimFeatureRange inputs = *layout.range(kSimFeatureSigIns, 0);
    const SimFeatureRange outputs = *layout.range(kSimFeatureSigOuts, 0);
    const SimFeatureRange mixer = *layout.range(kSimFeatureSigOuts, 1);
    const auto outputOn = [&](bool on) {
        withArea([&](SimDemodSampleArea&, SimRegisterStore& s) {
            s.setWord(outputs.base + 8, 2);         // 1 V range
            s.setWord(mixer.base + 4, 131071 / 4);  // a quarter of it
            s.setWord(mixer.base, 1);               // channel 0 on
            s.setWord(outputs.base, on ? 1 : 0);
        });
    };
    outputOn(true);
    withArea([&](SimDemodSampleArea& area, SimRegisterStore& s) {
        area.setDeviceUnderTest(dut);
        s.setWord(inputs.base, 29);  // both inputs on their 2 V range
        s.setWord(inputs.base + inputs.stride, 29);
    });
    const auto lastOf = [&](std::chrono::nanoseconds until) {
        std::complex<double> v, i;
        for (const Sample& got : runUntil(until)) {
            const std::complex<double> xy(static_cast<double>(got.x), static_cast<double>(got.y));
            const uint32_t demod = (got.address - samples.base) / samples.stride / 2;
            (demod == 0 ? i : v) = xy;
        }
        return std::pair{v, i};
    };
    const auto [v, i] = lastOf(std::chrono::milliseconds(5));
    ASSERT_NE(std::abs(i), 0.0);
    const double full = 9223372036854775808.0 * 57.0 / 128.0;
    // The voltage input reads the drive (rms, in fractions of its 2 V range), inverted.
    const double amplitude = static_cast<double>(131071 / 4) / 131071.0;
    EXPECT_NEAR(std::abs(v) / full * 2.0, amplitude / std::numbers::sqrt2, 1e-6);
    // Both inputs invert, so V / I is Z at the output's frequency, times the current path's
    // gain (no amplifier on port 0).
    const std::complex<double> z = v / i * kSimDutTransimpedanceGain;
    EXPECT_NEAR(std::abs(z - dut->impedance(f)), 0, 1e-6 * std::abs(z));
    EXPECT_LT(std::real(v), 0.0);  // minus the drive, which the reference sees at phase 0

    // Switched off, the output drives no current: once the filter has rung down, nothing.
    outputOn(false);
    EXPECT_EQ(std::abs(lastOf(std::chrono::milliseconds(30)).second), 0.0);
}

TEST_F(SimDemodSampleAreaTest, ALoopCableCarriesTheAuxOutputsIntoTheSamples) {
    SimInstrumentOptions looped;
    looped.auxLoop = true;
    sim = SimMakeInstrument(looped);
    sim->tick(t0);
    sim->takeInTransfers();
    const SimFeatureRange outputs =
        *SimFeatureLayout::make(SimFeatureProfile::kDefault).range(kSimFeatureAuxOuts, 0);
    setWord(0, 12, 1024);
    // Output 0 at 2.5 V (offset code 8192 of 32767 per 10 V), output 1 beyond -10 V.
    const uint8_t plus[4] = {0x00, 0x20, 0, 0};
    const uint8_t minus[4] = {0x00, 0x00, 0x80, 0xFF};
    ASSERT_TRUE(sim->withArea("auxouts", [&](SimArea& area, SimAreaContext& ctx) {
        area.write(ctx, outputs.base + 12, plus);
        area.write(ctx, outputs.base + outputs.stride + 12, minus);
    }));
    // The level applied from outside does not count while the cable is in.
    ASSERT_TRUE(sim->withArea("auxins", [&](SimArea& a, SimAreaContext& ctx) {
        static_cast<SimAuxInArea&>(a).setLevel(0, 0, 7.0);
        static_cast<SimAuxInArea&>(a).setRate(ctx, 1000.0);
    }));
    std::vector<test::InPacket> others;
    const std::vector<Sample> got = runUntil(std::chrono::milliseconds(5), &others);
    ASSERT_FALSE(got.empty());
    // The aux input reads the output's converter: 2.5 V on its 16-bit code.
    const double given = simAuxOutCodeVolts(simAuxOutValueCode(8192 * 10.0 / 32767));
    const long code0 = std::lround(given * 65535 / 20);
    const long code1 = std::lround(-10.0 * 65535 / 20);
    EXPECT_EQ(got.back().aux0, code0);
    EXPECT_EQ(got.back().aux1, code1);
    // The aux input's own samples (windows 0 and 1 of its stream) read the same.
    const SimFeatureRange auxSamples =
        *SimFeatureLayout::make(SimFeatureProfile::kDefault).range(kSimFeatureAuxIns, 1);
    int seen = 0;
    for (const test::InPacket& p : others) {
        if (p.address == auxSamples.base || p.address == auxSamples.base + auxSamples.stride) {
            ASSERT_EQ(p.data.size(), 12u);
            EXPECT_EQ(at<int16_t>(p.data, 8), code0);
            EXPECT_EQ(at<int16_t>(p.data, 10), code1);
            ++seen;
        }
    }
    EXPECT_GT(seen, 0);
}

// The order-4 step response of a cascade at t / tau = x.
double step4(double x) {
    return 1.0 - std::exp(-x) * (1.0 + x + x * x / 2.0 + x * x * x / 6.0);
}

TEST_F(SimDemodSampleAreaTest, XAndYRingIntoAChangeAsTheFilterSaysAndAGetReadsItBetweenSamples) {
    const double reference = static_cast<double>(kSimOscFreqWord) * 210e6 / 281474976710656.0;
    setWord(0, 0, 1);    // signal input 1: the test signal
    setWord(0, 12, 64);  // 28.8 kSa/s; order 4 and about 10 ms from power-on
    withArea([&](SimDemodSampleArea& area, SimRegisterStore&) {
        area.setSignal({.amplitude = 0.1, .frequency = reference});
    });
    const std::vector<Sample> before = runUntil(std::chrono::milliseconds(300));
    ASSERT_FALSE(before.empty());
    const uint64_t stepAt = before.back().stamp;  // the filter stands at the last sample
    double tau = 0.0, range = 0.0;
    withArea([&](SimDemodSampleArea& area, SimRegisterStore& store) {
        tau = area.setup(store, 0).timeConstant;
        range = area.demodInputRange(store, 0);
        area.setSignal({.amplitude = 0.5, .frequency = reference});
    });
    const double full = 9223372036854775808.0 * 57.0 / 128.0;
    const auto want = [&](uint64_t stamp) {
        const double x = static_cast<double>(stamp - stepAt) / 210e6 / tau;
        return (0.1 + 0.4 * step4(x)) / std::numbers::sqrt2;  // V rms
    };
    const double tolerance = 0.01 * 0.4 / std::numbers::sqrt2;
    EXPECT_NEAR(std::hypot(before.back().x, before.back().y) / full * range,
                0.1 / std::numbers::sqrt2, 1e-9);
    // What a get reads before the samples are made: the filter's output then.
    for (const int ms : {301, 310, 330}) {
        const Clock::time_point when = t0 + std::chrono::milliseconds(ms);
        std::complex<double> z;
        withArea([&](SimDemodSampleArea& area, SimRegisterStore& store) {
            z = area.filteredAt(store, 0, when);
        });
        EXPECT_NEAR(std::abs(z), want(static_cast<uint64_t>(ms) * 210000), tolerance) << ms;
    }
    const std::vector<Sample> after = runUntil(std::chrono::milliseconds(400));
    ASSERT_GT(after.size(), 2000u);
    for (const Sample& s : after) {
        ASSERT_NEAR(std::hypot(s.x, s.y) / full * range, want(s.stamp), tolerance) << s.stamp;
    }
    EXPECT_LT(std::hypot(after[100].x, after[100].y) / full * range, 0.2 / std::numbers::sqrt2)
        << "3.5 ms after the step the filter has hardly moved";
}

TEST_F(SimDemodSampleAreaTest, ATestSignalsFrequencyStepKeepsItsPhaseContinuous) {
    // Demodulator 0 on input 1 (the test signal), tuned to it, 1 ms, order 1: the signal runs
    // 10 Hz above the reference for 25 ms, which turns it by a quarter turn, and back.
    const double reference = static_cast<double>(kSimOscFreqWord) * 210e6 / 281474976710656.0;
    setWord(0, 0, 1);
    setWord(0, 4, 0);  // order 1
    setWord(0, 8, 0x2008E);
    setWord(0, 12, 256);
    const auto set = [&](double frequency) {
        withArea([&](SimDemodSampleArea& area, SimRegisterStore&) {
            area.setSignal({.amplitude = 0.5, .frequency = frequency, .phase = 0.0});
        });
    };
    const auto degrees = [](const Sample& s) {
        return std::atan2(static_cast<double>(s.y), static_cast<double>(s.x)) * 180.0 /
               std::numbers::pi;
    };
    set(reference);
    const std::vector<Sample> before = runUntil(std::chrono::milliseconds(50));
    ASSERT_FALSE(before.empty());
    EXPECT_NEAR(degrees(before.back()), 0.0, 0.01);
    set(reference + 10.0);
    const std::vector<Sample> step = runUntil(std::chrono::milliseconds(75));
    ASSERT_GT(step.size(), 10u);
    // The phase runs on from where it stood (the filter lags it by about 3.6 degrees), not
    // from 10 Hz x 50 ms = half a turn away.
    for (const Sample& s : step) {
        const double ms = static_cast<double>(s.stamp) / 210e3;
        EXPECT_NEAR(degrees(s), 360.0 * 10.0 * (ms - 50.0) / 1000.0, 4.0) << ms;
    }
    set(reference);
    const std::vector<Sample> after = runUntil(std::chrono::milliseconds(120));
    ASSERT_FALSE(after.empty());
    EXPECT_NEAR(degrees(after.back()), 90.0, 0.01) << "the quarter turn it took, kept";
}

TEST_F(SimDemodSampleAreaTest, TheTestSignalsNoiseReachesOnlyTheInputsThatSeeIt) {
    // Demodulator 0 on input 0, which the loop cable feeds from output 0 (off); demodulator 1
    // on input 1, which sees the test signal with its noise.
    setWord(0, 0, 0);
    setWord(1, 0, 1);
    setWord(0, 12, 1024);
    setWord(1, 12, 1024);
    withArea([&](SimDemodSampleArea& area, SimRegisterStore&) {
        area.setSignal({.amplitude = 0.0, .frequency = 1e6, .noise = 1e-3});
    });
    const std::vector<Sample> got = runUntil(std::chrono::milliseconds(20));
    int quiet = 0, noisy = 0;
    for (const Sample& s : got) {
        const uint32_t demod = (s.address - samples.base) / samples.stride / 2;
        (demod == 0 ? quiet : noisy) += 1;
        if (demod == 0) {
            EXPECT_EQ(s.x, 0);
            EXPECT_EQ(s.y, 0);
        } else {
            EXPECT_NE(s.x, 0);
        }
    }
    EXPECT_GT(quiet, 10);
    EXPECT_GT(noisy, 10);
}

TEST_F(SimDemodSampleAreaTest, AcCouplingCentresTheConverterAndDcReadsAtMostFullScale) {
    struct Case {
        const char* what;
        double dc;
        bool ac;
        int8_t min, max;
        bool clipped;
    };
    // 0.4 V at 1 kHz on a DC level, input 0 on its 2 V range.
    const Case cases[] = {
        {"DC-coupled, lifted", 0.5, false, 6, 57, false},
        {"AC-coupled, centred", 0.5, true, -25, 25, false},
        {"DC-coupled, DC beyond the range", 3.0, false, 127, 127, true},
        {"AC-coupled, the DC blocked", 3.0, true, -25, 25, false},
        {"DC-coupled, DC below the range", -3.0, false, -127, -127, true},
    };
    const SimFeatureRange inputs =
        *SimFeatureLayout::make(SimFeatureProfile::kDefault).range(kSimFeatureSigIns, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimDemodSampleArea::ConverterStatus status;
        withArea([&](SimDemodSampleArea& area, SimRegisterStore& store) {
            store.setWord(inputs.base, 29);  // 2 V
            store.setWord(inputs.base + 4, c.ac ? 1 : 0);
            area.setInputSignal([&c](const SimRegisterStore&, uint32_t, const SimTestSignal&) {
                return std::vector<SimTestSignal>{{.amplitude = 0.4, .frequency = 1000.0},
                                                  {.amplitude = c.dc, .frequency = 0.0}};
            });
            status = area.converterStatus(store, t0, t0 + std::chrono::milliseconds(100));
        });
        EXPECT_EQ(status.extremes[0], c.min);
        EXPECT_EQ(status.extremes[1], c.max);
        EXPECT_EQ(status.clipped[0], c.clipped);
    }
}

TEST_F(SimDemodSampleAreaTest, ANewHostGetsNoSamplesQueuedForTheOneBefore) {
    SimDemodSampleArea* area = nullptr;
    withArea([&](SimDemodSampleArea& a, SimRegisterStore&) { area = &a; });
    sim->setInWindow(4096);  // nobody takes the transfers: the FIFO fills
    setWord(2, 12, 100);
    runUntil(std::chrono::milliseconds(50));
    ASSERT_GT(area->queuedSamples(), 500u);
    const uint64_t dropped = area->droppedSamples();

    sim->connectionOpened();
    EXPECT_EQ(area->queuedSamples(), 0u);
    EXPECT_EQ(area->droppedSamples(), dropped) << "not a loss of the FIFO";
    sim->setInWindow(1 << 20);
    const std::vector<Sample> got = runUntil(std::chrono::milliseconds(60));
    ASSERT_FALSE(got.empty());
    EXPECT_GT(got.front().stamp, uint64_t{50} * 210000) << "nothing from before the host came";
}

}  // namespace
}  // namespace trlab
