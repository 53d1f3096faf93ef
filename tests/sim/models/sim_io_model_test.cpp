// The simulated instrument's input model and the pacing of its sample streams.
#include "sim/models/sim_io_model.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sim/areas/sim_sample_pacer.h"

namespace trlab {
namespace {

using std::chrono::milliseconds;

TEST(SimIoModel, TimestampCountsAt210MHzAndWrapsAt48Bits) {
    EXPECT_EQ(SimTimestamp(0, std::chrono::seconds(1)), 210000000u);
    // 1005 ns is 211.05 ticks; the count holds whole ticks.
    EXPECT_EQ(SimTimestamp(0, std::chrono::nanoseconds(1005)), 211u);
    // 100 ns adds 21 ticks to a start 10 below 2^48, so the count passes the wrap by 11.
    EXPECT_EQ(SimTimestamp(kSimTimestampMask - 9, std::chrono::nanoseconds(100)), 11u);
    // -3 ns is -0.63 of a tick, and the count must not step back to 4.
    EXPECT_EQ(SimTimestamp(5, std::chrono::nanoseconds(-3)), 5u);
}

TEST(SimIoModel, AuxInputReadingsSaturateAtFullScale) {
    // One volt is 3276.8 steps, rounded to 3277. Positive full scale would be 32768, one more than
    // int16_t holds, hence 32767. NaN reads as 0.
    const std::pair<double, int16_t> cases[] = {
        {0.0, 0}, {10.0, 32767}, {-10.0, -32768}, {25.0, 32767}, {-25.0, -32768},
        {1.0, 3277}, {-1.0, -3277}, {std::nan(""), 0}};
    for (auto [volts, raw] : cases) {
        EXPECT_EQ(SimAuxInRaw(volts), raw) << volts;
    }
}

TEST(SimIoModel, ConverterExtremesClipAtTheRangeAsSignedBytes) {
    struct Case { double peak, range; int min, max; };
    // The extremes stay symmetric, so -128 does not occur, and the sign of the peak does not
    // matter. A zero range or a NaN peak reads as full scale, not as silence.
    for (const Case& c : {Case{0.0, 1.0, 0, 0}, Case{0.5, 1.0, -64, 64}, Case{-0.5, 1.0, -64, 64},
                          Case{1.0, 1.0, -127, 127}, Case{3.0, 1.0, -127, 127},
                          Case{0.01, 0.1, -13, 13}, Case{1.0, 0.0, -127, 127},
                          Case{std::nan(""), 1.0, -127, 127}}) {
        const SimConverterExtremes e = SimConverterExtremesOf(c.peak, c.range);
        EXPECT_EQ(e.min, c.min) << c.peak << " on " << c.range;
        EXPECT_EQ(e.max, c.max) << c.peak << " on " << c.range;
    }
}

TEST(SimIoModel, DioReadsItsOwnOutputOnDrivenBytes) {
    // DRIVE register bit 0 set: low byte not driven; bit 1 set: high byte not driven.
    EXPECT_EQ(SimDioInputWord(0x1234, 0, 0xABCDEF01), 0xABCD1234u);
    // The low byte 01 comes from the third argument, the high byte 12 from the output word; the
    // upper 16 bits come from the third argument whatever DRIVE says.
    EXPECT_EQ(SimDioInputWord(0x1234, 1, 0xABCDEF01), 0xABCD1201u);
    EXPECT_EQ(SimDioInputWord(0x1234, 2, 0xABCDEF01), 0xABCDEF34u);
    EXPECT_EQ(SimDioInputWord(0x1234, 3, 0xABCDEF01), 0xABCDEF01u);
}

TEST(SimSamplePacer, DeliversTheRateWithoutDriftOrBursts) {
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::chrono::steady_clock::time_point times[SimSamplePacer::kMaxPerTick];
    SimSamplePacer pacer;
    EXPECT_EQ(pacer.due(t0, times, 10), 0u) << "stopped until a rate is set";
    pacer.setRate(100.0, t0);
    // The first sample falls due at the moment the rate is set, not one period later.
    EXPECT_EQ(pacer.due(t0, times, 10), 1u);
    EXPECT_EQ(pacer.due(t0 + milliseconds(9), times, 10), 0u);
    // The samples of 10, 20 and 30 ms are due, and each carries its place on the 10 ms grid rather
    // than the time of the call.
    EXPECT_EQ(pacer.due(t0 + milliseconds(35), times, 10), 3u);
    EXPECT_EQ(times[2], t0 + milliseconds(30));
    // Some 360000 samples are outstanding here; the limit passed in bounds what is written to the
    // array.
    EXPECT_EQ(pacer.due(t0 + std::chrono::hours(1), times, 10), 10u) << "a backlog is capped";
    pacer.setRate(0.0, t0);
    EXPECT_EQ(pacer.due(t0 + std::chrono::hours(2), times, 10), 0u);
}

}  // namespace
}  // namespace trlab
